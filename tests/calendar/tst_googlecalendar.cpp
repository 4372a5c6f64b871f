/*
 * Exercises the Google sign-in and calendar services end to end against a local HTTP server, so
 * that requests, parsing and error texts are checked as a caller would see them. A test installs
 * the calendar answer it wants in m_calendar, starts a task, spins the event loop until the task
 * ends, then looks at the service's events, the error, or the requests the server recorded. The
 * token route is answered separately, since a calendar request first needs an access token. Window
 * arithmetic, date reading and event parsing are also called directly, without a request. Expected
 * times are built in Tokyo time, and the process must run in that zone.
 */
#include "calendar/googleauth.h"
#include "calendar/googlecalendarservice.h"
#include "calendar/googlehttp.h"

#include "core/async/clock.h"

#include "calendartesting.h"
#include "localhttpserver.h"
#include "testsupport.h"

#include <QJsonArray>
#include <QLocale>
#include <QTest>
#include <QUrlQuery>

using namespace tovra;
using namespace tovra::test;

namespace {

// The token route hands this out and eventsQuery expects it in the Authorization header. The
// "echoed token" row repeats the same text by hand, so the two have to change together.
const QString kAccess = QStringLiteral("ya29.calendar-access");

// Builds a timed event. start and end go into dateTime unchanged, so the caller picks the UTC
// offset and the precision of the seconds.
QJsonObject eventJSON(const QString &id, const QString &start, const QString &end)
{
    return {{QStringLiteral("id"), id},
            {QStringLiteral("summary"), QStringLiteral("Meeting ") + id},
            {QStringLiteral("start"), QJsonObject{{QStringLiteral("dateTime"), start}}},
            {QStringLiteral("end"), QJsonObject{{QStringLiteral("dateTime"), end}}}};
}

// An empty items list still makes a valid answer: a refresh that receives it succeeds with no
// events.
QJsonObject eventList(const QJsonArray &items)
{
    return {{QStringLiteral("kind"), QStringLiteral("calendar#events")}, {QStringLiteral("items"), items}};
}

// A null pointer means success. The message is logged first because a failing QVERIFY prints only
// the expression, not why the refresh failed.
bool succeeded(const std::exception_ptr &error)
{
    if (error)
        qWarning("%s", qPrintable(messageOf(error)));
    return !error;
}

// Tokyo is at +09:00 all year, so tokyo(2026, 12, 14, 10) is 01:00 UTC. QDateTime compares
// instants, so these values can be set against times read from UTC or offset strings.
QDateTime tokyo(int y, int m, int d, int h = 0, int min = 0)
{
    return QDateTime(QDate(y, m, d), QTime(h, min), QTimeZone("Asia/Tokyo"));
}

} // namespace

// Qt Test calls the private slots by name: a function ending in _data supplies the rows for its
// namesake, and init() runs again before each row. m_auth is declared after the network manager,
// store and browser it is given pointers to, so it is destroyed before them.
class TestGoogleCalendar : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void eventsQuery();
    void identifierInThePath_data();
    void identifierInThePath();
    void daylightSavingDays_data();
    void daylightSavingDays();
    void parseEvent_data();
    void parseEvent();
    void allDayDatesAreGregorian();
    void calendarList();
    void failuresKeepTheEvents_data();
    void failuresKeepTheEvents();
    void signInErrorsPassThrough();
    void endlessAnswersAtFullSpeed_data();
    void endlessAnswersAtFullSpeed();

private:
    std::unique_ptr<GoogleCalendarService> makeService(const QString &calendarID);
    // Runs a refresh; the error it ended with, or nothing.
    std::exception_ptr refresh(GoogleCalendarService &service, const QDateTime &around);

    // Kept for the whole run, unlike the server and m_auth, which init() replaces.
    QNetworkAccessManager m_network;
    std::unique_ptr<LocalHTTPServer> m_server;
    // Answers whatever is not the token route. Tests may replace it between two refreshes to turn
    // a good answer into a bad one.
    LocalHTTPServer::Handler m_calendar;
    InMemorySecretStore m_store;
    FakeBrowser m_browser;
    std::unique_ptr<GoogleAuth> m_auth;
    // Handed to startTask with each task; no test in this class moves it by hand.
    VirtualClock m_clock;
};

// Several tests read days in the system zone but compare with tokyo(). A failure here makes Qt
// Test skip the test functions, which gives one clear message instead of many shifted times. The
// class does not set the zone itself.
void TestGoogleCalendar::initTestCase()
{
    QCOMPARE(QTimeZone::systemTimeZoneId(), QByteArray("Asia/Tokyo"));
}

// Gives each test, and each data row, a new server and a new GoogleAuth, so recorded requests and
// a fetched access token do not carry over. It also puts back the refresh token that
// signInErrorsPassThrough removes.
void TestGoogleCalendar::init()
{
    m_server = std::make_unique<LocalHTTPServer>();
    QVERIFY(m_server->listen());
    m_calendar = [](const LocalHTTPServer::Request &) { return jsonResponse(eventList({})); };
    // Captures this and looks up m_calendar on each request, so assigning a new handler later
    // takes effect without registering it again.
    m_server->setHandler([this](const LocalHTTPServer::Request &request) {
        if (request.target == "/token")
            return jsonResponse({{QStringLiteral("access_token"), kAccess}, {QStringLiteral("expires_in"), 3600}});
        return m_calendar(request);
    });
    // The value comes first and the account name second.
    m_store.set(QStringLiteral("1//refresh"), QString::fromLatin1(GoogleAuth::refreshTokenAccount));
    GoogleAuth::Services services;
    services.network = &m_network;
    services.secrets = &m_store;
    services.browser = &m_browser;
    // Resolving an absolute path replaces only the path of the base URL, so the token request goes
    // to the same host and port as the calendar requests.
    services.endpoints.token = m_server->baseURL().resolved(QUrl(QStringLiteral("/token")));
    m_auth = std::make_unique<GoogleAuth>(QStringLiteral("client"), QStringLiteral("secret"), services);
}

// The service is given *m_auth and m_network by reference. Keep it local to one test, because
// init() replaces m_auth.
std::unique_ptr<GoogleCalendarService> TestGoogleCalendar::makeService(const QString &calendarID)
{
    GoogleEndpoints endpoints;
    endpoints.calendarAPI = m_server->baseURL();
    return std::make_unique<GoogleCalendarService>(*m_auth, calendarID, m_network, endpoints);
}

// Returns null on success. A task that does not end in time becomes an error of its own; tests
// that expect a failure also check its text, so a hang cannot pass for the failure they want.
std::exception_ptr TestGoogleCalendar::refresh(GoogleCalendarService &service, const QDateTime &around)
{
    const auto probe = startTask(service.refresh(around), m_clock);
    if (!spinUntil([&] { return probe->done; }))
        return std::make_exception_ptr(std::runtime_error("the refresh did not end"));
    return probe->error;
}

// Checks one refresh in both directions: the exact request sent, then the events read from the
// answer.
void TestGoogleCalendar::eventsQuery()
{
    // The first event is given in UTC, the second with an offset and a fraction of a second, so
    // both notations pass through a real refresh.
    m_calendar = [](const LocalHTTPServer::Request &) {
        return jsonResponse(eventList({eventJSON(QStringLiteral("e1"), QStringLiteral("2026-12-14T01:00:00Z"),
                                                 QStringLiteral("2026-12-14T02:00:00Z")),
                                       eventJSON(QStringLiteral("e2"), QStringLiteral("2026-12-14T11:00:00+09:00"),
                                                 QStringLiteral("2026-12-14T12:30:00.250+09:00"))}));
    };
    // With no identifier the service falls back to "primary", which then shows up in the path and
    // in each event's calendarId.
    const auto service = makeService(QString());
    QCOMPARE(service->calendarID(), QStringLiteral("primary"));
    QVERIFY(succeeded(refresh(*service, tokyo(2026, 12, 14, 10))));

    // The token request comes first, so the calendar request is the last one recorded.
    const LocalHTTPServer::Request &request = m_server->requests().last();
    QCOMPARE(request.method, QByteArray("GET"));
    QCOMPARE(request.headers.value("authorization"), "Bearer " + kAccess.toUtf8());
    const QUrl url = request.url();
    QCOMPARE(url.path(QUrl::FullyEncoded), QStringLiteral("/calendar/v3/calendars/primary/events"));
    // The day of 14 December in Tokyo runs from 13 December 15:00 UTC to 14 December 15:00 UTC.
    // The window starts 12 hours before the day, at 03:00 UTC on the 13th, and ends with it.
    // Comparing lists of pairs also fixes the order of the parameters.
    const QList<QPair<QString, QString>> expected = {
        {QStringLiteral("timeMin"), QStringLiteral("2026-12-13T03:00:00Z")},
        {QStringLiteral("timeMax"), QStringLiteral("2026-12-14T15:00:00Z")},
        {QStringLiteral("singleEvents"), QStringLiteral("true")},
        {QStringLiteral("orderBy"), QStringLiteral("startTime")},
        {QStringLiteral("maxResults"), QStringLiteral("50")},
        {QStringLiteral("eventTypes"), QStringLiteral("default")},
    };
    QCOMPARE(QUrlQuery(url).queryItems(QUrl::FullyDecoded), expected);

    const QList<CalEvent> events = service->events();
    QCOMPARE(events.size(), 2);
    QCOMPARE(events.at(0).id, QStringLiteral("e1"));
    QCOMPARE(events.at(0).calendarId, QStringLiteral("primary"));
    QCOMPARE(events.at(1).start, tokyo(2026, 12, 14, 11));
    // The end was sent as 12:30:00.250, and the quarter of a second must survive parsing.
    QCOMPARE(events.at(1).end, tokyo(2026, 12, 14, 12, 30).addMSecs(250));
}

// An identifier has to stay a single path segment. Sent raw, "#" would start the fragment, "?" the
// query, and "/" another segment. The plain literals are stored as QString by Qt Test, matching
// the column types.
void TestGoogleCalendar::identifierInThePath_data()
{
    QTest::addColumn<QString>("identifier");
    QTest::addColumn<QString>("path");
    QTest::newRow("number and at sign") << "a#b@c"
                                        << "/calendar/v3/calendars/a%23b%40c/events";
    QTest::newRow("group calendar") << "abc123@group.calendar.google.com"
                                    << "/calendar/v3/calendars/abc123%40group.calendar.google.com/events";
    QTest::newRow("slash, space, question mark") << "x/y z?w"
                                                 << "/calendar/v3/calendars/x%2Fy%20z%3Fw/events";
    // These characters are allowed in a path segment and are expected unescaped, whereas "@" in
    // the rows above becomes %40.
    QTest::newRow("sub-delimiters kept") << "a:b!$&'()*+,;="
                                         << "/calendar/v3/calendars/a:b!$&'()*+,;=/events";
}

void TestGoogleCalendar::identifierInThePath()
{
    QFETCH(QString, identifier);
    QFETCH(QString, path);
    const auto service = makeService(identifier);
    QVERIFY(succeeded(refresh(*service, tokyo(2026, 12, 14, 10))));
    // Compares the raw request target, so the escapes are seen exactly as sent. Splitting at the
    // first "?" cuts off the query, because one inside the identifier arrives as %3F.
    QCOMPARE(QString::fromUtf8(m_server->requests().last().target.split('?').first()), path);
}

// hours is the real length of the local day: 23 when clocks go forward, 25 when they go back, 24
// without a change.
void TestGoogleCalendar::daylightSavingDays_data()
{
    QTest::addColumn<QByteArray>("zone");
    QTest::addColumn<QDate>("day");
    QTest::addColumn<qint64>("hours");
    QTest::newRow("Berlin, spring") << QByteArray("Europe/Berlin") << QDate(2026, 3, 29) << qint64(23);
    QTest::newRow("Berlin, autumn") << QByteArray("Europe/Berlin") << QDate(2026, 10, 25) << qint64(25);
    QTest::newRow("New York, spring") << QByteArray("America/New_York") << QDate(2026, 3, 8) << qint64(23);
    QTest::newRow("Tokyo") << QByteArray("Asia/Tokyo") << QDate(2026, 3, 29) << qint64(24);
}

// In the Berlin spring row the day starts on 28 March at 23:00 UTC and ends on 29 March at 22:00
// UTC, 23 hours later. The window therefore opens on 28 March at 11:00 UTC. Adding a fixed 24
// hours to the start would overshoot the next midnight by one hour.
void TestGoogleCalendar::daylightSavingDays()
{
    QFETCH(QByteArray, zone);
    QFETCH(QDate, day);
    QFETCH(qint64, hours);
    const QTimeZone timeZone(zone);
    const QDateTime noon(day, QTime(12, 0), timeZone);
    const GoogleCalendarService::Window window = GoogleCalendarService::windowAround(noon, timeZone);
    const QDateTime start = day.startOfDay(timeZone);
    // secsTo counts elapsed seconds rather than wall-clock difference, so the lead of 12 hours and
    // the day length are real durations.
    QCOMPARE(window.start.secsTo(start), 12 * 3600);
    QCOMPARE(start.secsTo(window.end), hours * 3600);
    QCOMPARE(window.end, day.addDays(1).startOfDay(timeZone));

    // The same through a service that reads days in that zone.
    GoogleEndpoints endpoints;
    endpoints.calendarAPI = m_server->baseURL();
    // Passes the zone explicitly, which makeService leaves out. Only the URL is built; no request
    // is sent.
    GoogleCalendarService service(*m_auth, QString(), m_network, endpoints, timeZone);
    const QUrlQuery query(service.eventsURL(noon));
    QCOMPARE(query.queryItemValue(QStringLiteral("timeMax")),
             window.end.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ssZ")));
}

// Each row holds one event as JSON and whether it is kept. For a rejected row the remaining
// columns are not looked at.
void TestGoogleCalendar::parseEvent_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("kept");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QDateTime>("start");
    QTest::addColumn<QDateTime>("end");
    QTest::addColumn<QStringList>("attendees");
    QTest::addColumn<QString>("recurring"); // empty: none

    // Carries no comma at either end; the JSON around it in each row has to supply them.
    const QByteArray times = R"("start":{"dateTime":"2026-12-14T10:00:00+09:00"},)"
                             R"("end":{"dateTime":"2026-12-14T11:00:00+09:00"})";
    const QDateTime ten = tokyo(2026, 12, 14, 10);
    const QDateTime eleven = tokyo(2026, 12, 14, 11);
    // Fills in the shared start and end, so it suits rejected events and those running from ten to
    // eleven. Rows with other times call newRow themselves.
    const auto row = [&](const char *name, const QByteArray &json, bool kept, const QString &title = {},
                         const QStringList &attendees = {}, const QString &recurring = {}) {
        QTest::newRow(name) << json << kept << title << ten << eleven << attendees << recurring;
    };
    row("plain", R"({"id":"a","summary":"Standup",)" + times + "}", true, QStringLiteral("Standup"));
    // A missing summary gets the placeholder title, while a summary that is present but empty
    // stays empty, as the next row shows.
    row("no summary", R"({"id":"a",)" + times + "}", true, QStringLiteral("(無題の予定)"));
    row("empty summary", R"({"id":"a","summary":"",)" + times + "}", true, QString());
    row("no id", R"({"summary":"x",)" + times + "}", false);
    // The id must be a JSON string; a number is not converted.
    row("numeric id", R"({"id":7,)" + times + "}", false);
    // This and the next three types are dropped even with a valid id and times. A type outside
    // those four, such as birthday below, is kept, so the parser excludes certain types rather
    // than accepting only the default one.
    row("focus time", R"({"id":"a","eventType":"focusTime",)" + times + "}", false);
    row("out of office", R"({"id":"a","eventType":"outOfOffice",)" + times + "}", false);
    row("working location", R"({"id":"a","eventType":"workingLocation",)" + times + "}", false);
    row("from mail", R"({"id":"a","eventType":"fromGmail",)" + times + "}", false);
    row("other type", R"({"id":"a","summary":"s","eventType":"birthday",)" + times + "}", true, QStringLiteral("s"));
    // Of seven entries three remain. The user's own entry, the room, the one with neither name nor
    // address and the bare string are dropped. An empty displayName is taken as it is, a missing
    // one falls back to the email, and "self":false does not exclude Ann.
    row("attendees",
        R"({"id":"a","summary":"s",)" + times
            + R"(,"attendees":[{"email":"me@x","self":true},{"email":"room@x","resource":true},)"
              R"({"displayName":"","email":"empty@x"},{"email":"only@x"},{"responseStatus":"accepted"},)"
              R"({"displayName":"Ann","email":"ann@x","self":false},"not an object"]})",
        true, QStringLiteral("s"), {QString(), QStringLiteral("only@x"), QStringLiteral("Ann")});
    row("recurring", R"({"id":"a_1","summary":"s","recurringEventId":"a",)" + times + "}", true, QStringLiteral("s"),
        {}, QStringLiteral("a"));
    // A surrogate without its partner is not valid text, so each becomes U+FFFD. The rows use the
    // first and last values of the high and low ranges, in the title, the series id, and both
    // sources of an attendee's name. The raw string leaves the escapes to the JSON parser.
    const QString replaced = QStringLiteral("a\uFFFDb");
    row("lone surrogates in every text",
        R"({"id":"a","summary":"a\ud800b",)" + times
            + R"(,"recurringEventId":"a\udfffb","attendees":[{"displayName":"a\udbffb"},{"email":"a\udc00b"}]})",
        true, replaced, {replaced, replaced}, replaced);
    // A dateTime that cannot be read rejects the event; the valid date beside it is not used
    // instead.
    row("unreadable dateTime beside a date",
        R"({"id":"a","start":{"dateTime":"tomorrow","date":"2026-12-14"},"end":{"date":"2026-12-15"}})", false);
    // Without an offset the instant is unknown, so the event is rejected rather than read in the
    // local zone.
    row("dateTime without offset",
        R"({"id":"a","start":{"dateTime":"2026-12-14T10:00:00"},"end":{"dateTime":"2026-12-14T11:00:00Z"}})", false);
    row("no end", R"({"id":"a","start":{"dateTime":"2026-12-14T10:00:00Z"}})", false);
    // 30 February is refused, not rolled over into March.
    row("impossible date", R"({"id":"a","start":{"date":"2026-02-30"},"end":{"date":"2026-03-01"}})", false);
    // The end date is exclusive: the event runs from midnight on the 14th to midnight on the 15th,
    // in the zone given to the parser.
    QTest::newRow("all day") << QByteArray(R"({"id":"a","summary":"s","start":{"date":"2026-12-14"},)"
                                           R"("end":{"date":"2026-12-15"}})")
                             << true << QStringLiteral("s") << tokyo(2026, 12, 14) << tokyo(2026, 12, 15)
                             << QStringList() << QString();
    // 01:00:00.500 UTC is half a second past ten in Tokyo; the milliseconds are kept.
    QTest::newRow("fraction and Z") << QByteArray(R"({"id":"a","summary":"s",)"
                                                  R"("start":{"dateTime":"2026-12-14T01:00:00.500Z"},)"
                                                  R"("end":{"dateTime":"2026-12-14T02:00:00Z"}})")
                                    << true << QStringLiteral("s") << ten.addMSecs(500) << eleven << QStringList()
                                    << QString();
}

void TestGoogleCalendar::parseEvent()
{
    QFETCH(QByteArray, json);
    QFETCH(bool, kept);
    QFETCH(QString, title);
    QFETCH(QDateTime, start);
    QFETCH(QDateTime, end);
    QFETCH(QStringList, attendees);
    QFETCH(QString, recurring);
    const QJsonObject item = QJsonDocument::fromJson(json).object();
    // A typing error in a row's JSON would parse to an empty object, which would be rejected, and
    // a row expecting rejection would then pass for the wrong reason.
    QVERIFY(!item.isEmpty());
    const std::optional<CalEvent> parsed =
        GoogleCalendarService::parseEvent(item, QStringLiteral("cal"), QTimeZone::systemTimeZone());
    QCOMPARE(parsed.has_value(), kept);
    if (!parsed)
        return;
    QCOMPARE(parsed->title, title);
    QCOMPARE(parsed->start, start);
    QCOMPARE(parsed->end, end);
    QCOMPARE(parsed->calendarId, QStringLiteral("cal"));
    QCOMPARE(QStringList(parsed->attendees), attendees);
    // value_or turns "none" into an empty string, so this line alone could not tell a missing
    // series id from an empty one. The next check does.
    QCOMPARE(parsed->recurringEventId.value_or(QString()), recurring);
    QCOMPARE(parsed->recurringEventId.has_value(), !recurring.isEmpty());
}

// These regions bring other calendars or digits into locale-aware date handling. The API's dates
// must be read the same way whatever the default locale is.
void TestGoogleCalendar::allDayDatesAreGregorian()
{
    // A default-constructed QLocale copies the current default. The loop changes that for the
    // whole process, so later tests need it put back.
    const QLocale before;
    for (const QLocale &locale :
         {QLocale(QLocale::Persian, QLocale::Iran), QLocale(QLocale::Thai, QLocale::Thailand),
          QLocale(QLocale::Arabic, QLocale::SaudiArabia), QLocale(QLocale::Japanese, QLocale::Japan)}) {
        QLocale::setDefault(locale);
        const std::optional<QDateTime> day = GoogleCalendarService::parseDate(
            QJsonObject{{QStringLiteral("date"), QStringLiteral("2026-12-14")}}, QTimeZone::systemTimeZone());
        // Comparing optionals makes an unread date fail as well as a wrong one.
        QCOMPARE(day, std::optional(tokyo(2026, 12, 14)));
    }
    QLocale::setDefault(before);
}

void TestGoogleCalendar::calendarList()
{
    // The entries cover a full one, one without an id, one with only an id, and one marked as not
    // primary.
    m_calendar = [](const LocalHTTPServer::Request &) {
        return jsonResponse({{QStringLiteral("kind"), QStringLiteral("calendar#calendarList")},
                             {QStringLiteral("items"),
                              QJsonArray{QJsonObject{{QStringLiteral("id"), QStringLiteral("me@x")},
                                                     {QStringLiteral("summary"), QStringLiteral("Me")},
                                                     {QStringLiteral("primary"), true}},
                                         QJsonObject{{QStringLiteral("summary"), QStringLiteral("no id")}},
                                         QJsonObject{{QStringLiteral("id"), QStringLiteral("team@group")}},
                                         QJsonObject{{QStringLiteral("id"), QStringLiteral("h")},
                                                     {QStringLiteral("summary"), QStringLiteral("Holidays")},
                                                     {QStringLiteral("primary"), false}}}}});
    };
    // The list belongs to the user, not to one calendar, so this identifier must not appear in the
    // request; the target compared at the end confirms it.
    const auto service = makeService(QStringLiteral("ignored"));
    const auto probe = startTask(service->listCalendars(), m_clock);
    QVERIFY(spinUntil([&] { return probe->done; }));
    QVERIFY2(!probe->error, probe->error ? qPrintable(messageOf(probe->error)) : "");
    // The entry without an id is left out, a missing summary is replaced by the id, and a missing
    // primary flag counts as false. The order of the answer is kept.
    const QList<CalendarInfo> expected = {{QStringLiteral("me@x"), QStringLiteral("Me"), true},
                                          {QStringLiteral("team@group"), QStringLiteral("team@group"), false},
                                          {QStringLiteral("h"), QStringLiteral("Holidays"), false}};
    QCOMPARE(*probe->value, expected);
    QCOMPARE(m_server->requests().last().target, QByteArray("/calendar/v3/users/me/calendarList"));
}

// The rows cover HTTP errors, answers with status 200 that hold no calendar data, and transport
// failures.
void TestGoogleCalendar::failuresKeepTheEvents_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("message"); // empty: a transport failure

    QTest::newRow("not found") << 404 << QByteArray(R"({"error":{"code":404,"message":"Not Found"}})")
                               << R"(Calendar API エラー(404): {"error":{"code":404,"message":"Not Found"}})";
    // The error text quotes the body, so the access token in it must be replaced by "…". The line
    // break at the end is trimmed too.
    QTest::newRow("echoed token") << 401 << QByteArray("invalid Bearer ya29.calendar-access\r\n")
                                  << "Calendar API エラー(401): invalid Bearer …";
    // A redirect is reported as an error instead of being followed. The empty body leaves the
    // message ending in a space.
    QTest::newRow("redirect") << 302 << QByteArray() << "Calendar API エラー(302): ";
    const QString unexpected =
        QStringLiteral("Calendar API の応答を読めませんでした(カレンダーの情報ではありません)。");
    QTest::newRow("captive portal") << 200 << QByteArray("<html><body>Log in to the hotel Wi-Fi</body></html>")
                                    << unexpected;
    QTest::newRow("JSON list") << 200 << QByteArray("[]") << unexpected;
    QTest::newRow("other object") << 200 << QByteArray(R"({"status":"proxy error"})") << unexpected;
    QTest::newRow("items not a list") << 200 << QByteArray(R"({"kind":"calendar#events","items":{}})") << unexpected;
    // One byte above the limit, and counted as a transport failure, not as an unexpected reply.
    QTest::newRow("too large") << 200 << QByteArray(GoogleHTTP::maxCalendarReplyBytes + 1, ' ') << QString();
    // Status 0 below: an answer that is streamed instead.
    QTest::newRow("cut off") << 0 << QByteArray("cut") << QString();
}

// Loads one event, makes the next refresh fail in the row's way, then checks both the error and
// that the event from the first refresh is still there.
void TestGoogleCalendar::failuresKeepTheEvents()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, message);
    const auto service = makeService(QStringLiteral("cal"));
    m_calendar = [](const LocalHTTPServer::Request &) {
        return jsonResponse(eventList({eventJSON(QStringLiteral("kept"), QStringLiteral("2026-12-14T01:00:00Z"),
                                                 QStringLiteral("2026-12-14T02:00:00Z"))}));
    };
    QVERIFY(succeeded(refresh(*service, tokyo(2026, 12, 14, 10))));
    QCOMPARE(service->events().size(), 1);

    const QUrl elsewhere = m_server->baseURL().resolved(QUrl(QStringLiteral("/elsewhere")));
    m_calendar = [&](const LocalHTTPServer::Request &request) {
        // Were the redirect followed, this valid empty list would let the refresh succeed and
        // clear the events, so the checks below would fail.
        if (request.target == "/elsewhere")
            return jsonResponse(eventList({}));
        if (status == 0) {
            LocalHTTPServer::Response stream;
            stream.status = 200;
            stream.headers = {{"Content-Type", "application/json"}};
            stream.slices = {{"{\"kind\":\"calendar#events\",\"items\":["}};
            // Promises 100000 bytes, but the connection breaks off after the short opening slice,
            // so the client sees a transfer cut short and not merely incomplete JSON.
            stream.headers.append(qMakePair(QByteArray("Content-Length"), QByteArray("100000")));
            stream.breakOff = true;
            return stream;
        }
        return plainResponse(status, body, elsewhere);
    };
    const std::exception_ptr error = refresh(*service, tokyo(2026, 12, 14, 10));
    QVERIFY(error);
    // Only the common prefix is compared, because the rest differs between an oversized answer and
    // a broken connection.
    if (message.isEmpty()) {
        QVERIFY(messageOf(error).startsWith(QStringLiteral("通信できませんでした: ")));
    } else {
        QCOMPARE(messageOf(error), message);
        // The message alone does not show the type or kind, so the error is thrown again to
        // inspect them. Status 200 means the answer arrived but was not calendar data; another
        // status is an HTTP error.
        try {
            std::rethrow_exception(error);
        } catch (const CalendarAPIError &apiError) {
            QCOMPARE(apiError.kind(),
                     status == 200 ? CalendarAPIError::Kind::UnexpectedReply : CalendarAPIError::Kind::HTTP);
        } catch (...) {
            QFAIL("not an CalendarAPIError");
        }
    }
    QCOMPARE(service->events().size(), 1);
    QCOMPARE(service->events().first().id, QStringLiteral("kept"));
    for (const LocalHTTPServer::Request &request : m_server->requests())
        QVERIFY(request.target != "/elsewhere");
}

// Without a refresh token the sign-in error must reach the caller in its own words, without the
// prefix for transport or API errors, and before anything is sent. The empty request list relies
// on the server being new for each test.
void TestGoogleCalendar::signInErrorsPassThrough()
{
    m_store.remove(QString::fromLatin1(GoogleAuth::refreshTokenAccount));
    const auto service = makeService(QString());
    const std::exception_ptr error = refresh(*service, tokyo(2026, 12, 14, 10));
    QVERIFY(error);
    QCOMPARE(messageOf(error), QStringLiteral("Google 連携が未完了です。"));
    QVERIFY(m_server->requests().isEmpty());
}

// which names the request that receives the endless answer. The limits are written out as text, 8
// MiB for calendar data and 64 KiB for the token, so a changed limit must be changed here too.
void TestGoogleCalendar::endlessAnswersAtFullSpeed_data()
{
    QTest::addColumn<QString>("which");
    QTest::addColumn<QString>("message");
    QTest::newRow("events") << QStringLiteral("events")
                            << QStringLiteral("通信できませんでした: 応答が大きすぎます(上限 8388608 バイト)");
    QTest::newRow("calendar list") << QStringLiteral("calendars")
                                   << QStringLiteral("通信できませんでした: 応答が大きすぎます(上限 8388608 バイト)");
    QTest::newRow("access token") << QStringLiteral("token")
                                  << QStringLiteral("通信できませんでした: 応答が大きすぎます(上限 65536 バイト)");
}

void TestGoogleCalendar::endlessAnswersAtFullSpeed()
{
    // A JSON answer that never ends, from a server on threads of its own: the request fails at
    // its cap, with bounded memory, and closes the connection.
    QFETCH(QString, which);
    QFETCH(QString, message);
    // Spaces are legal between JSON values, so the answer never becomes malformed and only its
    // size can end it. At 64 KiB a block, 128 blocks fill the calendar limit of 8388608 bytes.
    FloodServer flood(FloodServer::endless(R"({"kind":"calendar#events","items":[)", QByteArray(64 * 1024, ' '),
                                           {{"Content-Type", "application/json"}}));
    QVERIFY(flood.start());
    GoogleAuth::Services services;
    services.network = &m_network;
    services.secrets = &m_store;
    services.browser = &m_browser;
    // Only the request under test goes to the flooding server. In the calendar rows the token
    // still comes from the ordinary server, otherwise they would fail at sign-in. The endpoint is
    // fixed when GoogleAuth is built, hence a separate instance.
    services.endpoints.token = which == u"token" ? flood.baseURL().resolved(QUrl(QStringLiteral("/token")))
                                                 : m_server->baseURL().resolved(QUrl(QStringLiteral("/token")));
    GoogleAuth auth(QStringLiteral("client"), QStringLiteral("secret"), services);
    GoogleEndpoints endpoints;
    endpoints.calendarAPI = which == u"token" ? m_server->baseURL() : flood.baseURL();
    GoogleCalendarService service(auth, QStringLiteral("cal"), m_network, endpoints);

    // Created before the task starts, so that memory used while receiving counts towards the
    // growth.
    const MemoryGrowth growth;
    std::exception_ptr error;
    // One of the two probes is null, and the lines below use the other. The token row goes through
    // refresh, which needs an access token before it can ask for events.
    const auto probe = which == u"calendars" ? startTask(service.listCalendars(), m_clock) : nullptr;
    const auto refreshed =
        which == u"calendars" ? nullptr : startTask(service.refresh(tokyo(2026, 12, 14, 10)), m_clock);
    standStillWhileSending(flood);
    QVERIFY(spinUntil([&] { return probe ? probe->done : refreshed->done; }));
    error = probe ? probe->error : refreshed->error;
    QVERIFY(error);
    QCOMPARE(messageOf(error), message);
    QVERIFY2(growth.bytes() < MemoryGrowth::bound, growth.text());
    // The close reaches the server on its own threads, possibly after the task has ended, so it is
    // waited for instead of read once.
    QVERIFY(spinUntil([&] { return flood.clientCloses() == 1; }));
}

// Runs with a core application and no GUI, which still gives the network code its event loop. The
// moc file is included because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestGoogleCalendar)
#include "tst_googlecalendar.moc"
