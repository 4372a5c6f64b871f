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
    if (m_kind == Kind::HTTP)
        return Tr::tr(m_client.refused).arg(QString::number(m_status), m_text);
    return Tr::tr(m_client.notConfigured);
}

} // namespace tovra
