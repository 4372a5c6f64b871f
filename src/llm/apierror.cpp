/*
 * Builds the errors of the hosted clients and turns them into text for the user. Two factories fix
 * the kind, and description() chooses the wording from kind and status, adding advice from
 * settingToCheck() when the server refused the request. Status 200 stands for an error carried
 * inside a successful answer, and a negative status for an answer that was not HTTP.
 */
#include "llm/apierror.h"

#include "core/text/catalogue.h"

namespace tovra {

namespace {

// Which fields of the client's section may be wrong, by the status of the refusal.
QString settingToCheck(const APIError::Client &client, int status)
{
    const QString section = Tr::tr(client.section);
    if (status == 401 || status == 403)
        return Tr::tr("設定 → AI モデル → %1 の「API キー」を確認してください(前後の空白や改行も)。").arg(section);
    // A 404 may come from a wrong path as well as a wrong model, so the base URL is named too
    // where the client lets the user set one.
    if (status == 404) {
        if (client.hasBaseURL)
            return Tr::tr("設定 → AI モデル → %1 の「base URL」(多くのサーバーは末尾に /v1 が要ります)と「モデル」を"
                          "確認してください。")
                .arg(section);
        return Tr::tr("設定 → AI モデル → %1 の「モデル」を確認してください。").arg(section);
    }
    if (client.hasBaseURL)
        return Tr::tr("設定 → AI モデル → %1 の「base URL」「モデル」「API キー」を確認してください。").arg(section);
    return Tr::tr("設定 → AI モデル → %1 の「モデル」と「API キー」を確認してください。").arg(section);
}

} // namespace

APIError::APIError(Client client, Kind kind, int status, QString text, QString server)
    : m_client(client)
    , m_kind(kind)
    , m_status(status)
    , m_text(std::move(text))
    , m_server(std::move(server))
{}

APIError APIError::http(Client client, int status, QString text, QString server)
{
    return APIError(client, Kind::HTTP, status, std::move(text), std::move(server));
}

APIError APIError::notConfigured(Client client)
{
    return APIError(client, Kind::NotConfigured, 0, {}, {});
}

bool APIError::namesSetting(const std::exception_ptr &error)
{
    try {
        // Rethrowing a null exception_ptr is undefined, so null skips the throw and gives false,
        // as any exception other than an APIError does.
        if (error)
            std::rethrow_exception(error);
    } catch (const APIError &apiError) {
        // Follows the branches of description(): of the HTTP errors, those with status 200 carry
        // no advice, while 401 or -1 does.
        return apiError.kind() == Kind::NotConfigured || apiError.status() != 200;
    } catch (...) {}
    return false;
}

QString APIError::description() const
{
    // Must come before the status checks: this kind carries status 0 and would otherwise be
    // described as a refusal with "HTTP 0".
    if (m_kind == Kind::NotConfigured)
        return Tr::tr(m_client.notConfigured);
    if (m_status == 200)
        return Tr::tr(m_client.refused).arg(QString::number(m_status), m_text);
    const QString status = m_status < 0 ? Tr::tr("HTTP の応答ではありません") : QStringLiteral("HTTP %1").arg(m_status);
    const QString message = m_text.isEmpty() ? Tr::tr("(サーバーからのメッセージなし)") : m_text;
    // One pass over the pattern, so that a server's message holding "%1" is written as it is.
    const QString refusal =
        Tr::tr("%1 のサーバー %2 が要求を断りました(%3): %4").arg(Tr::tr(m_client.section), m_server, status, message);
    return refusal + u' ' + settingToCheck(m_client, m_status);
}

} // namespace tovra
