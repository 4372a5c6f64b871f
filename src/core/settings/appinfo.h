#pragma once

#include <QJsonObject>
#include <QString>

namespace tovra {

// The application-information file (share/tovra/appinfo.json beside the program's bin folder,
// or the file named by $TOVRA_APPINFO): the version texts of the build and the credentials of
// the services the program talks to, filled when the program is packaged. No credential is
// compiled into the code; a missing value reads as empty, and features without their
// credentials stay off.
class AppInfo
{
public:
    AppInfo() = default;

    // The file of this program, read once.
    static const AppInfo &current();
    static QString defaultPath();
    // Reads a file; a missing or unreadable file gives empty values.
    static AppInfo fromFile(const QString &path);
    static AppInfo fromJSON(const QJsonObject &values);

    // The text under the key; "" when it is missing or not text.
    QString value(const QString &key) const;

    QString shortVersion() const { return value(QStringLiteral("CFBundleShortVersionString")); }
    QString build() const { return value(QStringLiteral("CFBundleVersion")); }
    QString googleOAuthClientID() const { return value(QStringLiteral("GoogleOAuthClientID")); }
    QString googleOAuthClientSecret() const { return value(QStringLiteral("GoogleOAuthClientSecret")); }
    QString analyticsMeasurementID() const { return value(QStringLiteral("AnalyticsMeasurementID")); }
    QString analyticsAPISecret() const { return value(QStringLiteral("AnalyticsAPISecret")); }
    // The base of the analytics collect endpoint; the vendor's when not configured.
    QString analyticsEndpoint() const;

private:
    QJsonObject m_values;
};

} // namespace tovra
