/*
 * Checks how a day's recorded sessions and the wrap-ups of earlier days become one text of notes,
 * down to the exact characters. The small text rules (carried to-dos, source labels, finding the
 * to-do section) are tested directly from tables. Whole runs build sessions with session() and
 * source(), pass them to a DailyWrapUpService through wrapUp(), and compare the notes, the
 * requests recorded by the script or a local HTTP server, and sometimes the log. Which path a run
 * takes depends on the consult backend in the rig's settings: tests that leave it alone get the
 * on-device model. The data directories are redirected to a temporary one before any test runs.
 */
#include "assist/dailywrapupservice.h"
#include "assist/wrapupchunk.h"
#include "core/records/sessionpersistence.h"
#include "core/settings/backendtable.h"
#include "fakeondevicemodel.h"
#include "fileupdate.h"
#include "llm/apierror.h"
#include "providertesting.h"
#include "servicerig.h"

#include <QTemporaryDir>
#include <QTest>

using namespace tovra;
using namespace tovra::test;

using Observations = QList<AudioSourceObservation>;
using Priors = QList<DailyWrapUpService::PriorWrapUp>;

namespace {

// Local time on purpose of the expected texts: the meeting lines print this start as "(09:30)",
// and the other sessions are placed by adding seconds to it.
const QDateTime kDay(QDate(2026, 5, 14), QTime(9, 30));

// A saved session of `lines` segments that already holds its summary, so the summarizer hands it
// back without a model call.
TranscriptSession session(QString title, QDateTime startedAt, std::optional<QString> summary, int lines = 12,
                          Observations sources = {})
{
    // The default of 12 segments is enough for a session to be reported, while tests that want one
    // ignored pass 9. Passing no summary makes the service ask for one, which costs an extra model
    // call.
    TranscriptSession s;
    s.id = QUuid::createUuid();
    s.title = std::move(title);
    s.startedAt = startedAt;
    s.endedAt = startedAt.addSecs(1800);
    s.engine = QStringLiteral("SpeechAnalyzer");
    // Segments start 5 seconds apart and last 4, so segment 2 runs from 10.0 to 14.0. The end of
    // the session stays at 30 minutes whatever the number of segments.
    for (int i = 0; i < lines; ++i)
        s.segments.append(TranscriptSegment::make(QStringLiteral("発言 %1").arg(i), s.engine, i * 5.0, i * 5.0 + 4,
                                                  startedAt.addSecs(i * 5), i * 5.0));
    s.summary = std::move(summary);
    // Without sources the field stays unset instead of holding an empty list.
    if (!sources.isEmpty())
        s.audioSources = sources;
    return s;
}

// The sample count decides which of several sources labels a session, so the tests pick small
// numbers whose order is plain, such as 1 against 9.
AudioSourceObservation source(std::optional<QString> name, AudioSourceKind kind, qint64 samples,
                              std::optional<QString> pageTitle = {}, std::optional<QString> appID = {})
{
    AudioSourceObservation o;
    o.name = std::move(name);
    o.appID = std::move(appID);
    o.kind = kind;
    o.samples = samples;
    o.pageTitle = std::move(pageTitle);
    return o;
}

// Runs one generation to its end and returns the notes, or nullopt when the service gives none.
// The service is taken by value and so lives until the wait is over.
std::optional<QString> wrapUp(DailyWrapUpService service, QList<TranscriptSession> sessions, Priors priors = {})
{
    const auto probe = startTask(service.generate(std::move(sessions), std::move(priors)));
    // A task that throws or does not finish returns a marker text, not nullopt. Otherwise the
    // tests that expect no notes would also pass when the task itself broke.
    if (!spinUntil([&] { return probe->done; }) || probe->error)
        return QStringLiteral("<the task failed>");
    // The task's value is itself optional: this dereference unwraps the finished result, and an
    // inner nullopt passes through to the caller.
    return *probe->value;
}

} // namespace

// QTest calls initTestCase() first and then the other slots in the order declared, running a slot
// once per row of the matching _data slot. Rows and tests share the two members below, so a test
// that reads the log has to empty it first.
class TestDailyWrapUp : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void carryOver_data();
    void carryOver();
    void sourceLabel_data();
    void sourceLabel();
    void todoSection_data();
    void todoSection();
    void providerPrompt();
    void shortSessionsGiveNothing();
    void summariesMadeInStartOrder();
    void hostedClient();
    void hostileAnswersGiveNothing_data();
    void hostileAnswersGiveNothing();
    void onDeviceExample();
    void headline_data();
    void headline();
    void onDeviceSections_data();
    void onDeviceSections();
    void unavailableModelGivesNothing();

private:
    // Holds what the tests write to disk and is removed along with the test object.
    QTemporaryDir m_home;
    SystemLogCapture m_log;
};

void TestDailyWrapUp::initTestCase()
{
    // The variables must be set before the first session is saved or looked up; set later,
    // summariesMadeInStartOrder() could write into the real data directory of whoever runs the
    // tests.
    QVERIFY(m_home.isValid());
    qputenv("XDG_DATA_HOME", m_home.filePath(QStringLiteral("data")).toUtf8());
    qputenv("XDG_RUNTIME_DIR", m_home.path().toUtf8());
}

void TestDailyWrapUp::carryOver_data()
{
    QTest::addColumn<QString>("section");
    QTest::addColumn<QStringList>("today");
    QTest::addColumn<bool>("english");
    QTest::addColumn<int>("maxItems");
    QTest::addColumn<QStringList>("expected");

    // Of six lines two survive. "* item" has the wrong bullet, "abc" has 3 characters and "特になし"
    // has 4, which is too short. Indentation, a tab after the dash and trailing blanks are removed
    // before the tag is added.
    QTest::newRow("tagged with the day, short and foreign lines skipped")
        << QStringLiteral("- [x] done\n* item\n- abc\n\n  -\t見積もりを送る  \n- 特になし") << QStringList() << false
        << 8 << QStringList{QStringLiteral("[x] done(5/12 から継続)"), QStringLiteral("見積もりを送る(5/12 から継続)")};
    // With 6 characters "(none)" passes the length rule that drops the 4 characters of "特になし", so
    // the two languages differ here.
    QTest::newRow("English tag; (none) is long enough to carry")
        << QStringLiteral("- Book the room\n- (none)") << QStringList() << true << 8
        << QStringList{QStringLiteral("Book the room (carried over from 5/12)"),
                       QStringLiteral("(none) (carried over from 5/12)")};
    // An item that already has a tag keeps it and gets no second one. Both languages' tags are
    // recognised whatever the language asked for, as is the full-width form without a date.
    QTest::newRow("tags of earlier days kept")
        << QStringLiteral("- Send the deck (carried over from 5/9)\n- 資料を送る(5/10 から継続)\n- 資料を送る（継続）")
        << QStringList() << false << 8
        << QStringList{QStringLiteral("Send the deck (carried over from 5/9)"),
                       QStringLiteral("資料を送る(5/10 から継続)"), QStringLiteral("資料を送る（継続）")};
    // The key "Send the" occurs inside "Finally: Send the deck", so that item counts as done
    // although it does not begin the line. The key "Review t" does not match "review t", so the
    // budget item is carried.
    QTest::newRow("done today by its first 8 characters, case-sensitive")
        << QStringLiteral("- Send the deck to Sato\n- Review the budget")
        << QStringList{QStringLiteral("Finally: Send the deck"), QStringLiteral("review the budget")} << true << 8
        << QStringList{QStringLiteral("Review the budget (carried over from 5/12)")};
    // Twelve items against a limit of 8 must give items 1 to 8 in their original order, which
    // shows that the tail is dropped and not the head.
    QStringList twelve;
    QStringList firstEight;
    for (int i = 1; i <= 12; ++i) {
        twelve << QStringLiteral("- 課題その%1を片付ける").arg(i);
        if (i <= 8)
            firstEight << QStringLiteral("課題その%1を片付ける(5/12 から継続)").arg(i);
    }
    // Keys are "課題その1を片" …: the tenth's key differs from the first's, every one is carried.
    QTest::newRow("at most maxItems") << twelve.join(u'\n') << QStringList() << false << 8 << firstEight;
    QTest::newRow("an empty section") << QString() << QStringList() << false << 8 << QStringList();
}

void TestDailyWrapUp::carryOver()
{
    QFETCH(QString, section);
    QFETCH(QStringList, today);
    QFETCH(bool, english);
    QFETCH(int, maxItems);
    QFETCH(QStringList, expected);
    // The day arrives as finished text, so the tag repeats "5/12" as given and no date formatting
    // is involved in these rows.
    QCOMPARE(WrapUpChunk::carryOver(section, today, QStringLiteral("5/12"), english, maxItems), expected);
}

void TestDailyWrapUp::sourceLabel_data()
{
    QTest::addColumn<Observations>("sources");
    QTest::addColumn<bool>("english");
    QTest::addColumn<QString>("expected"); // empty: no label

    const QString page100 = QString(100, u'頁');
    QTest::newRow("no observations") << Observations() << false << QString();
    QTest::newRow("English") << Observations{source(QStringLiteral("Calls"), AudioSourceKind::Conferencing, 5)} << true
                             << QStringLiteral("Calls (conferencing app)");
    // The browser wins with 9 samples against 1 although it is listed second. Its title of 100
    // characters is cut to exactly 80, with no ellipsis to mark the cut.
    QTest::newRow("Japanese, page title cut to 80")
        << Observations{source(QStringLiteral("Player"), AudioSourceKind::Media, 1),
                        source(QStringLiteral("Web"), AudioSourceKind::Browser, 9, page100)}
        << false << QStringLiteral("Web(ブラウザ) — ") + QString(80, u'頁');
    // Both sources have 4 samples, so a later one must have strictly more to take over. The empty
    // title is set but blank, and must not leave a dangling dash after the label.
    QTest::newRow("equal samples: the first listed; empty page title adds nothing")
        << Observations{source(QStringLiteral("Player"), AudioSourceKind::Media, 4, QString()),
                        source(QStringLiteral("Web"), AudioSourceKind::Browser, 4)}
        << true << QStringLiteral("Player (media playback)");
    // The name comes first, then the identifier, then a fixed word for unknown, as this row and
    // the next show.
    QTest::newRow("the identifier without a name")
        << Observations{source({}, AudioSourceKind::Other, 2, {}, QStringLiteral("org.example.app"))} << false
        << QStringLiteral("org.example.app(その他)");
    QTest::newRow("neither name nor identifier")
        << Observations{source({}, AudioSourceKind::Other, 2)} << false << QStringLiteral("不明(その他)");
}

void TestDailyWrapUp::sourceLabel()
{
    QFETCH(Observations, sources);
    QFETCH(bool, english);
    QFETCH(QString, expected);
    const std::optional<QString> label =
        DailyWrapUpService::sourceLabel(session(QStringLiteral("s"), kDay, {}, 12, sources), english);
    QCOMPARE(label.value_or(QString()), expected);
    // Comparing the text alone would let a label that exists but is empty pass as no label, so
    // presence is checked separately.
    QCOMPARE(label.has_value(), !expected.isEmpty());
}

void TestDailyWrapUp::todoSection_data()
{
    QTest::addColumn<QString>("body");
    QTest::addColumn<bool>("english");
    QTest::addColumn<QString>("expected");

    // The heading is matched by its beginning, "## To-dos", and what follows on that line is kept
    // as part of the section. Blanks at both ends are trimmed, hence no space before "&" and no
    // final line break.
    QTest::newRow("the rest of the heading line stays")
        << QStringLiteral("## Today's summary\nx\n\n## To-dos & hand-offs\n- Book room\n") << true
        << QStringLiteral("& hand-offs\n- Book room");
    QTest::newRow("cut at the next heading")
        << QStringLiteral("## やるべきこと・申し送り\n- 見積もりを送る\n## メモ\n- 別") << false
        << QStringLiteral("・申し送り\n- 見積もりを送る");
    // "## To-do" lacks the final s and so is not the heading, which leaves the result empty.
    QTest::newRow("no heading") << QStringLiteral("## To-do\n- x") << true << QString();
    // The ideographic space counts as whitespace too, so a section made of blank lines is the same
    // as no section.
    QTest::newRow("only whitespace under it")
        << QStringLiteral("## やるべきこと\n \n\u3000\n## 次") << false << QString();
}

void TestDailyWrapUp::todoSection()
{
    QFETCH(QString, body);
    QFETCH(bool, english);
    QFETCH(QString, expected);
    QCOMPARE(DailyWrapUpService::todoSection(body, english), expected);
}

// The request of the provider path: sessions in start order (the caller's order among equal
// starts), short ones left out, the event title and the source label in the headers, the to-dos
// of the two latest earlier wrap-ups with the older first, and the glossary after the prompt.
void TestDailyWrapUp::providerPrompt()
{
    ServiceRig rig;
    rig.settings.setLocaleID(QStringLiteral("ja-JP"));
    rig.setInterfaceEnglish(true); // the recognition locale decides, not the interface
    rig.settings.setConsultBackend(AIBackend::LocalModel);
    rig.settings.setCorrectionGlossary(QStringLiteral("\n  Tovra\n"));
    // The blank lines around the answer are there to be trimmed: the notes expected below begin at
    // the heading and end at the last word.
    rig.script->answer(QStringLiteral("\n\n## 今日のまとめ\n本文\n\n"));
    FakeOnDeviceModel model;

    // Listed first but starting an hour after the day's first sessions, it has to come last in the
    // prompt. Its summary has blanks at both ends that must not reach the prompt.
    TranscriptSession withEvent =
        session(QStringLiteral("通話"), kDay.addSecs(3600), QStringLiteral("  予算を確認。\n"), 12,
                {source(QStringLiteral("Calls"), AudioSourceKind::Conferencing, 3)});
    // The event title replaces "通話" in the header, so the session's own title must not appear in
    // the request.
    withEvent.eventTitle = QStringLiteral("予算会議");
    // B and C start together and keep this order. "短い" starts earliest but has 9 segments, so it
    // is dropped, and the last one is dropped because its summary is only whitespace.
    const QList<TranscriptSession> sessions{
        withEvent,
        session(QStringLiteral("B"), kDay, QStringLiteral("Bの要約")),
        session(QStringLiteral("短い"), kDay.addSecs(-60), QStringLiteral("読まれない"), 9),
        session(QStringLiteral("C"), kDay, QStringLiteral("Cの要約")),
        session(QStringLiteral("空"), kDay.addSecs(60), QStringLiteral(" \n ")),
    };
    // Given newest first. The wrap-up of three days ago is never used, and the other two are
    // turned round so that the prompt reads from older to newer with "---" between them.
    const Priors priors{
        {kDay.addDays(-1), QStringLiteral("## やるべきこと\n- 昨日の課題を片付ける")},
        {kDay.addDays(-2),
         QStringLiteral("## まとめ\nなし\n## やるべきこと・申し送り\n- 一昨日の課題を片付ける\n\n## 他")},
        {kDay.addDays(-3), QStringLiteral("## やるべきこと\n- 読まれない")},
    };
    QCOMPARE(wrapUp(DailyWrapUpService(rig.settings, rig.factory, model, fileUpdate()), sessions, priors),
             QStringLiteral("## 今日のまとめ\n本文"));

    // One request in all: the stored summaries are reused, and the blank one does not cause a new
    // summary to be made.
    QCOMPARE(rig.script->calls.size(), 1);
    QCOMPARE(rig.script->calls.first().system,
             DailyWrapUpService::systemText(false)
                 + QStringLiteral("\n\n【用語集・事前知識(固有名詞・用語の表記はこれを優先)】\nTovra"));
    QCOMPARE(rig.script->calls.first().user,
             QStringLiteral("【前日までの「やるべきこと」(継続確認用。今日の出来事として再掲載しない)】\n"
                            "・申し送り\n- 一昨日の課題を片付ける\n\n---\n\n- 昨日の課題を片付ける"
                            "\n\n【今日の会議要約】\n"
                            "【B】\nBの要約\n\n【C】\nCの要約\n\n【予算会議｜音源: Calls(会議アプリ)】\n予算を確認。"));
    // The provider path must not open an on-device session, not even as a helper.
    QVERIFY(model.sessions.empty());

    // In English; the items cut to their last 40,000 characters, the earlier to-dos not.
    ServiceRig english;
    // The odd case and the underscore check that the locale is still taken as English.
    english.settings.setLocaleID(QStringLiteral("EN_us"));
    english.settings.setConsultBackend(AIBackend::LocalModel);
    english.script->answer(QStringLiteral("notes"));
    // Two summaries of 30,000 characters with their headers come to 60,047, well over the limit of
    // 40,000.
    const QString longSummary = QString(30000, u'x');
    const QList<TranscriptSession> big{session(QStringLiteral("One"), kDay, longSummary, 12,
                                               {source(QStringLiteral("Calls"), AudioSourceKind::Conferencing, 3)}),
                                       session(QStringLiteral("Two"), kDay.addSecs(60), longSummary)};
    // The empty to-do section of the latest day adds neither text nor a "---" separator, so the
    // older day's items stand alone.
    QCOMPARE(wrapUp(DailyWrapUpService(english.settings, english.factory, model, fileUpdate()), big,
                    {{kDay.addDays(-1), QStringLiteral("## To-dos\n")},
                     {kDay.addDays(-2), QStringLiteral("## To-dos & hand-offs\n- Book room")}}),
             QStringLiteral("notes"));
    // The last 40,000 characters are the 30,000 of the second summary, the 8 of the break and
    // header before it, and 9,992 of the first summary. The first session's header is therefore
    // lost.
    const QString full = QStringLiteral("【One｜source: Calls (conferencing app)】\n") + longSummary
        + QStringLiteral("\n\n【Two】\n") + longSummary;
    QCOMPARE(english.script->calls.first().user,
             QStringLiteral("[Previous days' to-dos (continuity check only — do not restate as today)]\n"
                            "& hand-offs\n- Book room\n\n[Today's meeting summaries]\n")
                 + full.right(40000));
    QCOMPARE(english.script->calls.first().system, DailyWrapUpService::systemText(true));
}

// Nothing to report is nothing, without a summary or a wrap-up asked for.
void TestDailyWrapUp::shortSessionsGiveNothing()
{
    ServiceRig rig;
    rig.settings.setConsultBackend(AIBackend::LocalModel);
    FakeOnDeviceModel model;
    // Neither has enough segments. The first would need a summary and the second has one, so
    // length must be checked before anything is summarized and holds even when a summary exists.
    const QList<TranscriptSession> sessions{session(QStringLiteral("a"), kDay, {}, 9),
                                            session(QStringLiteral("b"), kDay, QStringLiteral("要約"), 9)};
    QCOMPARE(wrapUp(DailyWrapUpService(rig.settings, rig.factory, model, fileUpdate()), sessions), std::nullopt);
    QVERIFY(rig.script->calls.isEmpty());
    QVERIFY(model.sessions.empty());
}

// Sessions without a summary are summarized one after another in start order; one whose summary
// fails is left out and the others still make the notes.
void TestDailyWrapUp::summariesMadeInStartOrder()
{
    ServiceRig rig;
    rig.settings.setConsultBackend(AIBackend::LocalModel);
    FakeOnDeviceModel model;
    // Listed latest first, so that passing the order checks below needs a real sort by start time.
    const QList<TranscriptSession> sessions{session(QStringLiteral("夕会"), kDay.addSecs(7200), {}),
                                            session(QStringLiteral("昼会"), kDay.addSecs(3600), {}),
                                            session(QStringLiteral("朝会"), kDay, {})};
    for (const TranscriptSession &s : sessions)
        QVERIFY(SessionPersistence::save(s));
    // The script hands out its replies in the order queued: morning summary, a failure for noon,
    // evening summary, then the notes. A change in the order of calls would put a reply under the
    // wrong session.
    rig.script->answer(QStringLiteral("- 朝の要約"));
    rig.script->fail(APIError::http(APIError::Client::OpenAICompatible, 500, QStringLiteral("down")));
    rig.script->answer(QStringLiteral("- 夕の要約"));
    rig.script->answer(QStringLiteral("notes"));

    QCOMPARE(wrapUp(DailyWrapUpService(rig.settings, rig.factory, model, fileUpdate()), sessions),
             QStringLiteral("notes"));
    // Three summary requests and one for the notes, so the failed one is not tried again.
    QCOMPARE(rig.script->calls.size(), 4);
    QVERIFY(rig.script->calls.at(0).user.contains(QStringLiteral("朝会")));
    QVERIFY(rig.script->calls.at(1).user.contains(QStringLiteral("昼会")));
    QVERIFY(rig.script->calls.at(2).user.contains(QStringLiteral("夕会")));
    // The noon meeting leaves no header or gap behind; the notes are asked for from the two
    // summaries that succeeded.
    QCOMPARE(rig.script->calls.at(3).user, QStringLiteral("【朝会】\n- 朝の要約\n\n【夕会】\n- 夕の要約"));
}

// One wrap-up through the real OpenAI-compatible client.
void TestDailyWrapUp::hostedClient()
{
    LocalHTTPServer server;
    QVERIFY(server.listen());
    // The reply is a chat completion whose text has line breaks at both ends, to show that this
    // client's answers are trimmed as the scripted ones are.
    server.setHandler([](const LocalHTTPServer::Request &) {
        return json(chatCompletion(QStringLiteral("\n## Today's summary\nBudget day.\n")));
    });
    ServiceRig rig;
    rig.settings.setLocaleID(QStringLiteral("en-US"));
    rig.settings.setConsultBackend(AIBackend::OpenAICompatible);
    rig.settings.setConsultModel(QStringLiteral("notes-1"));
    rig.settings.setAPIBaseURL(server.baseURL().toString() + QStringLiteral("/v1"));
    // The key is stored under the account name from the backend table, not under a literal, so the
    // test follows the table if that name changes.
    rig.secrets.set(QStringLiteral("sk-local"),
                    QString::fromLatin1(BackendTable::of(AIBackend::OpenAICompatible).account));
    FakeOnDeviceModel model;

    QCOMPARE(wrapUp(DailyWrapUpService(rig.settings, rig.factory, model, fileUpdate()),
                    {session(QStringLiteral("Budget"), kDay, QStringLiteral("Budget approved."))}),
             QStringLiteral("## Today's summary\nBudget day."));
    // A stored summary means the notes are the sole request; a second one would point to a
    // needless summary or a retry.
    QCOMPARE(server.requests().size(), 1);
    const LocalHTTPServer::Request &request = server.requests().first();
    QCOMPARE(QJsonDocument::fromJson(request.body).object().value(u"model").toString(), QStringLiteral("notes-1"));
    const auto [system, user] = chatMessages(request);
    QCOMPARE(system, DailyWrapUpService::systemText(true));
    QCOMPARE(user, QStringLiteral("【Budget】\nBudget approved."));
}

void TestDailyWrapUp::hostileAnswersGiveNothing_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("logged");

    // The status is 200, so the failure has to be noticed from the body and not from the HTTP
    // code.
    QTest::newRow("an HTML page where JSON belongs")
        << 200 << QByteArray("text/html") << QByteArray("<html><body><h1>Welcome to nginx!</h1></body></html>") << true;
    QTest::newRow("a refused request") << 502 << QByteArray("text/plain") << QByteArray("bad gateway") << true;
    // A well-formed answer with nothing in it gives no notes either, but it is not an error and
    // leaves no line in the log.
    QTest::newRow("an answer of blank lines")
        << 200 << QByteArray("application/json") << chatCompletion(QStringLiteral("\n \n\u3000")) << false;
}

// A failure never comes back as notes, empty or not.
void TestDailyWrapUp::hostileAnswersGiveNothing()
{
    QFETCH(int, status);
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, body);
    QFETCH(bool, logged);

    LocalHTTPServer server;
    QVERIFY(server.listen());
    // The handler refers to the row's values instead of copying them. They are declared before the
    // server and so outlive it.
    server.setHandler(
        [&](const LocalHTTPServer::Request &) { return LocalHTTPServer::answer(status, contentType, body); });
    ServiceRig rig;
    rig.settings.setConsultBackend(AIBackend::OpenAICompatible);
    rig.settings.setAPIModel(QStringLiteral("m"));
    rig.settings.setAPIBaseURL(server.baseURL().toString() + QStringLiteral("/v1"));
    FakeOnDeviceModel model;

    // Drops messages left by earlier rows, so the count below belongs to this run alone. Since
    // wrapUp() returns a marker for a failed task, nullopt here also proves that the service dealt
    // with the error itself.
    m_log.take();
    QCOMPARE(wrapUp(DailyWrapUpService(rig.settings, rig.factory, model, fileUpdate()),
                    {session(QStringLiteral("会議"), kDay, QStringLiteral("要約"))}),
             std::nullopt);
    const QStringList lines = m_log.takeDebugMessages(u"ラップアップ生成エラー: ");
    QCOMPARE(lines.size(), logged ? 1 : 0);
}

// The on-device notes of a day with one meeting and one video, as the model fails to help (no
// lead, to-dos unmerged): the lead falls back to the headline; the to-dos are the meeting's that
// say more than a title or a word, then those still open in the two latest earlier wrap-ups, each
// carried once, from the most recent.
void TestDailyWrapUp::onDeviceExample()
{
    ServiceRig rig;
    rig.settings.setLocaleID(QStringLiteral("en-US"));
    FakeOnDeviceModel model;

    // The video comes first in the list but has its own section after the meetings. Its to-do,
    // "Watch part two", must not reach the to-do list. In the meeting, "Weekly" is dropped as part
    // of the title and "deck" as a single word.
    const QList<TranscriptSession> sessions{
        session(QStringLiteral("Player"), kDay.addSecs(3600),
                QStringLiteral("A talk on compilers.\nCovers parsing.\n- TODO: Watch part two"), 12,
                {source(QStringLiteral("Player"), AudioSourceKind::Media, 7)}),
        session(
            QStringLiteral("Weekly sync"), kDay,
            QStringLiteral("Budget approved for Q3.\nThe team agreed on the launch date.\n"
                           "  - TODO:   Send the deck to the client\n- TODO: Weekly\n- TODO: deck\n- TODO: Book room"),
            12, {source(QStringLiteral("Calls"), AudioSourceKind::Conferencing, 7)}),
    };
    // "Book room" is already among today's to-dos and is not carried. "Review the budget" is in
    // both wrap-ups and appears once, tagged 5/13 from the newer, which leaves "Call the vendor"
    // for 5/12.
    const Priors priors{{QDateTime(QDate(2026, 5, 13), QTime(18, 0)),
                         QStringLiteral("## To-dos & hand-offs\n- Book room\n- Review the budget\n")},
                        {QDateTime(QDate(2026, 5, 12), QTime(18, 0)),
                         QStringLiteral("## To-dos\n- Review the budget\n- Call the vendor")}};
    // Meeting summaries keep their lines, indented by two blanks, while those of a video are
    // joined into one line. The source label is shown for the video and not for the meeting.
    QCOMPARE(wrapUp(DailyWrapUpService(rig.settings, rig.factory, model, fileUpdate()), sessions, priors),
             QStringLiteral("## Today's summary\n"
                            "Budget approved for Q3.\n"
                            "\n"
                            "## Highlights by meeting\n"
                            "- **Weekly sync**(09:30)\n"
                            "  Budget approved for Q3.\n"
                            "  The team agreed on the launch date.\n"
                            "\n"
                            "## Watched & listened\n"
                            "- **Player (media playback)**: A talk on compilers. Covers parsing.\n"
                            "\n"
                            "## To-dos & hand-offs\n"
                            "- Send the deck to the client\n"
                            "- Book room\n"
                            "- Review the budget (carried over from 5/13)\n"
                            "- Call the vendor (carried over from 5/12)"));
    QVERIFY(rig.script->calls.isEmpty());
}

void TestDailyWrapUp::headline_data()
{
    QTest::addColumn<QString>("firstLine");
    QTest::addColumn<QString>("expected");

    const QString sixty = QString(60, u'あ');
    // The limit is 60 characters before the ellipsis: 60 pass unchanged, and 61 become the first
    // 60 plus "…", which is 61 again.
    QTest::newRow("60 characters whole") << sixty << sixty;
    QTest::newRow("61 characters cut") << sixty + u'い' << sixty + u'…';
    // The line has 80 characters, and its full stop is the 40th, so the headline ends there as a
    // whole sentence without an ellipsis.
    QTest::newRow("a full stop at 40 ends it")
        << QString(39, u'あ') + u'。' + QString(40, u'い') << QString(39, u'あ') + u'。';
    // Stopping at the 30th character would leave too little, so the ordinary cut applies: 30
    // characters up to the stop, 30 more, then "…".
    QTest::newRow("a full stop at 30 is too early")
        << QString(29, u'あ') + u'。' + QString(50, u'い') << QString(29, u'あ') + u'。' + QString(30, u'い') + u'…';
    QTest::newRow("blanks trimmed, empty lines skipped")
        << QStringLiteral("\n\u3000 要点 \t\n次") << QStringLiteral("要点");
}

// A meeting's headline, seen in the lead made of headlines when the model gives none.
void TestDailyWrapUp::headline()
{
    QFETCH(QString, firstLine);
    QFETCH(QString, expected);
    ServiceRig rig;
    FakeOnDeviceModel model;
    const std::optional<QString> notes = wrapUp(DailyWrapUpService(rig.settings, rig.factory, model, fileUpdate()),
                                                {session(QStringLiteral("会議"), kDay, firstLine + u'\n' + u'x')});
    QVERIFY(notes);
    QCOMPARE(notes->split(u'\n').value(1), expected);
}

void TestDailyWrapUp::onDeviceSections_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<bool>("media");
    QTest::addColumn<QString>("expected");

    // With no media session the section for watched items is left out entirely, whereas the to-do
    // section stays and says there is nothing.
    QTest::newRow("Japanese meeting without to-dos")
        << QStringLiteral("ja-JP") << false
        << QStringLiteral("## 今日のまとめ\n短い会議。\n\n## 会議ごとの要点\n- **会議**(09:30)\n  短い会議。\n\n"
                          "## やるべきこと・申し送り\n- 特になし");
    // The summary and meeting headings stay even with nothing under them. The empty lead still
    // takes up a line, hence two blank lines before the next heading. The summary's own text is
    // not translated.
    QTest::newRow("English, media only: no lead, no meetings")
        << QStringLiteral("en-GB") << true
        << QStringLiteral("## Today's summary\n\n\n## Highlights by meeting\n\n## Watched & listened\n"
                          "- **Player (media playback)**: 短い会議。\n\n## To-dos & hand-offs\n- (none)");
}

void TestDailyWrapUp::onDeviceSections()
{
    QFETCH(QString, locale);
    QFETCH(bool, media);
    QFETCH(QString, expected);
    ServiceRig rig;
    rig.settings.setLocaleID(locale);
    FakeOnDeviceModel model;
    TranscriptSession s = session(QStringLiteral("会議"), kDay, QStringLiteral("短い会議。"));
    // The media source is all that moves the session from the meetings to the watched items; its
    // title and summary are the same in both rows.
    if (media)
        s.audioSources = Observations{source(QStringLiteral("Player"), AudioSourceKind::Media, 1)};
    QCOMPARE(wrapUp(DailyWrapUpService(rig.settings, rig.factory, model, fileUpdate()), {s}), expected);
}

void TestDailyWrapUp::unavailableModelGivesNothing()
{
    ServiceRig rig;
    FakeOnDeviceModel model;
    // Both uses are switched off, so the service cannot fall back from one to the other.
    model.availabilities[OnDeviceModelUse::Default] = {false, QStringLiteral("no model")};
    model.availabilities[OnDeviceModelUse::PermissiveContentTransformations] = {false, QStringLiteral("no model")};
    m_log.take();
    QCOMPARE(wrapUp(DailyWrapUpService(rig.settings, rig.factory, model, fileUpdate()),
                    {session(QStringLiteral("会議"), kDay, QStringLiteral("要約"))}),
             std::nullopt);
    // Comparing the whole list checks that the reason is logged once and not repeated per session
    // or per use.
    QCOMPARE(m_log.takeDebugMessages(u"ラップアップ: "),
             QStringList{QStringLiteral("ラップアップ: オンデバイスモデルが利用できません")});
    QVERIFY(model.sessions.empty());
}

// Runs with an application object but no GUI, so no display is needed. The class is declared in
// this source file, so its moc output has to be included at the end.
QTEST_GUILESS_MAIN(TestDailyWrapUp)
#include "tst_dailywrapup.moc"
