/*
 * Reads the calendar list and one calendar's events over HTTP and turns the JSON into records.
 * Both requests first await an access token, then pass through one checked fetch that throws
 * unless the answer is a 200 of the expected kind. Past that check parsing is lenient: an entry
 * that lacks what it needs is skipped and the rest are kept. A refresh builds its list locally and
 * swaps it in under the mutex that readers also take, so a reader sees the old list or the new
 * one, not a mixture.
 */
#include "calendar/googlecalendarservice.h"

#include "calendar/googleauth.h"
#include "calendar/googlehttp.h"

#include "core/text/catalogue.h"
#include "core/text/isodate.h"
#include "core/text/wellformedtext.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QUrlQuery>

namespace tovra {

namespace {

// What the path keeps of a calendar identifier besides the unreserved characters: the
// sub-delimiters, the colon and the square brackets.
const QByteArray kIdentifierKeeps = QByteArrayLiteral("!$&'()*+,;=:[]");

// A second filter behind the query's eventTypes=default, applied to the type each item itself
// states. An item without an eventType, or with a type not listed here, passes.
const QStringList kDroppedEventTypes = {QStringLiteral("workingLocation"), QStringLiteral("outOfOffice"),
                                        QStringLiteral("focusTime"), QStringLiteral("fromGmail")};

// toArray() gives an empty array for a missing or non-array value, so callers can pass an optional
// field such as "attendees" unchecked. Entries that are not objects are skipped and the others
// keep their order.
QList<QJsonObject> objectsOf(const QJsonValue &value)
{
    QList<QJsonObject> objects;
    for (const QJsonValue &entry : value.toArray()) {
        if (entry.isObject())
            objects.append(entry.toObject());
    }
    return objects;
}

} // namespace

CalendarAPIError::CalendarAPIError(Kind kind, int status, QString text, const QString &message)
    : MessageError(message)
    , m_kind(kind)
    , m_status(status)
    , m_text(std::move(text))
{}

CalendarAPIError CalendarAPIError::http(int status, const QString &text)
{
    // The server's text is put in last: a "%1" inside it is then plain text and not a place for
    // another argument.
    return CalendarAPIError(Kind::HTTP, status, text, Tr::tr("Calendar API エラー(%1): %2").arg(status).arg(text));
}

// The status is fixed at 200 because get() comes here only after its status check has passed.
CalendarAPIError CalendarAPIError::unexpectedReply()
{
    return CalendarAPIError(Kind::UnexpectedReply, 200, QString(),
                            Tr::tr("Calendar API の応答を読めませんでした(カレンダーの情報ではありません)。"));
}

// auth and network are kept by reference and pointer, so both must outlive the service. An empty
// identifier is replaced here, once, so that the request path and the calendarId of each event
// carry the same "primary".
GoogleCalendarService::GoogleCalendarService(GoogleAuth &auth, QString calendarID, QNetworkAccessManager &network,
                                             GoogleEndpoints endpoints, QTimeZone zone)
    : m_auth(auth)
    , m_calendarID(calendarID.isEmpty() ? QStringLiteral("primary") : std::move(calendarID))
    , m_network(&network)
    , m_endpoints(std::move(endpoints))
    , m_zone(std::move(zone))
{}

QList<CalEvent> GoogleCalendarService::events() const
{
    // The returned copy is made before the lock is released, and a later refresh does not change
    // it.
    const std::lock_guard lock(m_mutex);
    return m_events;
}

GoogleCalendarService::Window GoogleCalendarService::windowAround(const QDateTime &around, const QTimeZone &zone)
{
    // The day is the one in zone, whatever zone around carries. With 16:00 UTC on 10 May and a
    // zone at UTC+9 it is already 11 May, so the window runs from 12:00 on 10 May to 00:00 on 12
    // May, local time.
    const QDate day = around.toTimeZone(zone).date();
    const QDateTime start = day.startOfDay(zone);
    Window window;
    window.start = start.addSecs(-12 * 3600);
    // Taken from the next day's own start, not 24 hours after this one: a day on which the clocks
    // change has 23 or 25 hours.
    window.end = day.addDays(1).startOfDay(zone);
    if (!window.start.isValid())
        window.start = start;
    if (!window.end.isValid())
        window.end = around;
    return window;
}

QUrl GoogleCalendarService::eventsURL(const QDateTime &around) const
{
    const Window window = windowAround(around, m_zone);
    QUrl url = m_endpoints.calendarAPI;
    // The path is taken encoded, and its trailing slashes go, so that a base ending in "/" does
    // not give "//calendar".
    QString base = url.path(QUrl::FullyEncoded);
    while (base.endsWith(u'/'))
        base.chop(1);
    // The identifier is one path segment: "a#b@c" becomes "a%23b%40c", where a raw "#" would begin
    // the fragment. StrictMode keeps these escapes; setPath's default mode would encode their
    // percent signs again, to "%2523".
    url.setPath(base + QStringLiteral("/calendar/v3/calendars/")
                    + QString::fromLatin1(QUrl::toPercentEncoding(m_calendarID, kIdentifierKeeps))
                    + QStringLiteral("/events"),
                QUrl::StrictMode);
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("timeMin"), formatISODate(window.start));
    query.addQueryItem(QStringLiteral("timeMax"), formatISODate(window.end));
    // Recurring events come as single instances, which the API requires for ordering by start
    // time.
    query.addQueryItem(QStringLiteral("singleEvents"), QStringLiteral("true"));
    query.addQueryItem(QStringLiteral("orderBy"), QStringLiteral("startTime"));
    query.addQueryItem(QStringLiteral("maxResults"), QString::number(maxEvents));
    query.addQueryItem(QStringLiteral("eventTypes"), QStringLiteral("default"));
    url.setQuery(query);
    return url;
}

Task<QJsonObject> GoogleCalendarService::get(QUrl url, QString token, QString kind)
{
    const GoogleHTTP::Reply reply =
        co_await GoogleHTTP::get(m_network, std::move(url), token, GoogleHTTP::maxCalendarReplyBytes);
    // A redirect lands here too, as it is not followed. The token is handed over so that a server
    // echoing it cannot put it into the message.
    if (reply.status != 200)
        throw CalendarAPIError::http(reply.status, GoogleHTTP::readableText(reply.body, {token}));
    // Google's answers are objects of their kind whose "items", when present, is a list.
    QJsonParseError parsed;
    const QJsonDocument document = QJsonDocument::fromJson(reply.body, &parsed);
    // After a parse error, or for an array, this is an empty object, so the lookups can come
    // before the check.
    const QJsonObject object = document.object();
    const QJsonValue items = object.value(u"items");
    // A reply without "items" passes and yields an empty list, but "items": null is refused, being
    // neither undefined nor an array.
    const bool expected = parsed.error == QJsonParseError::NoError && document.isObject()
        && object.value(u"kind").toString() == kind && (items.isUndefined() || items.isArray());
    if (!expected)
        throw CalendarAPIError::unexpectedReply();
    co_return object;
}

Task<QList<CalendarInfo>> GoogleCalendarService::listCalendars()
{
    const QString token = co_await m_auth.accessToken();
    QUrl url = m_endpoints.calendarAPI;
    QString base = url.path(QUrl::FullyEncoded);
    while (base.endsWith(u'/'))
        base.chop(1);
    url.setPath(base + QStringLiteral("/calendar/v3/users/me/calendarList"));
    const QJsonObject reply = co_await get(url, token, QStringLiteral("calendar#calendarList"));
    QList<CalendarInfo> calendars;
    for (const QJsonObject &item : objectsOf(reply.value(u"items"))) {
        if (!item.value(u"id").isString())
            continue;
        CalendarInfo calendar;
        calendar.id = wellFormedText(item.value(u"id").toString());
        // A calendar without a summary is shown by its identifier.
        calendar.summary =
            item.value(u"summary").isString() ? wellFormedText(item.value(u"summary").toString()) : calendar.id;
        calendar.primary = item.value(u"primary").toBool(false);
        calendars.append(calendar);
    }
    co_return calendars;
}

// The argument is taken by value because it is read after the first suspension, when a caller's
// temporary may be gone.
Task<void> GoogleCalendarService::refresh(QDateTime around)
{
    const QString token = co_await m_auth.accessToken();
    const QJsonObject reply = co_await get(eventsURL(around), token, QStringLiteral("calendar#events"));
    QList<CalEvent> events;
    for (const QJsonObject &item : objectsOf(reply.value(u"items"))) {
        if (std::optional<CalEvent> event = parseEvent(item, m_calendarID, m_zone))
            events.append(std::move(*event));
    }
    // Locked only after both awaits and the parsing: no reader waits on the network, and an
    // exception before this point leaves m_events untouched.
    const std::lock_guard lock(m_mutex);
    m_events = std::move(events);
}

std::optional<QDateTime> GoogleCalendarService::parseDate(const QJsonValue &value, const QTimeZone &zone)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject object = value.toObject();
    // A "dateTime" string decides alone: if it cannot be parsed, "date" is not tried.
    if (object.value(u"dateTime").isString())
        return parseISODate(object.value(u"dateTime").toString());
    if (object.value(u"date").isString()) {
        // A Gregorian date whatever the locale's calendar: the day's first instant in the zone.
        const QDate date = QDate::fromString(object.value(u"date").toString(), u"yyyy-MM-dd");
        if (!date.isValid())
            return std::nullopt;
        // Not a fixed 00:00, since in some zones a clock change skips midnight and the day begins
        // at 01:00.
        return date.startOfDay(zone);
    }
    return std::nullopt;
}

// Identifier, start and end are required, and nullopt makes refresh() skip the item. The other
// fields have a substitute or stay unset.
std::optional<CalEvent> GoogleCalendarService::parseEvent(const QJsonObject &item, const QString &calendarID,
                                                          const QTimeZone &zone)
{
    if (!item.value(u"id").isString())
        return std::nullopt;
    const QJsonValue type = item.value(u"eventType");
    if (type.isString() && kDroppedEventTypes.contains(type.toString()))
        return std::nullopt;
    const std::optional<QDateTime> start = parseDate(item.value(u"start"), zone);
    if (!start)
        return std::nullopt;
    const std::optional<QDateTime> end = parseDate(item.value(u"end"), zone);
    if (!end)
        return std::nullopt;

    // The texts become a session's texts: a lone surrogate of the reply's JSON is made U+FFFD.
    CalEvent event;
    event.id = wellFormedText(item.value(u"id").toString());
    // Only a missing or non-string summary gets the substitute title; an empty string stays empty.
    event.title =
        item.value(u"summary").isString() ? wellFormedText(item.value(u"summary").toString()) : Tr::tr("(無題の予定)");
    event.start = *start;
    event.end = *end;
    event.calendarId = calendarID;
    // The account's own entry and resources such as rooms are left out. A display name is
    // preferred to the email, and an attendee with neither adds nothing.
    for (const QJsonObject &attendee : objectsOf(item.value(u"attendees"))) {
        if (attendee.value(u"self").toBool(false) || attendee.value(u"resource").toBool(false))
            continue;
        if (attendee.value(u"displayName").isString())
            event.attendees.append(wellFormedText(attendee.value(u"displayName").toString()));
        else if (attendee.value(u"email").isString())
            event.attendees.append(wellFormedText(attendee.value(u"email").toString()));
    }
    if (item.value(u"recurringEventId").isString())
        event.recurringEventId = wellFormedText(item.value(u"recurringEventId").toString());
    return event;
}

} // namespace tovra
