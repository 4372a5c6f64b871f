#pragma once

#include "llm/llmerror.h"

#include <QString>

namespace tovra {

// The error of a hosted language-model client: `http` with the HTTP status (-1 when the answer
// was not an HTTP response) and a text (the body of a refused whole reply, "ストリーム開始失敗"
// for a stream that could not start), or `notConfigured` when the client lacks its key, model or
// server. Each client has its own descriptions.
class APIError : public LLMError
{
public:
    // A hosted client, as its errors are described: catalogue texts (QT_TRANSLATE_NOOP) for a
    // refused request, with the status as %1 and the text as %2, and for a missing key, model or
    // server. Each client's own source file defines its texts.
    struct Client
    {
        const char *refused = nullptr;
        const char *notConfigured = nullptr;

        static const Client OpenAICompatible;
        static const Client Anthropic;
        static const Client Gemini;

        friend bool operator==(const Client &, const Client &) = default;
    };
    enum class Kind { HTTP, NotConfigured };

    static APIError http(Client client, int status, QString text);
    static APIError notConfigured(Client client);

    Client client() const { return m_client; }
    Kind kind() const { return m_kind; }
    int status() const { return m_status; }
    const QString &text() const { return m_text; }

    QString description() const override;
    const char *what() const noexcept override { return "language-model API error"; }

private:
    APIError(Client client, Kind kind, int status, QString text);

    Client m_client;
    Kind m_kind;
    int m_status;
    QString m_text;
};

} // namespace tovra
