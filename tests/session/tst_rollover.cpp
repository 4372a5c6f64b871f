// The calendar boundary and the rollover. The refresh and its retry and the monitor's polls are
// the calendar binding's alone (CalendarRig); the cuts, what they save and record, the one
// rollover at a time, the wrap-up after them and the restored session's first boundary (nothing
// saved) are seen over a recording controller (StoreRig, RecordingRig).

#include "audio/audioconcat.h"
#include "calendar/googleauth.h"
#include "calendar/googlecalendarservice.h"
#include "calendarrig.h"
#include "core/base/uuidtext.h"
#include "core/records/sessionpersistence.h"
#include "fulldisk.h"
#include "localhttpserver.h"
#include "recordingrig.h"
#include "storerig.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>
#include <QTimeZone>

#include <cmath>
#include <ctime>

using namespace tovra;
using namespace tovra::test;

namespace {

const QDate kDay(2026, 1, 5);

QDateTime at(int hour, int minute = 0, int second = 0)
{
    return QDateTime(kDay, QTime(hour, minute, second), Qt::UTC);
}

QString audioPathOf(const QUuid &id)
{
    return QDir(SessionPersistence::audioDirectory()).filePath(uuidText(id) + QStringLiteral(".m4a"));
}

struct Ev
{
    QString id;
    QDateTime start;
    QDateTime end;
};

TranscriptUpdate finalized(const QString &text, double start, double end)
{
    return TranscriptUpdate{TranscriptUpdate::Finalized{text, start, end}};
}

// Duration of a recording within what the encoder adds to each piece (a few hundredths of a second).
bool lasts(const QString &path, double seconds)
{
    const double duration = AudioConcat::durationNow(path);
    if (std::abs(duration - seconds) < 0.25)
        return true;
    qWarning("%s lasts %.3f s, not %.3f s", qPrintable(path), duration, seconds);
    return false;
}

} // namespace

// The calendar API and the token endpoint on a local server; the events it lists are the
// test's to set, and it may refuse.
struct FakeCalendar
{
    LocalHTTPServer server;
    QList<Ev> events;
    bool failing = false;
    InMemorySecretStore secrets;
    QNetworkAccessManager network;
    std::unique_ptr<GoogleAuth> auth;
    std::shared_ptr<GoogleCalendarService> service;

    FakeCalendar()
    {
        server.listen();
        server.setHandler([this](const LocalHTTPServer::Request &request) {
            LocalHTTPServer::Response response;
            response.status = 200;
            response.headers = {{"Content-Type", "application/json"}};
            if (request.target == "/token") {
                response.body = R"({"access_token":"ya29.test","expires_in":3600})";
                return response;
            }
            if (failing) {
                response.status = 503;
                response.body = "<html>down</html>";
                return response;
            }
            QJsonArray items;
            for (const Ev &e : events)
                items.append(QJsonObject{
                    {QStringLiteral("id"), e.id},
                    {QStringLiteral("summary"), QStringLiteral("Meeting ") + e.id},
                    {QStringLiteral("start"), QJsonObject{{QStringLiteral("dateTime"), e.start.toString(Qt::ISODate)}}},
                    {QStringLiteral("end"), QJsonObject{{QStringLiteral("dateTime"), e.end.toString(Qt::ISODate)}}}});
            response.body = QJsonDocument(QJsonObject{{QStringLiteral("kind"), QStringLiteral("calendar#events")},
                                                      {QStringLiteral("items"), items}})
                                .toJson(QJsonDocument::Compact);
            return response;
        });
        secrets.set(QStringLiteral("1//refresh"), QString::fromLatin1(GoogleAuth::refreshTokenAccount));
        GoogleAuth::Services services;
        services.network = &network;
        services.secrets = &secrets;
        services.endpoints.token = server.baseURL().resolved(QUrl(QStringLiteral("/token")));
        auth = std::make_unique<GoogleAuth>(QStringLiteral("client"), QStringLiteral("secret"), services);
        GoogleEndpoints endpoints;
        endpoints.calendarAPI = server.baseURL();
        service = std::make_shared<GoogleCalendarService>(*auth, QString(), network, endpoints, QTimeZone::utc());
    }

    qsizetype calendarRequests() const
    {
        qsizetype n = 0;
        for (const LocalHTTPServer::Request &r : server.requests())
            n += r.target != "/token";
        return n;
    }
};

class TestRollover : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void endedEventWaitsForSilence_data();
    void endedEventWaitsForSilence();
    void immediateBoundary_data();
    void immediateBoundary();
    void refreshFailureRetriesAfterAMinute();
    void continuedSessionCut_data();
    void continuedSessionCut();
    void restoredSessionAdopts();
    void noAudioFallsBetweenRecordings();
    void oneRolloverAtATime();
    void automaticWrapUp();
    void monitorLoop();
    void liveViewIsToldOfNewCandidatesOnly();
    void failedSaveKeepsTheSessionLive();
    void manualSave();

private:
    // A running session bound to `bound` (or none) with one line, the clock at `now`, the
    // calendar client in place: the controller's recording, or the session of the binding alone.
    static void running(StoreRig &rig, FakeCalendar &calendar, const QDateTime &now, std::optional<CalEvent> bound)
    {
        rig.settings.setCorrectionEnabled(false);
        rig.clock.advance(std::chrono::milliseconds(rig.clock.now().msecsTo(now)));
        QVERIFY(rig.startRecording());
        rig.store.calendarBinding().setCalendar(calendar.service);
        bindSession(rig.store.live(), rig, bound);
    }
    static void running(CalendarRig &rig, FakeCalendar &calendar, const QDateTime &now, std::optional<CalEvent> bound)
    {
        rig.settings.setCorrectionEnabled(false);
        rig.clock.advance(std::chrono::milliseconds(rig.clock.now().msecsTo(now)));
        rig.running = true;
        rig.binding.setCalendar(calendar.service);
        bindSession(rig.live, rig, bound);
    }
    static void bindSession(LiveSession &live, const SessionGround &rig, std::optional<CalEvent> bound)
    {
        live.setAutoTitle(QStringLiteral("件名"));
        live.setSessionEvent(bound);
        live.setCurrentEvent(bound);
        live.setSegments({rig.line(QStringLiteral("最初の議題は来期の予算です"))});
    }
    static void tick(CalendarBinding &binding, SessionGround &rig, FakeCalendar &calendar)
    {
        auto probe = startTask(binding.tick(*calendar.service), rig.clock);
        QVERIFY(spinUntil([&] { return probe->done; }));
        QVERIFY(!probe->error);
        StoreRig::waitForWrites();
    }
    static void tick(StoreRig &rig, FakeCalendar &calendar) { tick(rig.store.calendarBinding(), rig, calendar); }
    static void tick(CalendarRig &rig, FakeCalendar &calendar) { tick(rig.binding, rig, calendar); }
    static void moveTo(SessionGround &rig, const QDateTime &when)
    {
        rig.clock.advance(std::chrono::milliseconds(rig.clock.now().msecsTo(when)));
        StoreRig::waitForWrites();
    }
    static CalEvent calEvent(const QString &id, const QDateTime &start, const QDateTime &end)
    {
        CalEvent e;
        e.id = id;
        e.title = QStringLiteral("Meeting ") + id;
        e.start = start;
        e.end = end;
        e.calendarId = QStringLiteral("primary");
        return e;
    }
};

void TestRollover::initTestCase()
{
    setEnv("TZ", QStringLiteral("UTC"));
    tzset();
}

void TestRollover::endedEventWaitsForSilence_data()
{
    QTest::addColumn<bool>("silence"); // else: the grace runs out
    QTest::addColumn<bool>("following"); // 11-12 follows; else nothing does
    QTest::newRow("back to back, silence") << true << true;
    QTest::newRow("back to back, grace") << false << true;
    QTest::newRow("nothing follows, grace") << false << false;
}

void TestRollover::endedEventWaitsForSilence()
{
    QFETCH(bool, silence);
    QFETCH(bool, following);
    StoreRig rig;
    FakeCalendar calendar;
    calendar.events = {{QStringLiteral("a"), at(10), at(11)}};
    if (following)
        calendar.events.append({QStringLiteral("b"), at(11), at(12)});
    running(rig, calendar, at(10, 30), calEvent(QStringLiteral("a"), at(10), at(11)));
    tick(rig, calendar);
    QVERIFY(!rig.store.calendarBinding().pendingRollover());
    const QUuid first = rig.store.live().sessionID();

    const QDateTime boundary = following ? at(11, 0, 10) : at(11, 5, 10);
    moveTo(rig, boundary);
    rig.systemLog.take();
    tick(rig, calendar);
    QVERIFY(rig.store.calendarBinding().pendingRollover());
    QCOMPARE(rig.store.live().sessionID(), first);
    QCOMPARE(rig.systemLog.takeDebugMessages(u"予定終了"),
             QStringList{QStringLiteral("予定終了。次の待機で履歴化を予約: Meeting a -> ")
                         + (following ? QStringLiteral("Meeting b") : QStringLiteral("なし"))});
    moveTo(rig, boundary.addSecs(15));
    tick(rig, calendar); // a later poll neither logs nor re-arms
    QVERIFY(rig.systemLog.takeDebugMessages(u"予定終了").isEmpty());

    if (silence) {
        rig.store.recording().setVadState(TranscriptStore::VadState::Waiting);
        rig.silence();
        QVERIFY(rig.store.live().sessionID() != first); // the rollover the silence let go has ended
    } else {
        moveTo(rig, boundary.addSecs(59));
        QCOMPARE(rig.store.live().sessionID(), first);
        moveTo(rig, boundary.addSecs(61));
    }
    StoreRig::waitForWrites();
    QVERIFY(rig.store.live().sessionID() != first);
    QVERIFY(!rig.store.calendarBinding().pendingRollover());
    const std::optional<TranscriptSession> saved = SessionPersistence::load(first);
    QVERIFY(saved);
    QCOMPARE(saved->eventTitle, std::optional<QString>(QStringLiteral("Meeting a")));
    QCOMPARE(rig.store.live().sessionEvent().has_value(), following);
    if (following)
        QCOMPARE(rig.store.live().sessionEvent()->id, QStringLiteral("b"));
    QCOMPARE(rig.eventsNamed(QStringLiteral("session_saved")).value(0).param(QStringLiteral("trigger")),
             QStringLiteral("calendar"));
}

void TestRollover::immediateBoundary_data()
{
    QTest::addColumn<bool>("overlap"); // b starts 10:50 while a runs; else back to back
    QTest::addColumn<bool>("vox");
    QTest::addColumn<bool>("bound"); // the session is bound to a
    QTest::newRow("overlap") << true << true << true;
    QTest::newRow("silence pause off") << false << false << true;
    QTest::newRow("unbound session") << false << true << false;
}

void TestRollover::immediateBoundary()
{
    QFETCH(bool, overlap);
    QFETCH(bool, vox);
    QFETCH(bool, bound);
    StoreRig rig;
    FakeCalendar calendar;
    rig.settings.setVadAutoPause(vox);
    const QDateTime bStart = overlap ? at(10, 50) : at(11);
    calendar.events = {{QStringLiteral("a"), at(10), at(11)}, {QStringLiteral("b"), bStart, at(12)}};
    std::optional<CalEvent> a;
    if (bound)
        a = calEvent(QStringLiteral("a"), at(10), at(11));
    running(rig, calendar, bound ? bStart.addSecs(10) : at(11, 0, 10), a);
    const QUuid first = rig.store.live().sessionID();
    rig.systemLog.take();
    tick(rig, calendar);

    QVERIFY(rig.store.live().sessionID() != first);
    QVERIFY(!rig.store.calendarBinding().pendingRollover());
    QCOMPARE(rig.store.live().sessionEvent().value_or(CalEvent()).id, QStringLiteral("b"));
    QCOMPARE(rig.systemLog.takeDebugMessages(u"calendar boundary"),
             QStringList{QStringLiteral("calendar boundary(即): ")
                         + (bound ? QStringLiteral("Meeting a") : QStringLiteral("なし"))
                         + QStringLiteral(" -> Meeting b")});
    QVERIFY(SessionPersistence::load(first));
}

void TestRollover::refreshFailureRetriesAfterAMinute()
{
    CalendarRig rig;
    FakeCalendar calendar;
    calendar.events = {{QStringLiteral("a"), at(9, 2), at(10)}};
    running(rig, calendar, at(9), std::nullopt);
    tick(rig, calendar);
    QVERIFY2(rig.binding.eventCandidates().size() == 1, qPrintable(rig.logs.join(u'|')));
    const QList<CalEvent> before = rig.binding.eventCandidates();

    calendar.failing = true;
    moveTo(rig, at(9, 5, 1));
    tick(rig, calendar);
    QVERIFY2(rig.logs.value(rig.logs.size() - 1).startsWith(QStringLiteral("カレンダー取得エラー(後で再試行): ")),
             qPrintable(rig.logs.join(u'|')));
    QCOMPARE(rig.binding.lastEventRefresh(), std::optional<QDateTime>(at(9, 1, 1)));
    QCOMPARE(rig.binding.eventCandidates(), before);
    const qsizetype asked = calendar.calendarRequests();

    moveTo(rig, at(9, 5, 46));
    tick(rig, calendar);
    QCOMPARE(calendar.calendarRequests(), asked); // no fetch before about a minute has passed
    moveTo(rig, at(9, 6, 1));
    tick(rig, calendar);
    QCOMPARE(calendar.calendarRequests(), asked); // 300 s old: not older than the refresh age
    // Half a second later the last refresh is older than that: a poll then fetches, rather than
    // the one 15 s after it.
    moveTo(rig, at(9, 6, 1).addMSecs(500));
    tick(rig, calendar);
    QCOMPARE(calendar.calendarRequests(), asked + 1);
}

void TestRollover::continuedSessionCut_data()
{
    QTest::addColumn<QString>("cut");
    QTest::newRow("calendar boundary") << QStringLiteral("calendar");
    QTest::newRow("idle close") << QStringLiteral("idle");
    QTest::newRow("manual save") << QStringLiteral("manual");
    QTest::newRow("clear") << QStringLiteral("clear");
}

void TestRollover::continuedSessionCut()
{
    // A session recorded, stopped and continued: the continuation goes into a part file. The
    // recording is then cut; the part belongs to the session it was recorded for.
    QFETCH(QString, cut);
    RecordingRig rig;
    FakeCalendar calendar;
    rig.settings.setCorrectionEnabled(false);
    rig.settings.setVadAutoPause(false);
    rig.settings.setWebSuggestEnabled(false);
    QVERIFY(rig.run(rig.store.start()));
    rig.play(3.0);
    rig.engine().say(finalized(QStringLiteral("first run"), 0.5, 1.5));
    QVERIFY(rig.run(rig.store.stop()));
    const QUuid first = rig.store.live().sessionID();
    const double before = AudioConcat::durationNow(audioPathOf(first));
    QVERIFY(lasts(audioPathOf(first), 3.0));

    QVERIFY(rig.run(rig.store.start()));
    QCOMPARE(rig.store.live().sessionID(), first);
    // The continuation records into a part file beside the session's.
    const QStringList parts = FakeAudioPath::partFiles(audioPathOf(first));
    QVERIFY(!parts.isEmpty());
    const std::optional<QString> part = parts.last();
    rig.play(2.0);
    rig.engine().say(finalized(QStringLiteral("second run"), 0.5, 1.5));
    rig.clock.settle();
    QCOMPARE(rig.store.live().segments().size(), 2);
    QVERIFY(std::abs(*rig.store.live().segments().last().audioStart - (before + 0.5)) < 1e-6);

    if (cut == u"calendar") {
        // An event began: the unbound session goes to history at once.
        const QDateTime now = rig.clock.now();
        calendar.events = {{QStringLiteral("b"), now.addSecs(-60), now.addSecs(3600)}};
        rig.store.calendarBinding().setCalendar(calendar.service);
        QVERIFY(rig.run(rig.store.calendarBinding().tick(*calendar.service)));
    } else if (cut == u"idle") {
        rig.store.recording().setVadState(TranscriptStore::VadState::Waiting);
        rig.script->answer(QStringLiteral("{\"hasContent\": true, \"title\": \"予算\"}"));
        QVERIFY(rig.run(rig.store.calendarBinding().idleFinalize()));
    } else if (cut == u"manual") {
        QVERIFY(rig.run(rig.store.saveCurrentAsHistory()));
    } else {
        rig.store.clearCurrent();
    }
    const QUuid next = rig.store.live().sessionID();
    QVERIFY(next != first);
    // The next session has no continuation of its own: it records into its own file, and its
    // lines are placed without the cut session's offset (below).
    QVERIFY(FakeAudioPath::partFiles(audioPathOf(next)).isEmpty());

    // The next session records from the start of its own file.
    rig.play(1.0);
    rig.engine().say(finalized(QStringLiteral("next session"), 2.2, 2.8)); // engine time 3 s
    rig.clock.settle();
    QCOMPARE(rig.store.live().segments().size(), 1);
    // 0.2 s into its own file: no offset of the cut session's continuation.
    QVERIFY2(std::abs(*rig.store.live().segments().first().audioStart - 0.2) < 1e-6,
             qPrintable(QString::number(*rig.store.live().segments().first().audioStart)));
    QVERIFY(rig.run(rig.store.stop()));
    StoreRig::waitForWrites();
    // The join of the cut session runs apart from the cut.
    QVERIFY(spinUntil([&] {
        rig.clock.settle();
        return !QFileInfo::exists(*part);
    }));

    const std::optional<TranscriptSession> saved = SessionPersistence::load(first);
    QVERIFY(saved);
    if (cut == u"clear") {
        // The discarded continuation is gone; the session saved before keeps its recording.
        QVERIFY(lasts(audioPathOf(first), 3.0));
        QCOMPARE(saved->segments.size(), 1);
    } else {
        // The cut session's recording holds its continuation, and its lines point into it.
        QVERIFY(lasts(audioPathOf(first), 5.0));
        QCOMPARE(saved->segments.size(), 2);
        const double last = *saved->segments.last().audioStart;
        QVERIFY(std::abs(last - (before + 0.5)) < 1e-6);
        QVERIFY(last < AudioConcat::durationNow(audioPathOf(first)));
    }
    QVERIFY(lasts(audioPathOf(next), 1.0));
    const std::optional<TranscriptSession> nextSaved = SessionPersistence::load(next);
    QVERIFY(nextSaved);
    QCOMPARE(nextSaved->segments.size(), 1);
    QVERIFY(std::abs(*nextSaved->segments.first().audioStart - 0.2) < 1e-6);
    QStringList files{uuidText(first) + QStringLiteral(".m4a"), uuidText(next) + QStringLiteral(".m4a")};
    files.sort();
    QCOMPARE(QDir(SessionPersistence::audioDirectory()).entryList(QDir::Files, QDir::Name), files);
}

void TestRollover::restoredSessionAdopts()
{
    StoreRig rig;
    FakeCalendar calendar;
    calendar.events = {{QStringLiteral("a"), at(10), at(11)}};
    // The binding a restore rebuilds carries the session's own id.
    running(rig, calendar, at(10, 20), calEvent(uuidText(QUuid::createUuid()), at(10), at(11)));
    rig.store.calendarBinding().setSuppressBoundaryRolloverOnce(true);
    const QUuid session = rig.store.live().sessionID();
    rig.systemLog.take();
    tick(rig, calendar);

    QCOMPARE(rig.store.live().sessionID(), session);
    QVERIFY(rig.eventsNamed(QStringLiteral("session_saved")).isEmpty());
    QCOMPARE(rig.store.live().sessionEvent().value_or(CalEvent()).id, QStringLiteral("a"));
    QVERIFY(!rig.store.calendarBinding().suppressBoundaryRolloverOnce());
    QCOMPARE(rig.systemLog.takeDebugMessages(u"復元"),
             QStringList{QStringLiteral("復元セッション: 初回境界は履歴化せず予定を引き継ぎ(Meeting a)")});
}

void TestRollover::noAudioFallsBetweenRecordings()
{
    StoreRig rig;
    FakeCalendar calendar;
    running(rig, calendar, at(10), std::nullopt);
    rig.settings.setCorrectionEnabled(true);
    const QUuid first = rig.store.live().sessionID();
    rig.play(5.0); // 5 s before the cut
    // The closing correction takes 40 s.
    rig.script->answer(QStringLiteral("[1] 最初の議題は来期の予算です。"), 40);

    auto probe = startTask(rig.store.rollover(std::nullopt, QStringLiteral("manual")), rig.clock);
    rig.clock.settle();
    const QUuid next = rig.store.live().sessionID();
    QVERIFY(next != first);
    QVERIFY(!probe->done); // the correction is still out
    rig.play(3.0); // 3 s while it is out
    rig.clock.advanceSeconds(41);
    QVERIFY(spinUntil([&] { return probe->done; }));
    StoreRig::waitForWrites();
    QVERIFY(rig.run(rig.store.stop()));

    const double before = AudioConcat::durationNow(audioPathOf(first));
    const double after = AudioConcat::durationNow(audioPathOf(next));
    QVERIFY2(std::abs(before - 5.0) < 0.15, qPrintable(QString::number(before)));
    QVERIFY2(std::abs(after - 3.0) < 0.15, qPrintable(QString::number(after)));
    const std::optional<TranscriptSession> saved = SessionPersistence::load(first);
    QVERIFY(saved);
    QCOMPARE(saved->audioFileName, std::optional<QString>(uuidText(first) + QStringLiteral(".m4a")));
    QVERIFY(saved->segments.value(0).corrected);
    QCOMPARE(saved->segments.value(0).text, QStringLiteral("最初の議題は来期の予算です。"));
}

void TestRollover::oneRolloverAtATime()
{
    StoreRig rig;
    FakeCalendar calendar;
    running(rig, calendar, at(10), std::nullopt);
    rig.store.live().setAutoTitle(std::nullopt);
    rig.script->answer(QStringLiteral("{\"hasContent\": true, \"title\": \"議題\"}"), 10);
    auto one = startTask(rig.store.rollover(std::nullopt, QStringLiteral("idle")), rig.clock);
    rig.clock.settle();
    QVERIFY(!one->done); // under way: its title is being asked for
    auto two = startTask(rig.store.rollover(std::nullopt, QStringLiteral("manual")), rig.clock);
    rig.clock.settle();
    QVERIFY(two->done);
    rig.clock.advanceSeconds(11);
    QVERIFY(spinUntil([&] { return one->done; }));
    StoreRig::waitForWrites();
    const auto saved = rig.eventsNamed(QStringLiteral("session_saved"));
    QCOMPARE(saved.size(), 1);
    QCOMPARE(saved[0].param(QStringLiteral("trigger")), QStringLiteral("idle"));
    // It has ended: the next rollover goes ahead.
    rig.store.live().setSegments({rig.line(QStringLiteral("次の議題"))});
    rig.store.live().setAutoTitle(QStringLiteral("件名"));
    QVERIFY(rig.run(rig.store.rollover(std::nullopt, QStringLiteral("manual"))));
    QCOMPARE(rig.eventsNamed(QStringLiteral("session_saved")).size(), 2);
}

void TestRollover::automaticWrapUp()
{
    StoreRig rig;
    FakeCalendar calendar;
    calendar.events = {{QStringLiteral("a"), at(10), at(11)},
                       {QStringLiteral("b"), at(15), at(16)},
                       {QStringLiteral("allday"), at(0), at(0).addDays(1)}};
    running(rig, calendar, at(9, 59), std::nullopt);
    tick(rig, calendar); // the client's events
    // A meeting of the day, enough to be wrapped up.
    TranscriptSession meeting;
    meeting.id = QUuid::createUuid();
    meeting.title = QStringLiteral("朝会");
    meeting.startedAt = at(10);
    meeting.endedAt = at(11);
    meeting.engine = QStringLiteral("SpeechAnalyzer");
    for (int i = 0; i < 10; ++i)
        meeting.segments.append(rig.line(QStringLiteral("行 %1").arg(i)));
    meeting.summary = QStringLiteral("朝会の要約");
    QVERIFY(SessionPersistence::save(meeting));

    const auto rolloverAt = [&](const QDateTime &when, std::optional<CalEvent> current) {
        moveTo(rig, when);
        rig.store.live().setCurrentEvent(current);
        rig.store.live().setSegments({rig.line(QStringLiteral("発言"))});
        auto probe = startTask(rig.store.rollover(current, QStringLiteral("manual")), rig.clock);
        QVERIFY(spinUntil([&] { return probe->done && !rig.history.isWrappingUp(); }));
        StoreRig::waitForWrites();
    };
    rolloverAt(at(11, 5), std::nullopt); // the day's last event is still to come
    rolloverAt(at(16, 2), calEvent(QStringLiteral("b"), at(15), at(16))); // still current
    QVERIFY(rig.eventsNamed(QStringLiteral("daily_wrapup")).isEmpty());
    QVERIFY(rig.history.autoWrappedDays().isEmpty());

    for (int i = 0; i < 8; ++i) // the summaries of the saved sessions ask the model too
        rig.script->answer(QStringLiteral("## 今日のまとめ"));
    rolloverAt(at(16, 5), std::nullopt);
    QVERIFY(spinUntil([&] { return !rig.eventsNamed(QStringLiteral("daily_wrapup")).isEmpty(); }));
    rolloverAt(at(17), std::nullopt);

    const auto sent = rig.eventsNamed(QStringLiteral("daily_wrapup"));
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent[0].params.size(), std::size_t(1));
    QCOMPARE(sent[0].param(QStringLiteral("auto")), QStringLiteral("true"));
    int wrapUps = 0;
    for (const TranscriptSession &s : SessionPersistence::loadAll())
        wrapUps += s.isWrapUp.value_or(false);
    QCOMPARE(wrapUps, 1);
    QCOMPARE(rig.history.autoWrappedDays().size(), 1);
}

// The controller's state for the live view passes on the candidates a poll finds, and a poll
// that finds the same ones says nothing.
void TestRollover::liveViewIsToldOfNewCandidatesOnly()
{
    StoreRig rig;
    FakeCalendar calendar;
    calendar.events = {{QStringLiteral("a"), at(10), at(11)}, {QStringLiteral("b"), at(10, 30), at(11, 30)}};
    running(rig, calendar, at(10, 40), calEvent(QStringLiteral("b"), at(10, 30), at(11, 30)));
    const LiveServiceState &shown = rig.store.serviceState();
    QSignalSpy changes(&shown, &LiveServiceState::changed);
    tick(rig, calendar);
    QCOMPARE(changes.size(), 1);
    QCOMPARE(changes.at(0).at(0).value<LiveServiceState::Field>(), LiveServiceState::Field::EventCandidates);
    QCOMPARE(shown.eventCandidates(), rig.store.calendarBinding().eventCandidates());
    QCOMPARE(shown.eventCandidates().size(), 2);
    moveTo(rig, at(10, 41));
    tick(rig, calendar);
    QCOMPARE(changes.size(), 1);
    QCOMPARE(shown.eventCandidates().size(), 2);
}

void TestRollover::monitorLoop()
{
    CalendarRig rig;
    FakeCalendar calendar;
    calendar.events = {{QStringLiteral("a"), at(10), at(11)}};
    running(rig, calendar, at(10, 10), std::nullopt);
    rig.binding.setCalendar(nullptr);
    rig.binding.startMonitor(calendar.service);
    rig.clock.settle();
    // The first poll at once: it fetches and binds the running session to the event.
    QVERIFY(spinUntil([&] { return rig.live.sessionEvent().has_value(); }));
    QCOMPARE(calendar.calendarRequests(), 1);
    QCOMPARE(rig.live.currentEvent().value_or(CalEvent()).id, QStringLiteral("a"));
    StoreRig::waitForWrites();
    // Polls every 15 s; a fetch only when the last one is over 300 s old.
    for (int i = 0; i < 21; ++i) {
        rig.clock.advanceSeconds(15);
        QVERIFY(spinUntil([&] { return rig.binding.lastEventRefresh().has_value(); }));
    }
    QVERIFY(spinUntil([&] { return calendar.calendarRequests() == 2; }));
    rig.binding.stopMonitor();
    QVERIFY(!rig.binding.calendar());
    rig.clock.advanceSeconds(600);
    QTest::qWait(50);
    QCOMPARE(calendar.calendarRequests(), 2);
}

void TestRollover::failedSaveKeepsTheSessionLive()
{
    StoreRig rig;
    FakeCalendar calendar;
    running(rig, calendar, at(10), std::nullopt);
    const QUuid session = rig.store.live().sessionID();
    {
        TOVRA_PREPARE_FULL_DISK(disk, FullDisk::Kind::FileSizeLimit, SessionPersistence::directory());
        QVERIFY(disk->fill(20));
        auto probe = startTask(rig.store.rollover(std::nullopt, QStringLiteral("calendar")), rig.clock);
        rig.clock.settle();
        QVERIFY(spinUntil([&] { return probe->done; }));
        StoreRig::waitForWrites();
    }
    QCOMPARE(rig.store.live().sessionID(), session);
    QCOMPARE(rig.store.live().segments().size(), 1);
    QVERIFY(!SessionPersistence::load(session));
    QVERIFY(rig.eventsNamed(QStringLiteral("session_saved")).isEmpty());
    // The recording goes on in the session's own file, and the rollover is over: the next one
    // saves the session.
    rig.play(2.0);
    QVERIFY(rig.run(rig.store.rollover(std::nullopt, QStringLiteral("calendar"))));
    QVERIFY(SessionPersistence::load(session));
    QVERIFY(std::abs(AudioConcat::durationNow(audioPathOf(session)) - 2.0) < 0.15);
}

void TestRollover::manualSave()
{
    StoreRig rig;
    const CalEvent current = calEvent(QStringLiteral("b"), at(10), at(11));
    rig.settings.setCorrectionEnabled(false);
    moveTo(rig, at(10, 30));
    bindSession(rig.store.live(), rig, std::nullopt);
    rig.store.live().setCurrentEvent(current);
    const QUuid first = rig.store.live().sessionID();

    // Stopped: nothing is saved.
    auto idle = startTask(rig.store.saveCurrentAsHistory(), rig.clock);
    QVERIFY(spinUntil([&] { return idle->done; }));
    StoreRig::waitForWrites();
    QCOMPARE(rig.store.live().sessionID(), first);
    QVERIFY(!SessionPersistence::load(first));

    // Recording: the session goes to history and the next one is bound to the current event.
    QVERIFY(rig.startRecording()); // the session continued
    QCOMPARE(rig.store.live().sessionID(), first);
    auto probe = startTask(rig.store.saveCurrentAsHistory(), rig.clock);
    rig.clock.settle();
    QVERIFY(spinUntil([&] { return probe->done; }));
    StoreRig::waitForWrites();
    QVERIFY(SessionPersistence::load(first));
    QVERIFY(rig.store.live().sessionID() != first);
    QCOMPARE(rig.store.live().sessionEvent().value_or(CalEvent()).id, QStringLiteral("b"));
    const auto saved = rig.eventsNamed(QStringLiteral("session_saved"));
    QCOMPARE(saved.size(), 1);
    QCOMPARE(saved[0].param(QStringLiteral("trigger")), QStringLiteral("manual"));
}

QTEST_GUILESS_MAIN(TestRollover)
#include "tst_rollover.moc"
