#pragma once

#include "llm/llmerror.h"

#include <QString>

#include <exception>

namespace tovra {

// The error of a hosted language-model client: `http` with the HTTP status (-1 when the answer
// was not an HTTP response), a text (the server's message: HostedAPI::serverMessage of a
// refusal's body, or the error an answer carried) and the server it came from
// (HostedAPI::serverOf), or `notConfigured` when the client lacks its key, model or server. Each
// client has its own descriptions.
//
// A refusal (any status but 200) is described as what failed, where, the server's message and
// the setting to check: the key for 401 and 403, the model (and the base URL where the client
// has one) for 404, all of them otherwise.
class APIError : public LLMError
{
public:
    // A hosted client, as its errors are described: catalogue texts (QT_TRANSLATE_NOOP) for an
    // error an answer carried, with the status as %1 and the text as %2, for a missing key, model
    // or server, and the title of the client's section in Settings → AI models (the same text as
    // the section's, so that both read alike in every language); and whether that section has a
    // base URL. Each client's own source file defines its texts.
    struct Client
    {
        const char *refused = nullptr;
        const char *notConfigured = nullptr;
        const char *section = nullptr;
        bool hasBaseURL = false;

        static const Client OpenAICompatible;
        static const Client OpenAI;
        static const Client Anthropic;
        static const Client Gemini;

        friend bool operator==(const Client &, const Client &) = default;
    };
    enum class Kind { HTTP, NotConfigured };

    static APIError http(Client client, int status, QString text, QString server = {});
    static APIError notConfigured(Client client);

    Client client() const { return m_client; }
    Kind kind() const { return m_kind; }
    int status() const { return m_status; }
    const QString &text() const { return m_text; }
    const QString &server() const { return m_server; }

    QString description() const override;
    // Whether the description of a failure names the setting to check: a refusal of a hosted
    // client's server, or a client that lacks its key, model or server.
    static bool namesSetting(const std::exception_ptr &error);
    const char *what() const noexcept override { return "language-model API error"; }

private:
    APIError(Client client, Kind kind, int status, QString text, QString server);

    Client m_client;
    Kind m_kind;
    int m_status;
    QString m_text;
    QString m_server;
};

} // namespace tovra
