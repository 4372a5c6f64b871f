#pragma once

#include "core/async/clock.h"
#include "core/settings/appinfo.h"

#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>

#include <variant>

class QNetworkAccessManager;

namespace tovra {

class AppSettings;
class SettingsStore;

using AnalyticsValue = std::variant<QString, qint64, double, bool>;
using AnalyticsParams = QList<QPair<QString, AnalyticsValue>>;

// Usage events sent to the Google Analytics 4 Measurement Protocol while the user allows it
// (the setting analyticsEnabled, read at every start and every event; after a settings file that
// could not be read, only once the user has set it again). Nothing is stored about
// sent events, nothing is retried, and the caller never waits for the network.
//
// The installation's client identifier lives under "analytics.clientID" in the settings store and
// is created at the first start with analytics allowed. Without a measurement identifier and API
// secret in the application information nothing is sent, and the debug log says so once.
//
// Each event is one POST that follows a redirection only within the endpoint's origin (and only a
// 307 or 308) and ends after idleTimeoutMs without data; its answer is read up to maxAnswerBytes
// and dropped. A request goes on when the object goes first. Main thread.
class Analytics
{
public:
    static constexpr int idleTimeoutMs = 60000;
    static constexpr qint64 maxAnswerBytes = 64 * 1024;

    Analytics(const AppSettings &settings, SettingsStore &defaults, AppInfo info, QNetworkAccessManager &network,
              Clock &clock = Clock::system());

    // Starts the analytics session of this launch, when allowed and not yet started.
    void startIfEnabled();
    // Sends one event when started and allowed; the request runs in the background. The
    // parameters session_id and engagement_time_msec are set here, replacing the caller's.
    void send(const QString &name, const AnalyticsParams &params = {});
    // "settings_snapshot" with ten current settings.
    void sendSettingsSnapshot();

    bool isStarted() const { return m_started; }
    QString clientID() const { return m_clientID; }
    QString sessionID() const { return m_sessionID; }

private:
    bool allowed() const;
    QString persistentClientID();
    QJsonObject userProperties() const;
    void post(const QJsonObject &body);

    const AppSettings &m_settings;
    SettingsStore &m_defaults;
    const AppInfo m_info;
    QNetworkAccessManager &m_network;
    Clock &m_clock;

    bool m_started = false;
    QString m_clientID;
    QString m_sessionID;
    qint64 m_lastEventMsec = 0;
    bool m_saidNotConfigured = false;
};

// The usage events of a launch: start, "app_open", the settings snapshot, and "activation" once
// per installation (while activationReported is false, which it then sets).
void sendLaunchEvents(Analytics &analytics, AppSettings &settings);

} // namespace tovra
