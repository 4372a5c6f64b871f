/*
 * Checks how the history store makes, replaces and backfills the daily wrap-up, a session without
 * lines that sums up the meetings of one local day. The tests save sessions to disk, queue the
 * model's answers in the rig's script, run the store's task to its end and then read back the
 * disk, the logs, the status and the events sent. Days are local days in a zone fixed before the
 * first test, so the sessions near midnight show whether a day is cut at the right hour.
 */
#include "core/base/uuidtext.h"
#include "core/records/sessionpersistence.h"
#include "core/settings/applanguage.h"
#include "core/text/dateformatters.h"
#include "fulldisk.h"
#include "sessionrows.h"
#include "storerig.h"

#include <QTest>

#include <ctime>

using namespace tovra;
using namespace tovra::test;

namespace {

// Without a zone argument QDateTime uses the local one, so the result depends on the TZ that
// initTestCase sets.
QDateTime local(const QDate &day, int hour, int minute = 0, int second = 0)
{
    return QDateTime(day, QTime(hour, minute, second));
}

// A saved meeting with enough lines to be summarized and a stored summary (no model call).
TranscriptSession meetingOn(const QDateTime &start, const QString &title)
{
    TranscriptSession s;
    s.id = QUuid::createUuid();
    s.title = title;
    s.startedAt = start.toUTC();
    s.endedAt = start.addSecs(1800).toUTC();
    s.engine = QStringLiteral("SpeechAnalyzer");
    for (int i = 0; i < 10; ++i)
        s.segments.append(TranscriptSegment::make(QStringLiteral("行 %1").arg(i), s.engine, i, i + 1, s.startedAt, i));
    // The title is part of the summary so that a test can search the model's prompt for it: "朝会"
    // gives "朝会の要約".
    s.summary = title + QStringLiteral("の要約");
    return s;
}

// A wrap-up starts and ends in the last second of its local day, which sorts it after that day's
// meetings. In Tokyo, nine hours ahead, 23:59:59 is stored as 14:59:59 UTC of the same date.
TranscriptSession wrapUpOn(const QDate &day, std::optional<QString> notes)
{
    TranscriptSession s;
    s.id = QUuid::createUuid();
    s.title = QStringLiteral("まとめ");
    s.startedAt = local(day, 23, 59, 59).toUTC();
    s.endedAt = s.startedAt;
    s.engine = QStringLiteral("wrapup");
    s.summary = std::move(notes);
    s.isWrapUp = true;
    return s;
}

// Reads the saved files, not the history store, so it shows what was really written. A session
// whose wrap-up mark is absent counts as an ordinary one, and the day is compared in local time.
QList<TranscriptSession> wrapUpsOf(const QDate &day)
{
    QList<TranscriptSession> found;
    for (const TranscriptSession &s : SessionPersistence::loadAll())
        if (s.isWrapUp.value_or(false) && s.startedAt.toLocalTime().date() == day)
            found.append(s);
    return found;
}

} // namespace

class TestWrapUp : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void priorSelection();
    void storesTheDaysWrapUp_data();
    void storesTheDaysWrapUp();
    void newSummariesReachTheHistory();
    void failedRegenerationKeepsTheOld_data();
    void failedRegenerationKeepsTheOld();
    void dayWithOnlyAWrapUp();
    void backfill_data();
    void backfill();

private:
    static void run(StoreRig &rig, Task<void> task)
    {
        auto probe = startTask(std::move(task), rig.clock);
        // QVERIFY returns from the function it stands in. Inside this lambda a timeout ends only
        // the lambda, so the writes are still waited for before the test goes on.
        [&] { QVERIFY(spinUntil([&] { return probe->done; }, 20000)); }();
        StoreRig::waitForWrites();
    }
    // A fixed date, so the results don't depend on the day the tests are run.
    const QDate m_day{2026, 3, 10};
};

void TestWrapUp::initTestCase()
{
    // A zone with a day that is not UTC's, so that local days are really local.
    setEnv("TZ", QStringLiteral("Asia/Tokyo"));
    // Makes the C library take up the changed TZ. Qt Test calls initTestCase before the other
    // tests, so their local times are already in this zone.
    tzset();
}

// The sessions are given out of order, so the order of the result has to come from priorWrapUps
// itself.
void TestWrapUp::priorSelection()
{
    const QDateTime forDay = local(m_day, 12);
    QList<TranscriptSession> sessions;
    // Has a summary and lies on an earlier day, but is no wrap-up and must not be chosen.
    sessions.append(meetingOn(local(m_day.addDays(-1), 10), QStringLiteral("会議")));
    sessions.append(wrapUpOn(m_day.addDays(-4), QStringLiteral("w4")));
    sessions.append(wrapUpOn(m_day.addDays(-1), QStringLiteral(""))); // the newest, without notes
    sessions.append(wrapUpOn(m_day.addDays(-3), QStringLiteral("w3")));
    sessions.append(wrapUpOn(m_day.addDays(-2), QStringLiteral("w2")));
    sessions.append(wrapUpOn(m_day, QStringLiteral("today"))); // not earlier than the given date

    // Two remain, the newest first: w2 and then w3. The meeting, the wrap-up without notes, the
    // one of the given date and w4 are all left out.
    const QList<DailyWrapUpService::PriorWrapUp> prior = HistoryStore::priorWrapUps(rowsOf(sessions), forDay);
    QCOMPARE(prior.size(), 2);
    QCOMPARE(prior[0].body, QStringLiteral("w2"));
    QCOMPARE(prior[0].day, local(m_day.addDays(-2), 23, 59, 59));
    QCOMPARE(prior[1].body, QStringLiteral("w3"));
}

void TestWrapUp::storesTheDaysWrapUp_data()
{
    QTest::addColumn<bool>("english");
    QTest::newRow("Japanese") << false;
    QTest::newRow("English") << true;
}

// Replaces an existing wrap-up of a day with two meetings, once for each language, which shows in
// the title's ending.
void TestWrapUp::storesTheDaysWrapUp()
{
    QFETCH(bool, english);
    StoreRig rig;
    rig.defaults->setStringList(AppLanguage::languagesKey, {english ? QStringLiteral("en") : QStringLiteral("ja")});
    QVERIFY(SessionPersistence::save(meetingOn(local(m_day, 10), QStringLiteral("朝会"))));
    QVERIFY(SessionPersistence::save(meetingOn(local(m_day, 15), QStringLiteral("レビュー"))));
    // Half past midnight in Tokyo on the 11th is 15:30 UTC on the 10th. Days cut in UTC would
    // wrongly take this meeting into the wrap-up of the 10th.
    QVERIFY(SessionPersistence::save(meetingOn(local(m_day.addDays(1), 0, 30), QStringLiteral("翌日"))));
    const TranscriptSession old = wrapUpOn(m_day, QStringLiteral("古いまとめ"));
    QVERIFY(SessionPersistence::save(old));
    rig.script->answer(QStringLiteral("## 今日のまとめ\n- 決定事項"));
    QStringList statuses;
    connect(&rig.store, &TranscriptStore::changed, this, [&](TranscriptStore::Field f) {
        if (f == TranscriptStore::Field::StatusMessage)
            statuses.append(rig.store.statusMessage());
    });
    const QString statusBefore = rig.store.statusMessage();
    const int revision = rig.history.revision();

    run(rig, rig.history.generateWrapUp(local(m_day, 18)));

    const QList<TranscriptSession> wrapUps = wrapUpsOf(m_day);
    // One wrap-up with another id means that the new one was stored and the old one removed.
    QCOMPARE(wrapUps.size(), 1);
    const TranscriptSession &made = wrapUps[0];
    QVERIFY(made.id != old.id);
    QCOMPARE(made.summary, std::optional<QString>(QStringLiteral("## 今日のまとめ\n- 決定事項")));
    QCOMPARE(made.startedAt.toLocalTime(), local(m_day, 23, 59, 59));
    QCOMPARE(made.endedAt, std::optional<QDateTime>(made.startedAt));
    QCOMPARE(made.engine, QStringLiteral("wrapup"));
    QVERIFY(made.segments.isEmpty() && made.chat.isEmpty());
    QVERIFY(!made.audioFileName && !made.suggestions && !made.eventId);
    const QString date = DateFormatters::dayWithWeekday().format(local(m_day, 18));
    QCOMPARE(made.title, date + (english ? QStringLiteral(" Wrap-up") : QStringLiteral(" のまとめ")));
    // Newest first, the wrap-up heads its day.
    const QList<TranscriptSession> all = SessionPersistence::loadAll();
    // Entry 0 is the next day's meeting at 0:30. The wrap-up at 23:59:59 follows, ahead of the
    // meetings at 15:00 and 10:00.
    QCOMPARE(all[1].id, made.id);
    // Storing the new wrap-up and removing the old one together raise the revision by just one.
    QCOMPARE(rig.history.revision(), revision + 1);
    const auto sent = rig.eventsNamed(QStringLiteral("daily_wrapup"));
    QCOMPARE(sent.size(), 1);
    // The two meetings of the day; neither the next day's meeting nor the old wrap-up is counted.
    QCOMPARE(sent[0].param(QStringLiteral("sessions")), QStringLiteral("2"));
    QCOMPARE(sent[0].param(QStringLiteral("auto")), QStringLiteral("false"));
    // Both meetings already have summaries, so the only call is the one for the wrap-up itself.
    QCOMPARE(rig.script->calls.size(), 1);
    QVERIFY(rig.script->calls[0].user.contains(QStringLiteral("朝会の要約")));
    QVERIFY(!rig.script->calls[0].user.contains(QStringLiteral("翌日")));
    QCOMPARE(statuses.value(0), QStringLiteral("まとめを作成中…"));
    // The progress text is temporary: the status shown before the run is put back at its end.
    QCOMPARE(rig.store.statusMessage(), statusBefore);
    QVERIFY(!rig.history.isWrappingUp());
    QCOMPARE(rig.history.wrappingUpDayKey(), std::nullopt);
}

void TestWrapUp::newSummariesReachTheHistory()
{
    // A session of the day without a summary gets one first; the history holds it as written and
    // says so, as for any other change of a saved session.
    StoreRig rig;
    TranscriptSession meeting = meetingOn(local(m_day, 10), QStringLiteral("朝会"));
    meeting.summary.reset();
    QVERIFY(SessionPersistence::save(meeting));
    // Loads the meeting into the history while it has no summary yet, so that the later check
    // shows the held copy being updated.
    run(rig, rig.history.reload());
    QVERIFY(rig.history.session(meeting.id) && !rig.history.session(meeting.id)->summary);
    // The answers are used in the order they are queued: first the meeting's summary, then the
    // wrap-up built on it.
    rig.script->answer(QStringLiteral("- 朝会の新しい要約"));
    rig.script->answer(QStringLiteral("## 今日のまとめ\n- 決定事項"));
    QList<QUuid> changed;
    connect(&rig.history, &HistoryStore::sessionChanged, this, [&](const QUuid &id) { changed.append(id); });

    run(rig, rig.history.generateWrapUp(local(m_day, 18)));

    QCOMPARE(SessionPersistence::load(meeting.id)->summary,
             std::optional<QString>(QStringLiteral("- 朝会の新しい要約")));
    QVERIFY(changed.contains(meeting.id));
    // The summary was checked on disk above; this is the copy the history holds, which must agree
    // with it.
    QCOMPARE(rig.history.session(meeting.id)->summary, std::optional<QString>(QStringLiteral("- 朝会の新しい要約")));
    QCOMPARE(wrapUpsOf(m_day).size(), 1);
}

void TestWrapUp::failedRegenerationKeepsTheOld_data()
{
    QTest::addColumn<bool>("writeFails");
    QTest::newRow("empty notes") << false;
    QTest::newRow("the new one cannot be written") << true;
}

// Whether the model gives nothing usable or the file can't be written, the old wrap-up stays as it
// was, the revision does not move and no event is sent.
void TestWrapUp::failedRegenerationKeepsTheOld()
{
    QFETCH(bool, writeFails);
    StoreRig rig;
    QVERIFY(SessionPersistence::save(meetingOn(local(m_day, 10), QStringLiteral("朝会"))));
    const TranscriptSession old = wrapUpOn(m_day, QStringLiteral("古いまとめ"));
    QVERIFY(SessionPersistence::save(old));
    // Spaces and a line break alone count as empty notes.
    rig.script->answer(writeFails ? QStringLiteral("## 新しいまとめ") : QStringLiteral("  \n"));
    const int revision = rig.history.revision();
    std::optional<QString> keyDuring;
    // The day key is set only while the wrap-up is being made, so it has to be caught on the way.
    // The notice that it was cleared is passed over, as it would erase the value caught.
    connect(&rig.history, &HistoryStore::changed, this, [&](HistoryStore::Field f) {
        if (f == HistoryStore::Field::WrappingUpDayKey && rig.history.wrappingUpDayKey())
            keyDuring = rig.history.wrappingUpDayKey();
    });

    if (writeFails) {
        TOVRA_PREPARE_FULL_DISK(disk, FullDisk::Kind::FileSizeLimit, SessionPersistence::directory());
        QVERIFY(disk->fill(20));
        // Run inside this block because the disk object, which makes the write fail, exists only
        // here.
        run(rig, rig.history.generateWrapUp(local(m_day, 18)));
    } else {
        run(rig, rig.history.generateWrapUp(local(m_day, 18)));
    }

    const QList<TranscriptSession> wrapUps = wrapUpsOf(m_day);
    QCOMPARE(wrapUps.size(), 1);
    QCOMPARE(wrapUps[0].id, old.id);
    QCOMPARE(wrapUps[0].summary, old.summary);
    QCOMPARE(rig.store.logs().last(), QStringLiteral("まとめの生成に失敗しました"));
    QCOMPARE(rig.history.revision(), revision);
    QVERIFY(rig.eventsNamed(QStringLiteral("daily_wrapup")).isEmpty());
    // The key is the start of the local day, not the 18:00 that was passed in.
    QCOMPARE(keyDuring, std::optional<QString>(DateFormatters::iso8601().format(m_day.startOfDay())));
    QVERIFY(!rig.history.isWrappingUp());
}

void TestWrapUp::dayWithOnlyAWrapUp()
{
    StoreRig rig;
    const TranscriptSession old = wrapUpOn(m_day, QStringLiteral("古いまとめ"));
    QVERIFY(SessionPersistence::save(old));
    const QString statusBefore = rig.store.statusMessage();

    // A wrap-up is not material for another one: with no meeting on the day the run ends with a
    // log entry, before any model call, and the old one stays.
    run(rig, rig.history.generateWrapUp(local(m_day, 18)));

    QCOMPARE(rig.store.logs().last(), QStringLiteral("まとめ対象のセッションがありません"));
    QCOMPARE(wrapUpsOf(m_day).size(), 1);
    QVERIFY(rig.script->calls.isEmpty());
    QCOMPARE(rig.store.statusMessage(), statusBefore);
    QVERIFY(!rig.history.isWrappingUp());
}

void TestWrapUp::backfill_data()
{
    QTest::addColumn<QList<int>>("sessionDays"); // days before today
    QTest::addColumn<QList<int>>("wrapUpDays");
    // Also counted in days before today: 1 means that yesterday's wrap-up is made.
    QTest::addColumn<int>("filled"); // 0: none
    QTest::newRow("yesterday lacks one") << QList<int>{1, 2} << QList<int>{2} << 1;
    // Days 1 and 2 already have theirs, so the search goes on to day 3. The next row shows that
    // day 4 is out of reach.
    QTest::newRow("three days ago") << QList<int>{1, 2, 3} << QList<int>{1, 2} << 3;
    QTest::newRow("never further back") << QList<int>{4} << QList<int>{} << 0;
    QTest::newRow("today does not count") << QList<int>{0} << QList<int>{} << 0;
    QTest::newRow("all done") << QList<int>{1, 2} << QList<int>{1, 2} << 0;
}

void TestWrapUp::backfill()
{
    QFETCH(QList<int>, sessionDays);
    QFETCH(QList<int>, wrapUpDays);
    QFETCH(int, filled);
    StoreRig rig;
    // Taken from the rig's clock instead of m_day, because the backfill is given no date.
    const QDate today = rig.clock.now().toLocalTime().date();
    for (int n : sessionDays)
        QVERIFY(SessionPersistence::save(meetingOn(local(today.addDays(-n), 11), QStringLiteral("会議%1").arg(n))));
    for (int n : wrapUpDays)
        QVERIFY(SessionPersistence::save(wrapUpOn(today.addDays(-n), QStringLiteral("済"))));
    // Queued for every row. Where nothing is to be filled, it must stay unused, which the empty
    // list of calls shows.
    rig.script->answer(QStringLiteral("## 補完"));

    run(rig, rig.history.backfillWrapUpIfNeeded());

    const auto sent = rig.eventsNamed(QStringLiteral("daily_wrapup"));
    if (filled == 0) {
        QVERIFY(sent.isEmpty());
        QVERIFY(rig.script->calls.isEmpty());
        return;
    }
    const QDate day = today.addDays(-filled);
    QCOMPARE(rig.store.logs().value(0),
             QStringLiteral("未作成の日次まとめを補完します: ")
                 + DateFormatters::dayWithWeekday().format(day.startOfDay()));
    const QList<TranscriptSession> made = wrapUpsOf(day);
    QCOMPARE(made.size(), 1);
    QCOMPARE(made[0].summary, std::optional<QString>(QStringLiteral("## 補完")));
    // A backfill sends two events of the same name: the one every generated wrap-up sends, with
    // auto "false", and then its own, which carries the auto parameter alone.
    QCOMPARE(sent.size(), 2);
    QCOMPARE(sent[0].param(QStringLiteral("auto")), QStringLiteral("false"));
    QCOMPARE(sent[1].param(QStringLiteral("auto")), QStringLiteral("backfill"));
    QCOMPARE(sent[1].params.size(), std::size_t(1));
}

QTEST_GUILESS_MAIN(TestWrapUp)
#include "tst_wrapup.moc"
