/*
 * Loads the application information from a JSON file into an object of values and answers look-ups
 * by key. current() reads the file at its first call and keeps the result for the process;
 * failures on the way end in empty texts, not errors.
 */
#include "core/settings/appinfo.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>

namespace tovra {

const AppInfo &AppInfo::current()
{
    // Later changes to the file or the environment variable have no effect in this run.
    static const AppInfo info = fromFile(defaultPath());
    return info;
}

QString AppInfo::defaultPath()
{
    const QString overridden = qEnvironmentVariable("TOVRA_APPINFO");
    if (!overridden.isEmpty())
        return overridden;
    // Relative to the executable, so the QCoreApplication must exist before the first call.
    return QCoreApplication::applicationDirPath() + QStringLiteral("/../share/tovra/appinfo.json");
}

AppInfo AppInfo::fromFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // Malformed JSON, or a top level that is not an object, yields an empty object here.
    return fromJSON(QJsonDocument::fromJson(file.readAll()).object());
}

AppInfo AppInfo::fromJSON(const QJsonObject &values)
{
    AppInfo info;
    info.m_values = values;
    return info;
}

QString AppInfo::value(const QString &key) const
{
    const QJsonValue v = m_values.value(key);
    return v.isString() ? v.toString() : QString();
}

QString AppInfo::analyticsEndpoint() const
{
    const QString configured = value(QStringLiteral("AnalyticsEndpoint"));
    return configured.isEmpty() ? QStringLiteral("https://www.google-analytics.com") : configured;
}

} // namespace tovra
