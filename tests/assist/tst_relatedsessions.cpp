/*
 * Tests how stored sessions are matched to a title, an attendee list and a recurring event, and
 * how the matches become context text. One half feeds rows to related() and normalize() and checks
 * score, reason, order and limit. The other half drives a RelatedContextBox over real session
 * files and a scripted provider: matches go in, prepare() collects or requests summaries, and text
 * and signals come out. Both halves run on one temporary data directory, set up before the first
 * save. Scripted replies are used up in call order, so they are queued before prepare() starts.
 */
#include "assist/relatedsessions.h"
#include "core/records/sessionpersistence.h"
#include "core/text/dateformatters.h"
#include "fakeondevicemodel.h"
#include "fileupdate.h"
#include "servicerig.h"
#include "sessionrows.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace tovra;
using namespace tovra::test;
using RelatedSessionsService::Match;

Q_DECLARE_METATYPE(std::optional<QString>)
Q_DECLARE_METATYPE(std::optional<QStringList>)

namespace {

// One fixed UTC start, so results cannot depend on the day the tests run. Sessions that share it
// give a date sort nothing to work with, which leaves the input order to decide between equal
// scores in orderAndLimit().
const QDateTime someTime = QDateTime(QDate(2026, 12, 1), QTime(10, 0), Qt::UTC);

// Builds a session in memory with a fresh id; nothing is written to disk here. The optionals stay
// unset unless given, so a missing value can be told from an empty one.
TranscriptSession makeSession(const QString &title, std::optional<QString> eventTitle = std::nullopt,
                              std::optional<QStringList> attendees = std::nullopt,
                              std::optional<QString> recurringEventId = std::nullopt)
{
    TranscriptSession session;
    session.id = QUuid::createUuid();
    session.title = title;
    session.startedAt = someTime;
    session.endedAt = someTime.addSecs(1800);
    session.engine = QStringLiteral("system");
    session.segments.append(
        TranscriptSegment::make(QStringLiteral("予算の配分を確認しました。"), session.engine, 0, 2, someTime, 0.0));
    session.eventTitle = std::move(eventTitle);
    session.attendees = std::move(attendees);
    session.recurringEventId = std::move(recurringEventId);
    return session;
}

QList<QUuid> ids(const QList<Match> &matches)
{
    QList<QUuid> result;
    for (const Match &match : matches)
        result.append(match.session.id);
    return result;
}

// The match of a session, saved as its file: the box reads only what its row lacks.
Match matchOf(const TranscriptSession &session, double score, QString reason)
{
    // QVERIFY leaves its function with a bare return, which does not compile in one that returns a
    // Match; the void lambda takes that return instead. A failed save is recorded as a test
    // failure, but matchOf still goes on and returns its match.
    [&] { QVERIFY(SessionPersistence::save(session)); }();
    return Match{rowsOf({session}).first(), score, std::move(reason)};
}

} // namespace

class TestRelatedSessions : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    void normalize_data();
    void normalize();
    void score_data();
    void score();
    void excludedSession();
    void orderAndLimit();

    void contextText();
    void nothingToPrepare_data();
    void nothingToPrepare();
    void overlappingPrepares();
    void boxGoneWhilePreparing();

private:
    // Runs one prepare of the box to its end.
    static bool prepare(RelatedContextBox &box, ServiceRig &rig, FakeOnDeviceModel &model, int limit);

    QTemporaryDir m_home;
};

void TestRelatedSessions::initTestCase()
{
    QVERIFY(m_home.isValid());
    // Set before any test saves a session, so that paths resolved through these XDG variables land
    // in the temporary directory and not in the user's own data.
    qputenv("XDG_RUNTIME_DIR", m_home.path().toUtf8());
    qputenv("XDG_DATA_HOME", m_home.filePath(QStringLiteral("data")).toUtf8());
}

// The rows pin what survives: letters and ideographs, in lower case. Digits, blanks, punctuation
// and symbols go, in full-width form as well, so two numbered meetings come out equal: "Weekly
// sync #12" and "weekly-sync 13" both give weeklysync.
void TestRelatedSessions::normalize_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("normalized");

    QTest::newRow("case, digits, blank, symbol") << QStringLiteral("Weekly sync #12") << QStringLiteral("weeklysync");
    QTest::newRow("dash and digits") << QStringLiteral("weekly-sync 13") << QStringLiteral("weeklysync");
    QTest::newRow("full-width digits, Japanese punctuation and brackets")
        << QStringLiteral("【定例】営業・開発 第１２回。") << QStringLiteral("定例営業開発第回");
    QTest::newRow("line breaks, tabs, ideographic space")
        << QStringLiteral("設計\nレビュー\t\u3000会") << QStringLiteral("設計レビュー会");
    QTest::newRow("currency, math and emoji symbols (outside the BMP)")
        << QStringLiteral("¥予算+α 😀") << QStringLiteral("予算α");
    QTest::newRow("nothing left") << QStringLiteral("#1 - 2!") << QString();
}

void TestRelatedSessions::normalize()
{
    QFETCH(QString, text);
    QFETCH(QString, normalized);
    QCOMPARE(RelatedSessionsService::normalize(text), normalized);
}

// The expected scores fit one sum: 1.0 for the same recurring event, 0.6 times the common
// attendees over all distinct ones, and 0.5 times the common pairs of neighbouring characters in
// the normalized names over all distinct pairs. score() asks with a threshold of 0.18, so a
// smaller sum is written as -1. The reason names the component that adds most.
void TestRelatedSessions::score_data()
{
    QTest::addColumn<QString>("title");
    QTest::addColumn<QStringList>("attendees");
    QTest::addColumn<std::optional<QString>>("recurring");
    QTest::addColumn<QString>("theirTitle");
    QTest::addColumn<std::optional<QString>>("theirEventTitle");
    QTest::addColumn<std::optional<QStringList>>("theirAttendees");
    QTest::addColumn<std::optional<QString>>("theirRecurring");
    QTest::addColumn<double>("score"); // -1: not related
    QTest::addColumn<QString>("reason");

    using S = std::optional<QString>;
    using L = std::optional<QStringList>;
    const S none;
    const S series(QStringLiteral("series-1"));
    const QString other = QStringLiteral("まったく別件");

    QTest::newRow("same recurring event alone") << QStringLiteral("週次定例") << QStringList() << series << other
                                                << none << L() << series << 1.0 << QStringLiteral("同じ定例(繰り返し)");
    QTest::newRow("another recurring event") << other << QStringList() << series << QStringLiteral("別") << none << L()
                                             << S(QStringLiteral("series-2")) << -1.0 << QString();
    // Both ids are present but empty. Equal strings alone are not enough, or sessions with a blank
    // id would all count as one series.
    QTest::newRow("empty recurring ids never match") << other << QStringList() << S(QString()) << QStringLiteral("別")
                                                     << none << L() << S(QString()) << -1.0 << QString();
    // Aoki, baba and chiba are three distinct people with one in common: 0.6 × 1/3 = 0.2, just
    // above the threshold. Without case folding there would be four people and nobody in common.
    QTest::newRow("one of three attendees, letter case ignored")
        << other << QStringList{QStringLiteral("Aoki@example.com"), QStringLiteral("baba@example.com")} << none
        << QStringLiteral("別") << none << L(QStringList{QStringLiteral("AOKI@example.com"), QStringLiteral("chiba@x")})
        << none << 0.2 << QStringLiteral("出席者1人一致");
    QTest::newRow("two of three attendees")
        << other << QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")} << none
        << QStringLiteral("別") << none << L(QStringList{QStringLiteral("A"), QStringLiteral("B")}) << none << 0.4
        << QStringLiteral("出席者2人一致");
    // Four distinct people with one in common: 0.6 × 1/4 = 0.15, below 0.18.
    QTest::newRow("one of four attendees is too little")
        << other << QStringList{QStringLiteral("a"), QStringLiteral("b")} << none << QStringLiteral("別") << none
        << L(QStringList{QStringLiteral("a"), QStringLiteral("c"), QStringLiteral("d")}) << none << -1.0 << QString();
    QTest::newRow("names alike but for case, digits, blanks and symbols")
        << QStringLiteral("Weekly sync #12") << QStringList() << none << QStringLiteral("weekly-sync 13") << none << L()
        << none << 0.5 << QStringLiteral("名前が類似");
    // Equal session titles do not help once there is an event title: 1on1 normalizes to on, which
    // has no pair in common with weeklysync.
    QTest::newRow("the event title is compared, not the session title")
        << QStringLiteral("Weekly sync") << QStringList() << none << QStringLiteral("Weekly sync")
        << S(QStringLiteral("1on1")) << L() << none << -1.0 << QString();
    QTest::newRow("event title alike") << QStringLiteral("Weekly sync") << QStringList() << none
                                       << QStringLiteral("メモ") << S(QStringLiteral("weekly sync")) << L() << none
                                       << 0.5 << QStringLiteral("名前が類似");
    // 営業定例 has the pairs 営業, 業定, 定例 and 営業定期便 has 営業, 業定, 定期, 期便: two in common out of five, so
    // 0.5 × 0.4 = 0.2. The match passes, but a likeness of this size is not claimed as a similar
    // name, and the plain reason 関連 is given.
    QTest::newRow("name similarity 0.4 counts but carries no reason")
        << QStringLiteral("営業定例") << QStringList() << none << QStringLiteral("営業定期便") << none << L() << none
        << 0.2 << QStringLiteral("関連");
    // ab and bc against ab and bd: one in common out of three, 0.5 × 1/3 = 0.167, below 0.18.
    QTest::newRow("name similarity 1/3 stays below")
        << QStringLiteral("abc") << QStringList() << none << QStringLiteral("abd") << none << L() << none << -1.0
        << QString();
    QTest::newRow("heaviest component gives the reason: attendees over name")
        << QStringLiteral("Design review") << QStringList{QStringLiteral("a"), QStringLiteral("b")} << none
        << QStringLiteral("design review") << none << L(QStringList{QStringLiteral("a"), QStringLiteral("b")}) << none
        << 1.1 << QStringLiteral("出席者2人一致");
    // One of two attendees gives 0.3. The names share ab, bc and cd out of five pairs, 0.5 × 3/5 =
    // 0.3 as well, so this row fixes which reason wins a tie.
    QTest::newRow("equal weights: attendees before name")
        << QStringLiteral("abcde") << QStringList{QStringLiteral("a")} << none << QStringLiteral("abcdx") << none
        << L(QStringList{QStringLiteral("a"), QStringLiteral("b")}) << none << 0.6 << QStringLiteral("出席者1人一致");
    // A default title says only when a session began: it names nothing alike.
    const QString defaultTitle = QStringLiteral("セッション 2026-12-16 03:28");
    // Normalized, both titles would read セッション and score 0.5, so sessions nobody named would all
    // seem related. A default title has to be recognised by its full form, digits included.
    QTest::newRow("default titles are no similar names")
        << defaultTitle << QStringList() << none << QStringLiteral("セッション 2026-12-15 10:00") << none << L() << none
        << -1.0 << QString();
    QTest::newRow("default titles of the English interface")
        << QStringLiteral("Session 2026-12-16 03:28") << QStringList() << none
        << QStringLiteral("Session 2026-12-15 10:00") << none << L() << none << -1.0 << QString();
    QTest::newRow("a named session is not like a default title")
        << QStringLiteral("セッション") << QStringList() << none << defaultTitle << none << L() << none << -1.0
        << QString();
    QTest::newRow("a default title still matches by its attendees")
        << defaultTitle << QStringList{QStringLiteral("a")} << none << QStringLiteral("セッション 2026-12-15 10:00")
        << none << L(QStringList{QStringLiteral("a")}) << none << 0.6 << QStringLiteral("出席者1人一致");
    // The added word makes it a chosen title. Both then normalize to セッション営業 and count as equal.
    QTest::newRow("a default title as edited is a name")
        << QStringLiteral("セッション 2026-12-16 03:28 営業") << QStringList() << none
        << QStringLiteral("セッション 2026-12-15 10:00 営業") << none << L() << none << 0.5
        << QStringLiteral("名前が類似");
    QTest::newRow("all three components")
        << QStringLiteral("Weekly sync") << QStringList{QStringLiteral("a")} << series << QStringLiteral("weekly sync")
        << none << L(QStringList{QStringLiteral("A")}) << series << 2.1 << QStringLiteral("同じ定例(繰り返し)");
}

void TestRelatedSessions::score()
{
    QFETCH(QString, title);
    QFETCH(QStringList, attendees);
    QFETCH(std::optional<QString>, recurring);
    QFETCH(QString, theirTitle);
    QFETCH(std::optional<QString>, theirEventTitle);
    QFETCH(std::optional<QStringList>, theirAttendees);
    QFETCH(std::optional<QString>, theirRecurring);
    QFETCH(double, score);
    QFETCH(QString, reason);

    const TranscriptSession theirs = makeSession(theirTitle, theirEventTitle, theirAttendees, theirRecurring);
    const QList<Match> matches =
        RelatedSessionsService::related(title, attendees, recurring, std::nullopt, rowsOf({theirs}), 6, 0.18);
    if (score < 0) {
        // value(0) gives a default-built match for an empty list, where first() would assert, so
        // the message can be built even if the check holds.
        QVERIFY2(matches.isEmpty(), qPrintable(QString::number(matches.value(0).score)));
        return;
    }
    QCOMPARE(matches.size(), 1);
    QCOMPARE(matches.first().session.id, theirs.id);
    QVERIFY2(qAbs(matches.first().score - score) < 1e-9, qPrintable(QString::number(matches.first().score)));
    QCOMPARE(matches.first().reason, reason);
}

// Both sessions carry the same title and recurring id and would score alike; the excluded id alone
// keeps a session from being listed as related to itself.
void TestRelatedSessions::excludedSession()
{
    const TranscriptSession self =
        makeSession(QStringLiteral("週次定例"), std::nullopt, std::nullopt, QStringLiteral("s"));
    const TranscriptSession earlier =
        makeSession(QStringLiteral("週次定例"), std::nullopt, std::nullopt, QStringLiteral("s"));
    const QList<Match> matches = RelatedSessionsService::related(QStringLiteral("週次定例"), {}, QStringLiteral("s"),
                                                                 self.id, rowsOf({self, earlier}), 6, 0.18);
    QCOMPARE(ids(matches), QList<QUuid>{earlier.id});
}

// Stable by score, cut at the limit, the threshold applied before the cut.
void TestRelatedSessions::orderAndLimit()
{
    // No title below has a pair in common with 定例, so only series and attendees score: the shared
    // series gives 1.0, one of the three people 0.6 × 1/3 = 0.2, two of them 0.4.
    const std::optional<QString> series = QStringLiteral("series");
    const QStringList people{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")};
    QList<TranscriptSession> sessions;
    // Scores in the given order: 0.2, 1.0, 0.2, 0 (below), 1.0, 0.4, 0.2, 0.2
    sessions << makeSession(QStringLiteral("x1"), std::nullopt, QStringList{QStringLiteral("a")})
             << makeSession(QStringLiteral("x2"), std::nullopt, std::nullopt, series)
             << makeSession(QStringLiteral("x3"), std::nullopt, QStringList{QStringLiteral("b")})
             << makeSession(QStringLiteral("x4"))
             << makeSession(QStringLiteral("x5"), std::nullopt, std::nullopt, series)
             << makeSession(QStringLiteral("x6"), std::nullopt, QStringList{QStringLiteral("a"), QStringLiteral("b")})
             << makeSession(QStringLiteral("x7"), std::nullopt, QStringList{QStringLiteral("c")})
             << makeSession(QStringLiteral("x8"), std::nullopt, QStringList{QStringLiteral("A")});
    const auto related = [&](int limit) {
        return ids(RelatedSessionsService::related(QStringLiteral("定例"), people, series, std::nullopt,
                                                   rowsOf(sessions), limit, 0.18));
    };
    const auto at = [&](int i) { return sessions.at(i).id; };
    // Seven of the eight pass the threshold. The two 1.0 scores come first in input order, then
    // 0.4, then the 0.2 ones in input order, and x8 falls to the limit of 6. An unstable sort
    // could reorder equal scores and change which one is cut.
    QCOMPARE(related(6), (QList<QUuid>{at(1), at(4), at(5), at(0), at(2), at(6)}));
    QCOMPARE(related(100), (QList<QUuid>{at(1), at(4), at(5), at(0), at(2), at(6), at(7)}));
    QCOMPARE(related(2), (QList<QUuid>{at(1), at(4)}));
    QVERIFY(related(0).isEmpty());
    QVERIFY(
        RelatedSessionsService::related(QStringLiteral("定例"), people, series, std::nullopt, {}, 6, 0.18).isEmpty());
}

// False means that the wait in spinUntil gave up or that the task ended with an exception, so
// callers wrap the call in QVERIFY.
bool TestRelatedSessions::prepare(RelatedContextBox &box, ServiceRig &rig, FakeOnDeviceModel &model, int limit)
{
    const auto probe =
        startTask(box.prepare(SessionSummarizer(rig.settings, rig.factory, model, fileUpdate()), fileRead(), limit));
    return spinUntil([&] { return probe->done; }) && !probe->error;
}

// Six matches, limit 4: a stored summary, one the model writes (and stored), one the model
// leaves blank and one that fails give two entries; the last two sessions are never asked for.
void TestRelatedSessions::contextText()
{
    ServiceRig rig;
    rig.settings.setConsultBackend(AIBackend::LocalModel);
    FakeOnDeviceModel model;
    QList<Match> matches;
    TranscriptSession stored = makeSession(QStringLiteral("メモ"), QStringLiteral("週次定例"));
    // A summary already in the session must cost no model call, which is why three replies are
    // enough for a limit of four.
    stored.summary = QStringLiteral("- 予算を確認した");
    matches << matchOf(stored, 1.2, QStringLiteral("同じ定例(繰り返し)"));
    TranscriptSession fresh = makeSession(QStringLiteral("採用面談"));
    fresh.startedAt = someTime.addDays(3);
    matches << matchOf(fresh, 0.4, QStringLiteral("出席者2人一致"));
    matches << matchOf(makeSession(QStringLiteral("空")), 0.3, QStringLiteral("関連"));
    matches << matchOf(makeSession(QStringLiteral("失敗")), 0.3, QStringLiteral("関連"));
    matches << matchOf(makeSession(QStringLiteral("五")), 0.2, QStringLiteral("関連"));
    matches << matchOf(makeSession(QStringLiteral("六")), 0.2, QStringLiteral("関連"));
    // Replies go out in call order: the first to 採用面談, the blank one to 空, the exception to 失敗.
    // None is left for 五 and 六; asking for them would show in the call count.
    rig.script->answer(QStringLiteral("- 面談の日程を決めた"));
    rig.script->answer(QStringLiteral("   "));
    rig.script->fail(std::runtime_error("unreachable"));

    RelatedContextBox box;
    box.setEnabled(true);
    box.setMatches(matches);
    QSignalSpy textSpy(&box, &RelatedContextBox::textChanged);
    QSignalSpy storedSpy(&box, &RelatedContextBox::summariesStored);
    QVERIFY(prepare(box, rig, model, 4));
    // Of the three calls just one brought a summary worth storing; the blank and the failed one
    // must not announce anything.
    QCOMPARE(storedSpy.size(), 1);
    // The box's own copy has the new summary: a prepare before the view reloads asks nothing.
    QCOMPARE(box.matches().at(1).session.summary, std::optional<QString>(QStringLiteral("- 面談の日程を決めた")));
    // Limit 2 stays with the two sessions that have a summary by now, so a further call would mean
    // that the box had forgotten the one it just received.
    QVERIFY(prepare(box, rig, model, 2));
    QCOMPARE(rig.script->calls.size(), 3);
    QCOMPARE(storedSpy.size(), 1);

    // An entry is a heading of name, day and reason with the summary below, and an empty line
    // parts the entries. The blank and the failed session leave no heading behind.
    const QString expected = QStringLiteral("■ 週次定例(") + DateFormatters::dayWithWeekday().format(someTime)
        + QStringLiteral(" / 同じ定例(繰り返し))\n- 予算を確認した\n\n■ 採用面談(")
        + DateFormatters::dayWithWeekday().format(someTime.addDays(3))
        + QStringLiteral(" / 出席者2人一致)\n- 面談の日程を決めた");
    QCOMPARE(box.text(), expected);
    QCOMPARE(textSpy.size(), 1);
    QCOMPARE(rig.script->calls.size(), 3);
    QVERIFY(!box.isPreparing());
    QCOMPARE(SessionPersistence::load(fresh.id)->summary,
             std::optional<QString>(QStringLiteral("- 面談の日程を決めた")));

    // The view hands in the sessions as their files now hold them: the same matches, so nothing
    // to announce, but the stored summaries are used; no model call, no new text.
    QSignalSpy matchesSpy(&box, &RelatedContextBox::matchesChanged);
    for (Match &match : matches)
        match.session = rowsOf({*SessionPersistence::load(match.session.id)}).first();
    box.setMatches(matches);
    QCOMPARE(matchesSpy.size(), 0);
    QVERIFY(prepare(box, rig, model, 2));
    QCOMPARE(box.text(), expected);
    QCOMPARE(textSpy.size(), 1);
    QCOMPARE(rig.script->calls.size(), 3);
    QCOMPARE(storedSpy.size(), 1);
}

void TestRelatedSessions::nothingToPrepare_data()
{
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<bool>("withMatches");
    QTest::newRow("switched off") << false << true;
    QTest::newRow("no matches") << true << false;
}

void TestRelatedSessions::nothingToPrepare()
{
    QFETCH(bool, enabled);
    QFETCH(bool, withMatches);

    ServiceRig rig;
    rig.settings.setConsultBackend(AIBackend::LocalModel);
    FakeOnDeviceModel model;
    TranscriptSession session = makeSession(QStringLiteral("定例"));
    // With a summary at hand the first prepare() fills the text without the model, so the later
    // empty text proves clearing and the call list can be expected empty.
    session.summary = QStringLiteral("- 要点");
    RelatedContextBox box;
    box.setEnabled(true);
    box.setMatches({matchOf(session, 1.0, QStringLiteral("関連"))});
    QVERIFY(prepare(box, rig, model, 4));
    QVERIFY(!box.text().isEmpty());

    box.setEnabled(enabled);
    if (!withMatches)
        box.setMatches({});
    QSignalSpy preparing(&box, &RelatedContextBox::isPreparingChanged);
    QVERIFY(prepare(box, rig, model, 4));
    QCOMPARE(box.text(), QString());
    // No work means no busy state at all, not one that is switched on and off again, which a
    // watcher would see as two changes.
    QCOMPARE(preparing.size(), 0);
    QVERIFY(rig.script->calls.isEmpty());
}

// The first call waits longer for its summary than a second one started meanwhile: the box is
// preparing until both have ended, and the later end sets the text.
void TestRelatedSessions::overlappingPrepares()
{
    ServiceRig rig;
    rig.settings.setConsultBackend(AIBackend::LocalModel);
    FakeOnDeviceModel model;
    const TranscriptSession slow = makeSession(QStringLiteral("遅い"));
    const TranscriptSession quick = makeSession(QStringLiteral("速い"));
    QVERIFY(SessionPersistence::save(slow));
    QVERIFY(SessionPersistence::save(quick));
    // The first reply is held back 0.4 s and the second comes at once. The first call takes the
    // first reply, so the run started first ends last.
    rig.script->answer(QStringLiteral("- 遅い要約"), 0.4);
    rig.script->answer(QStringLiteral("- 速い要約"));

    RelatedContextBox box;
    box.setEnabled(true);
    QSignalSpy preparing(&box, &RelatedContextBox::isPreparingChanged);
    const SessionSummarizer summarizer(rig.settings, rig.factory, model, fileUpdate());
    box.setMatches({matchOf(slow, 1.0, QStringLiteral("関連"))});
    const auto first = startTask(box.prepare(summarizer, fileRead(), 4));
    // The first run must have its call in flight before the matches are swapped. Otherwise the
    // quick session could take the slow reply, and the order of the two ends would be lost.
    QVERIFY(spinUntil([&] { return rig.script->calls.size() == 1; }));
    box.setMatches({matchOf(quick, 1.0, QStringLiteral("関連"))});
    const auto second = startTask(box.prepare(summarizer, fileRead(), 4));

    QVERIFY(spinUntil([&] { return second->done; }));
    QVERIFY(!first->done);
    QVERIFY(box.isPreparing());
    QCOMPARE(box.text(), RelatedContextBox::entry(box.matches().first(), QStringLiteral("- 速い要約")));

    QVERIFY(spinUntil([&] { return first->done; }));
    QVERIFY(!box.isPreparing());
    QVERIFY(box.text().startsWith(QStringLiteral("■ 遅い(")));
    // One change to busy at the first start, one back at the last end; the second run starts and
    // ends in between without a signal.
    QCOMPARE(preparing.size(), 2);
}

// A view's box may go while its summary is being written; the run then ends quietly.
void TestRelatedSessions::boxGoneWhilePreparing()
{
    ServiceRig rig;
    rig.settings.setConsultBackend(AIBackend::LocalModel);
    FakeOnDeviceModel model;
    const TranscriptSession session = makeSession(QStringLiteral("定例"));
    QVERIFY(SessionPersistence::save(session));
    rig.script->answer(QStringLiteral("- 要点"), 0.1);

    auto box = std::make_unique<RelatedContextBox>();
    box->setEnabled(true);
    box->setMatches({matchOf(session, 1.0, QStringLiteral("関連"))});
    const auto probe =
        startTask(box->prepare(SessionSummarizer(rig.settings, rig.factory, model, fileUpdate()), fileRead(), 4));
    QVERIFY(spinUntil([&] { return rig.script->calls.size() == 1; }));
    // The call is in flight and its reply is due 0.1 s after it, when the box is gone: the task
    // must notice that before it touches the box, and still end without an exception.
    box.reset();
    QVERIFY(spinUntil([&] { return probe->done; }));
    QVERIFY(!probe->error);
}

// Runs without a GUI application, so no display is needed. The moc output is included below
// because the Q_OBJECT class lives in this .cpp file.
QTEST_GUILESS_MAIN(TestRelatedSessions)
#include "tst_relatedsessions.moc"
