#include "llm/apierror.h"

#include "core/text/catalogue.h"

namespace tovra {

APIError::APIError(Client client, Kind kind, int status, QString text)
    : m_client(client)
    , m_kind(kind)
    , m_status(status)
    , m_text(std::move(text))
{}

APIError APIError::http(Client client, int status, QString text)
{
    return APIError(client, Kind::HTTP, status, std::move(text));
}

APIError APIError::notConfigured(Client client)
{
    return APIError(client, Kind::NotConfigured, 0, {});
}

QString APIError::description() const
{
    const QString status = QString::number(m_status);
    switch (m_client) {
    case Client::OpenAICompatible:
        return m_kind == Kind::HTTP ? Tr::tr("API エラー(%1): %2").arg(status, m_text)
                                    : Tr::tr("OpenAI 互換 API の base URL / モデルが未設定です(設定 > AI)。");
    case Client::Anthropic:
        return m_kind == Kind::HTTP ? Tr::tr("Anthropic API エラー(%1): %2").arg(status, m_text)
                                    : Tr::tr("Anthropic API キー/モデルが未設定です(設定 > AI)。");
    case Client::Gemini:
        return m_kind == Kind::HTTP ? Tr::tr("Gemini API エラー(%1): %2").arg(status, m_text)
                                    : Tr::tr("Gemini API キー/モデルが未設定です(設定 > AI)。");
    }
    return {};
}

} // namespace tovra
