#pragma once

#include "calendar/googleendpoints.h"

#include "core/async/task.h"
#include "core/base/messageerror.h"
#include "core/records/calendarrecords.h"

#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QTimeZone>
#include <QUrl>

#include <mutex>
#include <optional>

class QNetworkAccessManager;

namespace tovra {

class GoogleAuth;

// A failed Calendar API request: an answer other than 200 (HTTP, with its status and its text
// made readable), or a 200 answer that is not the JSON object the request asks for
// (UnexpectedReply: a captive portal's page, a proxy's error).
class CalendarAPIError : public MessageError
{
public:
    enum class Kind { HTTP, UnexpectedReply };

    static CalendarAPIError http(int status, const QString &text);
    static CalendarAPIError unexpectedReply();

    Kind kind() const { return m_kind; }
    int status() const { return m_status; }
    const QString &text() const { return m_text; }

private:
    CalendarAPIError(Kind kind, int status, QString text, const QString &message);

    Kind m_kind;
    int m_status;
    QString m_text;
};

// The calendar list and the events of one calendar of the linked account (Calendar API v3), with
// access tokens from a GoogleAuth. The tasks run on the main thread; events() may be read from any
// thread.
class GoogleCalendarService
{
public:
    static constexpr int maxEvents = 50;

    struct Window
    {
        QDateTime start;
        QDateTime end;
    };

    // An empty calendar identifier means "primary". Days and all-day dates are read in zone.
    GoogleCalendarService(GoogleAuth &auth, QString calendarID, QNetworkAccessManager &network,
                          GoogleEndpoints endpoints = {}, QTimeZone zone = QTimeZone::systemTimeZone());

    const QString &calendarID() const { return m_calendarID; }

    // The account's calendars in the server's order (the first page).
    Task<QList<CalendarInfo>> listCalendars();
    // Fetches the events from 12 hours before the start of the day of `around` to the start of the
    // next day and replaces events() with them; a failure leaves events() as they were.
    Task<void> refresh(QDateTime around);
    // A copy of the events of the last successful refresh.
    QList<CalEvent> events() const;

    static Window windowAround(const QDateTime &around, const QTimeZone &zone);
    QUrl eventsURL(const QDateTime &around) const;
    static std::optional<CalEvent> parseEvent(const QJsonObject &item, const QString &calendarID,
                                              const QTimeZone &zone);
    static std::optional<QDateTime> parseDate(const QJsonValue &value, const QTimeZone &zone);

private:
    Task<QJsonObject> get(QUrl url, QString token, QString kind);

    GoogleAuth &m_auth;
    QString m_calendarID;
    QNetworkAccessManager *m_network;
    GoogleEndpoints m_endpoints;
    QTimeZone m_zone;
    mutable std::mutex m_mutex;
    QList<CalEvent> m_events; // guarded by m_mutex
};

} // namespace tovra
