/*
 * Builds usage events as JSON and posts them for the Analytics class. startIfEnabled fixes the
 * client identifier, the session identifier and the time mark; until it has run with permission,
 * send drops what it is given. Each accepted event passes from send, which adds the session and
 * engagement parameters, through userProperties to post, which checks the credentials and the
 * endpoint and hands the request to the network. The permission is asked again at every event, so
 * a user who switches analytics off stops the sending within the same run.
 */
#include "core/settings/analytics.h"

#include "core/base/ownedreply.h"
#include "core/base/uuidtext.h"
#include "core/settings/appsettings.h"
#include "core/settings/settingsstore.h"
#include "core/text/debuglog.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QSysInfo>
#include <QUrlQuery>

#include <algorithm>
#include <cmath>

namespace tovra {

namespace {

// The identifier outlives the session: it is read back at later starts, so runs of one
// installation count as one client.
const QString kClientIDKey = QStringLiteral("analytics.clientID");
constexpr qint64 kMaxEngagementMsec = 1800000; // thirty minutes

// The variant's alternatives each have a QJsonValue constructor, so one generic lambda serves them
// all; a new alternative must have one too.
QJsonValue toJSON(const AnalyticsValue &value)
{
    return std::visit([](const auto &v) { return QJsonValue(v); }, value);
}

// JSON has no form for infinity or not-a-number. Only the double alternative can hold them, so
// other types pass at once.
bool isSerializable(const AnalyticsValue &value)
{
    const auto *d = std::get_if<double>(&value);
    return !d || std::isfinite(*d);
}

// Flags travel as the texts "true" and "false", not as JSON Booleans.
QString flagText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// Whole seconds of a real setting; a value without a whole-second form counts as its nearest
// representable bound (not a number: 0).
qint64 wholeSeconds(double seconds)
{
    // Not-a-number fails every comparison below and would reach the cast, whose result is then
    // undefined.
    if (std::isnan(seconds))
        return 0;
    // As a double this literal rounds up to 2^63, the first value too large for qint64, so the
    // test must include equality.
    if (seconds >= 9223372036854775807.0)
        return std::numeric_limits<qint64>::max();
    if (seconds <= -9223372036854775808.0)
        return std::numeric_limits<qint64>::min();
    // The cast drops the fraction toward zero: 120.9 gives 120, -1.5 gives -1.
    return static_cast<qint64>(seconds);
}

} // namespace

Analytics::Analytics(const AppSettings &settings, SettingsStore &defaults, AppInfo info, QNetworkAccessManager &network,
                     Clock &clock)
    : m_settings(settings)
    , m_defaults(defaults)
    , m_info(std::move(info))
    , m_network(network)
    , m_clock(clock)
{}

// Called only once analytics is allowed, so a user who has it off gets no identifier stored.
QString Analytics::persistentClientID()
{
    if (const auto stored = m_defaults.string(kClientIDKey))
        return *stored;
    const QString created = uuidText(QUuid::createUuid());
    m_defaults.setString(kClientIDKey, created);
    return created;
}

// An assignment writes its key at once, even for an unchanged value, while reading a default
// writes nothing. The key's presence in the store therefore shows a choice made since the failed
// reading.
bool Analytics::allowed() const
{
    // After a settings file that could not be read the user's choice is not known: only a choice
    // made again in this run counts.
    return m_settings.analyticsEnabled()
        && (!m_defaults.readProblem() || m_defaults.contains(m_settings.analyticsEnabled.key().toString()));
}

void Analytics::startIfEnabled()
{
    // A second call changes nothing, which keeps the session identifier the same for the whole
    // run.
    if (!allowed() || m_started)
        return;
    m_clientID = persistentClientID();
    const qint64 now = m_clock.now().toMSecsSinceEpoch();
    // The session is named by its start time in milliseconds since the epoch, the same instant
    // from which the first event's engagement is measured.
    m_sessionID = QString::number(now);
    m_lastEventMsec = now;
    m_started = true;
}

void Analytics::send(const QString &name, const AnalyticsParams &params)
{
    if (!m_started || !allowed())
        return;
    const qint64 now = m_clock.now().toMSecsSinceEpoch();
    const qint64 delta = now - m_lastEventMsec;
    // The mark moves before the parameters are checked, so an event dropped below still ends the
    // interval, and the next one is measured from here.
    m_lastEventMsec = now;

    QJsonObject eventParams;
    for (const auto &[key, value] : params) {
        if (!isSerializable(value))
            return; // a body that cannot be written is not sent
        eventParams.insert(key, toJSON(value));
    }
    // Inserted after the caller's parameters because a later insert replaces an equal key; in the
    // other order a caller could overwrite the session.
    eventParams.insert(QStringLiteral("session_id"), m_sessionID);
    // The time since the last mark, held between 1 ms and the maximum: 5 s gives 5000, two events
    // in the same millisecond give 1, a clock set back also gives 1, and two hours give 1800000.
    eventParams.insert(QStringLiteral("engagement_time_msec"), std::clamp<qint64>(delta, 1, kMaxEngagementMsec));

    const QJsonObject event{{QStringLiteral("name"), name}, {QStringLiteral("params"), eventParams}};
    post(QJsonObject{
        {QStringLiteral("client_id"), m_clientID},
        {QStringLiteral("non_personalized_ads"), true},
        {QStringLiteral("user_properties"), userProperties()},
        {QStringLiteral("events"), QJsonArray{event}},
    });
}

// Goes through send, so the same permission and start rules hold. Flags become text and the idle
// time a whole number (120.0 is sent as 120); the other reals go as they are, and one that is not
// finite drops the whole snapshot.
void Analytics::sendSettingsSnapshot()
{
    const AppSettings &s = m_settings;
    send(QStringLiteral("settings_snapshot"),
         {
             {QStringLiteral("vad_threshold"), s.vadThreshold()},
             {QStringLiteral("auto_stop_silence_sec"), s.autoStopSilenceSeconds()},
             {QStringLiteral("vad_onset_sec"), s.vadOnsetSeconds()},
             {QStringLiteral("idle_segment_sec"), wholeSeconds(s.idleSegmentSeconds())},
             {QStringLiteral("idle_auto_history"), flagText(s.idleAutoHistoryEnabled())},
             {QStringLiteral("vox_enabled"), flagText(s.vadAutoPause())},
             {QStringLiteral("calendar_boundary"), flagText(s.calendarBoundaryEnabled())},
             {QStringLiteral("correction_enabled"), flagText(s.correctionEnabled())},
             {QStringLiteral("correction_trigger_segments"), s.correctionTriggerSegments()},
             {QStringLiteral("web_suggest"), flagText(s.webSuggestEnabled())},
         });
}

QJsonObject Analytics::userProperties() const
{
    const QString version = m_info.shortVersion();
    // The protocol wants each user property wrapped in an object of its own, as in {"platform":
    // {"value": "linux"}}.
    const auto property = [](const QString &value) { return QJsonObject{{QStringLiteral("value"), value}}; };
    return QJsonObject{
        {QStringLiteral("stt_engine"), property(rawValue(m_settings.engine()))},
        {QStringLiteral("app_version"), property(version.isEmpty() ? QStringLiteral("?") : version)},
        {QStringLiteral("os_version"), property(QSysInfo::prettyProductName())},
        {QStringLiteral("locale"), property(QLocale::system().name())},
        {QStringLiteral("platform"), property(QStringLiteral("linux"))},
        {QStringLiteral("distribution_channel"), property(QStringLiteral("web"))},
    };
}

void Analytics::post(const QJsonObject &body)
{
    const QString measurementID = m_info.analyticsMeasurementID();
    const QString apiSecret = m_info.analyticsAPISecret();
    // Both credentials are needed. The flag limits the log line to the first event; later ones
    // return silently.
    if (measurementID.isEmpty() || apiSecret.isEmpty()) {
        if (!m_saidNotConfigured) {
            m_saidNotConfigured = true;
            DebugLog::log(QStringLiteral("Analytics: 測定IDまたはAPIシークレットが未設定のため送信しません"));
        }
        return;
    }
    QUrl url(m_info.analyticsEndpoint() + QStringLiteral("/mp/collect"));
    // An endpoint without a web scheme, such as a bare host name, ends here without a log line.
    if (!url.isValid() || (url.scheme() != u"https" && url.scheme() != u"http"))
        return;
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("measurement_id"), measurementID);
    query.addQueryItem(QStringLiteral("api_secret"), apiSecret);
    url.setQuery(query);

    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    // Counts time without data, not the length of the whole transfer.
    request.setTransferTimeout(idleTimeoutMs);
    // The client identifier and the events go to the configured origin only.
    OwnedReply::keepToOrigin(request);
    // The answer is of no interest; it is read up to its cap and dropped, and the reply goes.
    OwnedReply::discardInBackground(m_network.post(request, QJsonDocument(body).toJson(QJsonDocument::Compact)),
                                    maxAnswerBytes);
}

// The start must come first, since send ignores events before it. The activation flag is stored at
// once by its setter, so the next launch skips that event.
void sendLaunchEvents(Analytics &analytics, AppSettings &settings)
{
    analytics.startIfEnabled();
    analytics.send(QStringLiteral("app_open"));
    analytics.sendSettingsSnapshot();
    if (!settings.activationReported()) {
        analytics.send(QStringLiteral("activation"));
        settings.setActivationReported(true);
    }
}

} // namespace tovra
