#pragma once

#include "core/settings/analytics.h"

#include <QList>
#include <QString>

#include <variant>

namespace tovra::test {

// One usage event as a rig records it.
struct UsageEvent
{
    QString name;
    AnalyticsParams params;
    // The value of one parameter as text ("" when absent).
    QString param(const QString &key) const
    {
        for (const auto &[k, v] : params) {
            if (k != key)
                continue;
            if (const auto *s = std::get_if<QString>(&v))
                return *s;
            if (const auto *i = std::get_if<qint64>(&v))
                return QString::number(*i);
            if (const auto *d = std::get_if<double>(&v))
                return QString::number(*d);
            return std::get<bool>(v) ? QStringLiteral("true") : QStringLiteral("false");
        }
        return {};
    }
};

// The events of `events` sent with that name, in the order they were sent.
inline QList<UsageEvent> eventsNamed(const QList<UsageEvent> &events, const QString &name)
{
    QList<UsageEvent> found;
    for (const UsageEvent &e : events)
        if (e.name == name)
            found.append(e);
    return found;
}

} // namespace tovra::test
