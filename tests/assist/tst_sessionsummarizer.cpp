/*
 * Tests one summary of a session from transcript to stored file, over three routes chosen by the
 * backend setting: a scripted provider, the on-device generator, and the real HTTP client against
 * a local server. Typically a test saves a session, queues a reply, runs summarize(), and compares
 * the returned text, the prompts that reached the model, the summary now in the file, and the log.
 * init() gives each run a new on-device fake and an empty log, while the temporary data directory
 * is shared. Replies and the file must be in place before the task starts.
 */
#include "assist/sessionsummarizer.h"
#include "core/base/uuidtext.h"
#include "core/records/sessionpersistence.h"
#include "core/settings/backendtable.h"
#include "fakeondevicemodel.h"
#include "fileupdate.h"
#include "fulldisk.h"
#include "llm/apierror.h"
#include "servicerig.h"

#include <QTemporaryDir>
#include <QTest>

using namespace tovra;
using namespace tovra::test;

using Sources = QList<AudioSourceObservation>;
Q_DECLARE_METATYPE(std::optional<QString>)
Q_DECLARE_METATYPE(std::optional<Sources>)
Q_DECLARE_METATYPE(tovra::test::LocalHTTPServer::Response)

namespace {

// "が" written as "か" and a combining sound mark: one character of two code units.
const QString decomposedGa = QStringLiteral("か\u3099");

const QDateTime someTime = QDateTime(QDate(2026, 12, 15), QTime(10, 0), Qt::UTC);

// Puts one segment per text, in order, into a session that is not saved yet. The default title
// matters: subject_data() expects it in the headings where neither an event nor a page title is
// used.
TranscriptSession makeSession(const QStringList &texts, const QString &title = QStringLiteral("セッション"))
{
    TranscriptSession session;
    session.id = QUuid::createUuid();
    session.title = title;
    session.startedAt = someTime;
    session.endedAt = someTime.addSecs(600);
    session.engine = QStringLiteral("system");
    for (const QString &text : texts)
        session.segments.append(TranscriptSegment::make(text, session.engine, 0, 1, someTime, std::nullopt));
    return session;
}

// The app id comes from the sample count, so 9 gives app.9 and two sources with equal counts share
// one id. In the tie rows of subject_data() that leaves the kind, the page title and the place in
// the list as the only differences.
AudioSourceObservation source(AudioSourceKind kind, qint64 samples, std::optional<QString> pageTitle = std::nullopt)
{
    AudioSourceObservation observation;
    observation.appID = QStringLiteral("app.%1").arg(samples);
    observation.kind = kind;
    observation.samples = samples;
    observation.pageTitle = std::move(pageTitle);
    return observation;
}

// The four system texts as the model must receive them.
const QString japaneseMeeting = QStringLiteral(
    "あなたは会議メモの要約者です。文字起こし(誤認識を含む可能性あり)を、後から読み返して文脈を素早く把握できるよう日本"
    "語で簡潔にまとめます。出力は箇条書き 3〜6 行で、議題・決定事項・主要な論点・宿題(TODO)・登場した固有名詞を中心"
    "に。前置きや説明は不要。\n\n- 明らかな音声認識の誤り(社名・製品名・用語)は文脈から自然に補正してよい。確信が持て"
    "ない固有名詞は断定せず、ぼかすか省く。\n- 内容が乏しい・意味が取れない場合は、項目を埋めるための創作をせず「内容不"
    "十分(短い雑談・聞き取り不能など)」とだけ書く。");
const QString japaneseViewing = QStringLiteral(
    "あなたは視聴・聴取したコンテンツ(動画・配信・音声など)の要約者です。これは会議ではなく視聴記録です。文字起こし(誤"
    "認識を含む可能性あり)から、後で振り返れるよう日本語で簡潔にまとめます。出力は箇条書き3〜6 行で、コンテンツのテー"
    "マ・主な内容・要点・登場した固有名詞を中心に。決定事項や宿題(TODO)としては扱わないでください。前置きや説明は不"
    "要。");
const QString englishMeeting = QStringLiteral(
    "You summarize meeting notes. Concisely summarize the transcript (which may contain recognition errors) in English "
    "so it can be quickly reviewed later for context. Output 3–6 bullet points focused on the agenda, decisions, key "
    "discussion points, action items (TODOs), and any proper nouns mentioned. No preamble or explanation.\n\n- You may "
    "naturally fix obvious speech-recognition errors (company/product names, terms) from context. If unsure about a "
    "proper noun, soften or omit it rather than asserting it.\n- If the transcript is too thin or garbled to "
    "summarize, do NOT fabricate items to fill the format — just write \"insufficient content (brief chatter / "
    "unintelligible)\".");
const QString englishViewing = QStringLiteral(
    "You summarize watched/listened content (videos, streams, audio). This is not a meeting but a viewing record. From "
    "the transcript (which may contain recognition errors), concisely summarize it in English for later review. "
    "Output 3–6 bullet points focused on the content's theme, main points, and any proper nouns. Do not treat it as "
    "decisions or action items. No preamble or explanation.");

} // namespace

class TestSessionSummarizer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();

    void storedSummary_data();
    void storedSummary();
    void blankTranscriptAsksNothing();
    void providerCut_data();
    void providerCut();
    void systemTexts_data();
    void systemTexts();
    void subject_data();
    void subject();
    void glossary_data();
    void glossary();
    void providerReply_data();
    void providerReply();
    void unstoredSummaryStillAnswers_data();
    void unstoredSummaryStillAnswers();
    void onDeviceUnavailable();
    void onDeviceCut_data();
    void onDeviceCut();
    void onDevicePath_data();
    void onDevicePath();
    void editDuringSummarySurvives();
    void hostedClient();
    void hostedClientHostileAnswers_data();
    void hostedClientHostileAnswers();

private:
    struct Outcome
    {
        std::optional<QString> summary;
        QStringList log;
    };
    // One summary on the rig's backend (local model unless set: the scripted provider path).
    Outcome summarize(ServiceRig &rig, const TranscriptSession &session);

    QTemporaryDir m_home;
    SystemLogCapture m_log;
    std::unique_ptr<FakeOnDeviceModel> m_model;
    // A plain pointer into m_model, valid until the next init(); tests use it to set up the fake
    // and to read what it recorded.
    FakeOnDeviceModel *m_onDevice = nullptr;
};

void TestSessionSummarizer::initTestCase()
{
    QVERIFY(m_home.isValid());
    qputenv("XDG_RUNTIME_DIR", m_home.path().toUtf8());
    qputenv("XDG_DATA_HOME", m_home.filePath(QStringLiteral("data")).toUtf8());
}

// Qt Test calls this before each test function and each data row, so no row sees the log lines or
// the recorded sessions of another.
void TestSessionSummarizer::init()
{
    m_log.take();
    // The old fake is destroyed by this assignment, so m_onDevice must be set anew right after it.
    m_model = std::make_unique<FakeOnDeviceModel>();
    m_onDevice = m_model.get();
}

TestSessionSummarizer::Outcome TestSessionSummarizer::summarize(ServiceRig &rig, const TranscriptSession &session)
{
    // The summarizer is a temporary and gone after this statement, while the task may still be
    // running; the task therefore has to hold what it needs. The rig, the fake and the session
    // belong to the caller and stay alive during the wait.
    const auto probe =
        startTask(SessionSummarizer(rig.settings, rig.factory, *m_onDevice, fileUpdate()).summary(session));
    Outcome outcome;
    // If the wait gave up or the task threw, there is no value to read, so an empty outcome is
    // returned with a warning. QVERIFY cannot stand here, as its bare return does not fit a
    // function with a result.
    if (!spinUntil([&] { return probe->done; }) || probe->error) {
        qWarning("the summary did not end normally");
        return outcome;
    }
    outcome.summary = *probe->value;
    outcome.log = m_log.takeDebugMessages(u"要約");
    return outcome;
}

// Draws the line between stored and absent: what counts is length, not content. Three spaces are
// returned untouched and no model is asked, while an empty string is treated like no summary.
void TestSessionSummarizer::storedSummary_data()
{
    QTest::addColumn<std::optional<QString>>("stored");
    QTest::addColumn<bool>("asked");
    QTest::addColumn<QString>("expected");

    QTest::newRow("a stored summary of spaces is returned as it is")
        << std::optional<QString>(QStringLiteral("   ")) << false << QStringLiteral("   ");
    QTest::newRow("a stored summary") << std::optional<QString>(QStringLiteral(" - 前回 \n")) << false
                                      << QStringLiteral(" - 前回 \n");
    QTest::newRow("an empty stored summary counts as absent")
        << std::optional<QString>(QString()) << true << QStringLiteral("- 新しい要約");
    QTest::newRow("no summary") << std::optional<QString>() << true << QStringLiteral("- 新しい要約");
}

void TestSessionSummarizer::storedSummary()
{
    QFETCH(std::optional<QString>, stored);
    QFETCH(bool, asked);
    QFETCH(QString, expected);

    ServiceRig rig;
    rig.settings.setConsultBackend(AIBackend::LocalModel);
    // Queued in each row, also where it must stay unused; a wrong call then shows as a changed
    // summary and a call count of 1.
    rig.script->answer(QStringLiteral("\n- 新しい要約  \n"));
    TranscriptSession session = makeSession({QStringLiteral("予算について話しました。")});
    session.summary = stored;
    QVERIFY(SessionPersistence::save(session));

    const Outcome outcome = summarize(rig, session);
    QCOMPARE(outcome.summary, std::optional<QString>(expected));
    QCOMPARE(rig.script->calls.size(), asked ? 1 : 0);
    // A new summary is in the file, trimmed as returned; a stored one is left alone.
    QCOMPARE(SessionPersistence::load(session.id)->summary, asked ? std::optional<QString>(expected) : stored);
    QVERIFY(outcome.log.isEmpty());
}

// Runs both routes, since each has its own way to a model: the provider may get no call and the
// on-device fake no session. Blanks, line feeds, a tab and the ideographic space U+3000 all count
// as empty, and so do the line feeds that join the three segments.
void TestSessionSummarizer::blankTranscriptAsksNothing()
{
    for (const AIBackend backend : {AIBackend::LocalModel, AIBackend::OnDevice}) {
        ServiceRig rig;
        rig.settings.setConsultBackend(backend);
        const TranscriptSession session =
            makeSession({QStringLiteral("  "), QStringLiteral("\n\n"), QStringLiteral("\u3000\t")});
        QVERIFY(SessionPersistence::save(session));
        const Outcome outcome = summarize(rig, session);
        QCOMPARE(outcome.summary, std::nullopt);
        QVERIFY(rig.script->calls.isEmpty());
        QVERIFY(m_onDevice->sessions.empty());
        QVERIFY(outcome.log.isEmpty());
        QCOMPARE(SessionPersistence::load(session.id)->summary, std::nullopt);
    }
}

// The limit is 12,000 characters as a reader counts them, and what exceeds it is taken from the
// start, so the end of the transcript is kept.
void TestSessionSummarizer::providerCut_data()
{
    QTest::addColumn<QStringList>("segments");
    QTest::addColumn<QString>("sent");

    // 11,999 characters of two code units and one of a single unit make 12,000 characters but
    // 23,999 code units. A cut that counted code units would throw away about half, and could part
    // か from its sound mark.
    const QString full = decomposedGa.repeated(11999) + QStringLiteral("終");
    QTest::newRow("12,000 characters go whole") << QStringList{full} << full;
    QTest::newRow("12,001 characters lose the first") << QStringList{QStringLiteral("始") + full} << full;
    QTest::newRow("segments joined by one line feed, ends trimmed")
        << QStringList{QStringLiteral("\n  一行目"), QStringLiteral("二行目"), QStringLiteral("三行目 \n")}
        << QStringLiteral("一行目\n二行目\n三行目");
    // 6,000 + 1 + 6,000 = 12,001 characters, so one a is dropped and 5,999 are left. If the line
    // feed were not counted, all would be sent.
    QTest::newRow("the joining line feeds count")
        << QStringList{QStringLiteral("a").repeated(6000), QStringLiteral("b").repeated(6000)}
        << QStringLiteral("a").repeated(5999) + QStringLiteral("\n") + QStringLiteral("b").repeated(6000);
}

// The local-model backend takes the provider path with its cut, whichever provider the factory
// hands out for it (here the on-device provider in its place), never the on-device generator.
void TestSessionSummarizer::providerCut()
{
    QFETCH(QStringList, segments);
    QFETCH(QString, sent);

    ServiceRig rig;
    rig.settings.setLocaleID(QStringLiteral("ja-JP"));
    rig.settings.setConsultBackend(AIBackend::LocalModel);
    rig.script->answer(QStringLiteral("- 要点"));
    const TranscriptSession session = makeSession(segments, QStringLiteral("定例"));
    QVERIFY(SessionPersistence::save(session));
    const Outcome outcome = summarize(rig, session);
    QCOMPARE(outcome.summary, std::optional<QString>(QStringLiteral("- 要点")));
    QCOMPARE(rig.script->calls.size(), 1);
    // The heading comes on top of the cut text and is not counted in the 12,000, or the row with
    // exactly 12,000 characters would lose some at its start.
    QCOMPARE(rig.script->calls.first().user, QStringLiteral("【定例】\n") + sent);
    QCOMPARE(rig.script->calls.first().system, japaneseMeeting);
    QVERIFY(m_onDevice->sessions.empty());
}

// Language and kind of session choose the text together. A locale that begins with en, in either
// letter case, gives English. The fr-en row shows that en further on does not count, and that a
// locale which is neither English nor Japanese gets the Japanese text.
void TestSessionSummarizer::systemTexts_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<bool>("viewing");
    QTest::addColumn<QString>("system");

    QTest::newRow("ja-JP meeting") << QStringLiteral("ja-JP") << false << japaneseMeeting;
    QTest::newRow("ja-JP viewing") << QStringLiteral("ja-JP") << true << japaneseViewing;
    QTest::newRow("EN-gb meeting") << QStringLiteral("EN-gb") << false << englishMeeting;
    QTest::newRow("en-US viewing") << QStringLiteral("en-US") << true << englishViewing;
    QTest::newRow("en only later is Japanese") << QStringLiteral("fr-en") << false << japaneseMeeting;
}

void TestSessionSummarizer::systemTexts()
{
    QFETCH(QString, locale);
    QFETCH(bool, viewing);
    QFETCH(QString, system);

    ServiceRig rig;
    rig.settings.setConsultBackend(AIBackend::LocalModel);
    rig.settings.setLocaleID(locale);
    rig.script->answer(QStringLiteral("- point"));
    TranscriptSession session = makeSession({QStringLiteral("We watched a talk.")});
    if (viewing)
        session.audioSources = Sources{source(AudioSourceKind::Media, 5, QStringLiteral("Talk"))};
    QVERIFY(SessionPersistence::save(session));
    summarize(rig, session);
    QCOMPARE(rig.script->calls.size(), 1);
    QCOMPARE(rig.script->calls.first().system, system);
    // The helper must give the same text as the one really sent, since glossary() builds its
    // expectation from it.
    QCOMPARE(SessionSummarizer::systemText(locale.startsWith(u"en", Qt::CaseInsensitive), viewing), system);
}

// The source with the most samples decides, and the first listed wins a tie. If it is media, the
// heading is 視聴 with the page title, or with the session title when there is none, and the event
// is ignored. In the other rows the heading is the event title, or the session title without an
// event, and the session counts as a meeting.
void TestSessionSummarizer::subject_data()
{
    QTest::addColumn<std::optional<Sources>>("sources");
    QTest::addColumn<std::optional<QString>>("eventTitle");
    QTest::addColumn<QString>("heading");
    QTest::addColumn<bool>("viewing");

    const std::optional<QString> event = QStringLiteral("週次定例");
    const std::optional<QString> noEvent;
    QTest::newRow("no sources: the event")
        << std::optional<Sources>() << event << QStringLiteral("【週次定例】") << false;
    QTest::newRow("no sources, no event: the title")
        << std::optional<Sources>() << noEvent << QStringLiteral("【セッション】") << false;
    // Present but empty counts as given: the check is for a value, not for text, so the session
    // title does not step in. The empty list of sources acts like no list.
    QTest::newRow("an empty event title is used")
        << std::optional<Sources>(Sources{}) << std::optional<QString>(QString()) << QStringLiteral("【】") << false;
    QTest::newRow("media with a page title")
        << std::optional<Sources>(Sources{source(AudioSourceKind::Media, 9, QStringLiteral("講演動画"))}) << event
        << QStringLiteral("【視聴: 講演動画】") << true;
    QTest::newRow("media without a page title: the title, not the event")
        << std::optional<Sources>(Sources{source(AudioSourceKind::Media, 9)}) << event
        << QStringLiteral("【視聴: セッション】") << true;
    QTest::newRow("a tie: media listed first") << std::optional<Sources>(
        Sources{source(AudioSourceKind::Media, 4, QStringLiteral("配信")), source(AudioSourceKind::Conferencing, 4)})
                                               << event << QStringLiteral("【視聴: 配信】") << true;
    // The sources of the row above in the other order: still 4 samples against 4, but now
    // conferencing comes first, which turns the viewing into a meeting.
    QTest::newRow("a tie: conferencing listed first") << std::optional<Sources>(
        Sources{source(AudioSourceKind::Conferencing, 4), source(AudioSourceKind::Media, 4, QStringLiteral("配信"))})
                                                      << event << QStringLiteral("【週次定例】") << false;
    QTest::newRow("a browser heard most")
        << std::optional<Sources>(Sources{source(AudioSourceKind::Media, 2, QStringLiteral("配信")),
                                          source(AudioSourceKind::Browser, 7, QStringLiteral("ページ"))})
        << noEvent << QStringLiteral("【セッション】") << false;
}

void TestSessionSummarizer::subject()
{
    QFETCH(std::optional<Sources>, sources);
    QFETCH(std::optional<QString>, eventTitle);
    QFETCH(QString, heading);
    QFETCH(bool, viewing);

    ServiceRig rig;
    rig.settings.setLocaleID(QStringLiteral("ja-JP"));
    rig.settings.setConsultBackend(AIBackend::LocalModel);
    rig.script->answer(QStringLiteral("- 要点"));
    TranscriptSession session = makeSession({QStringLiteral("本文")});
    session.audioSources = sources;
    session.eventTitle = eventTitle;
    QVERIFY(SessionPersistence::save(session));
    summarize(rig, session);
    QCOMPARE(rig.script->calls.size(), 1);
    QCOMPARE(rig.script->calls.first().user, heading + QStringLiteral("\n本文"));
    QCOMPARE(rig.script->calls.first().system, viewing ? japaneseViewing : japaneseMeeting);
}

void TestSessionSummarizer::glossary_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("glossary");
    QTest::addColumn<QString>("block"); // appended to the system text

    QTest::newRow("none") << QStringLiteral("ja-JP") << QString() << QString();
    // Blank lines and an ideographic space are no glossary: the glossary heading is not sent
    // without entries below it.
    QTest::newRow("only blank lines") << QStringLiteral("ja-JP") << QStringLiteral(" \n\n\u3000\n") << QString();
    // The outer trim takes the line feeds and the blank before 東京, but the two blanks before
    // Kubernetes lie inside the text and stay. The lines are passed on as written here, unlike on
    // the on-device path.
    QTest::newRow("Japanese: trimmed as a whole, inner lines untouched")
        << QStringLiteral("ja-JP") << QStringLiteral("\n 東京 → 東京都\n  Kubernetes \n\n")
        << QStringLiteral("\n\n【用語集・事前知識(固有名詞・用語の表記はこれを優先)】\n東京 → 東京都\n  Kubernetes");
    QTest::newRow("English") << QStringLiteral("en-US") << QStringLiteral("Tovra")
                             << QStringLiteral("\n\n[Glossary — prefer these spellings for names/terms]\nTovra");
}

void TestSessionSummarizer::glossary()
{
    QFETCH(QString, locale);
    QFETCH(QString, glossary);
    QFETCH(QString, block);

    ServiceRig rig;
    rig.settings.setConsultBackend(AIBackend::LocalModel);
    rig.settings.setLocaleID(locale);
    rig.settings.setCorrectionGlossary(glossary);
    rig.script->answer(QStringLiteral("- 要点"));
    const TranscriptSession session = makeSession({QStringLiteral("本文")});
    QVERIFY(SessionPersistence::save(session));
    summarize(rig, session);
    QCOMPARE(rig.script->calls.size(), 1);
    // The block comes last, so the fixed text in front of it has to be unchanged. The letter case
    // of en need not be handled here, as the rows use just ja-JP and en-US.
    QCOMPARE(rig.script->calls.first().system, SessionSummarizer::systemText(locale.startsWith(u"en"), false) + block);
}

void TestSessionSummarizer::providerReply_data()
{
    QTest::addColumn<bool>("fails");
    QTest::addColumn<QString>("reply");
    QTest::addColumn<std::optional<QString>>("expected");

    // Only the outside is trimmed, the ideographic space included; the line feed between the two
    // points stays.
    QTest::newRow("stored and returned trimmed") << false << QStringLiteral("\n  - 議題\n- 決定 \u3000\n")
                                                 << std::optional<QString>(QStringLiteral("- 議題\n- 決定"));
    // Stored untrimmed, such a reply would be returned as the summary from then on, as
    // storedSummary() shows for spaces, so it must come to nothing.
    QTest::newRow("only whitespace: nothing") << false << QStringLiteral(" \n\t\u3000 ") << std::optional<QString>();
    QTest::newRow("a provider error: nothing") << true << QString() << std::optional<QString>();
}

void TestSessionSummarizer::providerReply()
{
    QFETCH(bool, fails);
    QFETCH(QString, reply);
    QFETCH(std::optional<QString>, expected);

    ServiceRig rig;
    rig.settings.setConsultBackend(AIBackend::LocalModel);
    const APIError error = APIError::http(APIError::Client::OpenAICompatible, 502, QStringLiteral("bad gateway"));
    if (fails)
        rig.script->fail(error);
    else
        rig.script->answer(reply);
    const TranscriptSession session = makeSession({QStringLiteral("本文")});
    QVERIFY(SessionPersistence::save(session));
    const Outcome outcome = summarize(rig, session);
    QCOMPARE(outcome.summary, expected);
    QCOMPARE(SessionPersistence::load(session.id)->summary, expected);
    // The error does not reach the caller as an exception; the log line is its trace. A blank
    // reply leaves not even that.
    QCOMPARE(outcome.log, fails ? QStringList{QStringLiteral("要約エラー: ") + error.description()} : QStringList());
}

void TestSessionSummarizer::unstoredSummaryStillAnswers_data()
{
    QTest::addColumn<bool>("removed"); // else the disk is full

    QTest::newRow("the session was deleted meanwhile") << true;
    QTest::newRow("the write fails") << false;
}

// A summary that cannot be stored is still the answer: a deleted session stays deleted (no file
// comes back), a failed write keeps the old file and logs only its own line.
void TestSessionSummarizer::unstoredSummaryStillAnswers()
{
    QFETCH(bool, removed);

    ServiceRig rig;
    rig.settings.setConsultBackend(AIBackend::LocalModel);
    rig.script->answer(QStringLiteral("- 要点"));
    const TranscriptSession session = makeSession({QStringLiteral("本文")});
    const QString path = SessionPersistence::directory() + u'/' + uuidText(session.id) + QStringLiteral(".json");
    // The session is never saved in this row, which for the store is the same as one deleted
    // meanwhile: there is no file to update, and none may be created.
    if (removed) {
        const Outcome outcome = summarize(rig, session);
        QCOMPARE(outcome.summary, std::optional<QString>(QStringLiteral("- 要点")));
        QVERIFY(!QFile::exists(path));
        return;
    }
    // Saved first, while writing still works: the old file has to exist for the later check that
    // it is kept.
    QVERIFY(SessionPersistence::save(session));
    TOVRA_PREPARE_FULL_DISK(full, FullDisk::Kind::FileSizeLimit, SessionPersistence::directory());
    m_log.take();
    QVERIFY(full->fill(64));
    // Started by hand and not through summarize(), because the limit has to be lifted between the
    // end of the task and the checks, and because all log lines are wanted, not just those under
    // 要約.
    const auto probe =
        startTask(SessionSummarizer(rig.settings, rig.factory, *m_onDevice, fileUpdate()).summary(session));
    QVERIFY(spinUntil([&] { return probe->done; }));
    full->release();
    QVERIFY(!probe->error);
    QCOMPARE(*probe->value, std::optional<QString>(QStringLiteral("- 要点")));
    const QStringList lines = m_log.lines();
    QVERIFY2(std::any_of(lines.begin(), lines.end(),
                         [](const QString &line) { return line.contains(QStringLiteral("セッション保存に失敗: ")); }),
             qPrintable(lines.join(u'\n')));
    QVERIFY(m_log.takeDebugMessages(u"要約").isEmpty());
    QVERIFY(QFile::exists(path));
    // The file still loads, so the failed write has not left a half-written one; it just lacks the
    // summary.
    QCOMPARE(SessionPersistence::load(session.id)->summary, std::nullopt);
}

void TestSessionSummarizer::onDeviceUnavailable()
{
    ServiceRig rig;
    rig.settings.setConsultBackend(AIBackend::OnDevice);
    // Availability is kept per use, so the fake must refuse the very one the summary needs. The
    // reason given here does not appear in the expected log line.
    m_onDevice->availabilities[OnDeviceModelUse::PermissiveContentTransformations] = {false,
                                                                                      QStringLiteral("no model")};
    const TranscriptSession session = makeSession({QStringLiteral("本文")});
    QVERIFY(SessionPersistence::save(session));
    const Outcome outcome = summarize(rig, session);
    QCOMPARE(outcome.summary, std::nullopt);
    QCOMPARE(outcome.log, QStringList{QStringLiteral("要約: オンデバイスモデルが利用できません")});
    QVERIFY(m_onDevice->sessions.empty());
    // Choosing the on-device model is binding: the transcript does not go to the provider instead.
    QVERIFY(rig.script->calls.isEmpty());
    QCOMPARE(SessionPersistence::load(session.id)->summary, std::nullopt);
}

void TestSessionSummarizer::onDeviceCut_data()
{
    QTest::addColumn<QString>("head");
    QTest::addColumn<QString>("kept");
    QTest::addColumn<QString>("dropped");

    // 240 lines of 100 characters with the line feeds between them: 24,000 characters with a head
    // of one character.
    QTest::newRow("24,000 characters go whole") << QStringLiteral("甲") << QStringLiteral("甲") << QString();
    // 乙 stands at the front in this row and occurs nowhere else in the session, so its absence
    // from the prompts proves that the first character was cut.
    QTest::newRow("24,001 characters lose the first")
        << QStringLiteral("乙甲") << QStringLiteral("甲") << QStringLiteral("乙");
}

void TestSessionSummarizer::onDeviceCut()
{
    QFETCH(QString, head);
    QFETCH(QString, kept);
    QFETCH(QString, dropped);

    ServiceRig rig;
    rig.settings.setConsultBackend(AIBackend::OnDevice);
    // The first line is the head and 99 x, and each of the other 239 adds a line feed and 99 y: 1
    // + 99 + 239 × 100 = 24,000.
    QStringList segments{head + QStringLiteral("x").repeated(99)};
    for (int i = 1; i < 240; ++i)
        segments << QStringLiteral("y").repeated(99);
    const TranscriptSession session = makeSession(segments);
    QVERIFY(SessionPersistence::save(session));
    summarize(rig, session);

    QVERIFY(!m_onDevice->sessions.empty());
    // The transcript may be spread over several sessions and prompts, so all of them are gathered
    // before searching.
    QString prompts;
    for (const auto &record : m_onDevice->sessions) {
        QCOMPARE(record->use, OnDeviceModelUse::PermissiveContentTransformations);
        prompts += record->prompts.join(u'\n');
    }
    QVERIFY(prompts.contains(kept));
    // Any string contains the empty one, so this check would fail in the row that drops nothing.
    if (!dropped.isEmpty())
        QVERIFY(!prompts.contains(dropped));
    QVERIFY(rig.script->calls.isEmpty());
}

void TestSessionSummarizer::onDevicePath_data()
{
    QTest::addColumn<bool>("answers");
    QTest::addColumn<std::optional<QString>>("expected");

    // Stored as the generator returns it, spaces and all.
    QTest::newRow("a summary") << true << std::optional<QString>(QStringLiteral("  Budget approved \nNext steps. "));
    QTest::newRow("nothing to say") << false << std::optional<QString>();
}

// The on-device path hands the generator the subject, the output language and the parsed
// glossary, and stores its text unchanged.
void TestSessionSummarizer::onDevicePath()
{
    QFETCH(bool, answers);
    QFETCH(std::optional<QString>, expected);

    ServiceRig rig;
    rig.settings.setConsultBackend(AIBackend::OnDevice);
    rig.settings.setLocaleID(QStringLiteral("en-US"));
    rig.settings.setCorrectionGlossary(QStringLiteral("\nトーキョー → 東京\nKubernetes\n"));
    if (answers) {
        m_onDevice->guided = [](const FakeOnDeviceModel::SessionRecord &, const QString &,
                                const std::vector<GuidedProperty> &schema) {
            if (schema.front().name == u"headline")
                return QJsonObject{{QStringLiteral("headline"), QStringLiteral("  Budget approved ")},
                                   {QStringLiteral("summary"), QStringLiteral("Next steps. ")},
                                   {QStringLiteral("todos"), QJsonArray()}};
            return QJsonObject{{QStringLiteral("topics"), QJsonArray{QStringLiteral("budget")}},
                               {QStringLiteral("decisions"), QJsonArray{QStringLiteral("approved")}},
                               {QStringLiteral("todos"), QJsonArray()},
                               {QStringLiteral("names"), QJsonArray()}};
        };
    }
    TranscriptSession session = makeSession({QStringLiteral("トーキョーの予算を承認しました。")});
    session.audioSources = Sources{source(AudioSourceKind::Media, 3, QStringLiteral("Keynote"))};
    QVERIFY(SessionPersistence::save(session));
    const Outcome outcome = summarize(rig, session);
    QCOMPARE(outcome.summary, expected);
    QCOMPARE(SessionPersistence::load(session.id)->summary, expected);
    QVERIFY(rig.script->calls.isEmpty());

    QString prompts;
    QString instructions;
    for (const auto &record : m_onDevice->sessions) {
        prompts += record->prompts.join(u'\n');
        instructions += record->instructions;
    }
    QVERIFY(prompts.contains(QStringLiteral("東京の予算")));
    // The entry with an arrow is applied before anything is sent: トーキョー becomes 東京 in the
    // transcript, and the old spelling must not reach a prompt by way of the glossary either.
    QVERIFY(!prompts.contains(QStringLiteral("トーキョー")));
    QVERIFY(instructions.contains(QStringLiteral("English")));
    if (answers) {
        QVERIFY(prompts.contains(QStringLiteral("Keynote")));
        QVERIFY(prompts.contains(QStringLiteral("Kubernetes")));
    }
}

// The user renames the session and chats about it while its summary is being written: the file
// keeps both.
void TestSessionSummarizer::editDuringSummarySurvives()
{
    ServiceRig rig;
    rig.settings.setConsultBackend(AIBackend::LocalModel);
    // 30 s of virtual time: the reply stays out until the clock is moved, which opens a gap for
    // the edit without real waiting.
    rig.script->answer(QStringLiteral("- 要点"), 30);
    // This copy keeps the old title. Were the summarizer to save the session it was given, the old
    // title would come back and the chat would be lost.
    const TranscriptSession session = makeSession({QStringLiteral("本文")}, QStringLiteral("古い件名"));
    QVERIFY(SessionPersistence::save(session));

    VirtualClock clock;
    const auto probe =
        startTask(SessionSummarizer(rig.settings, rig.factory, *m_onDevice, fileUpdate()).summary(session), clock);
    clock.settle();
    QCOMPARE(rig.script->calls.size(), 1);
    QVERIFY(!probe->done);

    const ChatMessage message = ChatMessage::make(ChatMessage::Role::User, QStringLiteral("要点は?"), someTime);
    // Changes the file behind the summarizer's back while the reply is pending; the summary then
    // has to be added to this newer state and not to the one the task began with.
    const std::optional<TranscriptSession> edited =
        SessionPersistence::updateSync(session.id, [&](TranscriptSession &s) {
            s.title = QStringLiteral("新しい件名");
            s.chat.append(message);
        });
    QVERIFY(edited);

    clock.advanceSeconds(30);
    QVERIFY(spinUntil([&] { return probe->done; }));
    QVERIFY(!probe->error);
    QCOMPARE(*probe->value, std::optional<QString>(QStringLiteral("- 要点")));

    const std::optional<TranscriptSession> stored = SessionPersistence::load(session.id);
    QVERIFY(stored);
    QCOMPARE(stored->summary, std::optional<QString>(QStringLiteral("- 要点")));
    QCOMPARE(stored->title, QStringLiteral("新しい件名"));
    QCOMPARE(stored->chat, QList<ChatMessage>{message});
}

// One summary through the real OpenAI-compatible client: the consultation model reaches the
// server with the prompts, and the answer is stored.
void TestSessionSummarizer::hostedClient()
{
    // Declared before the rig, so it is destroyed after it and outlives what the rig still holds.
    LocalHTTPServer server;
    QVERIFY(server.listen());
    server.setHandler([](const LocalHTTPServer::Request &) {
        return json(chatCompletion(QStringLiteral("\n- Budget approved\n- Release on Friday\n")));
    });

    ServiceRig rig;
    rig.settings.setLocaleID(QStringLiteral("en-US"));
    rig.settings.setConsultBackend(AIBackend::OpenAICompatible);
    rig.settings.setConsultModel(QStringLiteral("summarizer-1"));
    rig.settings.setAPIBaseURL(server.baseURL().toString() + QStringLiteral("/v1"));
    rig.secrets.set(QStringLiteral("sk-local"),
                    QString::fromLatin1(BackendTable::of(AIBackend::OpenAICompatible).account));

    TranscriptSession session = makeSession({QStringLiteral("We approved the budget."), QStringLiteral("Ship Friday.")},
                                            QStringLiteral("Weekly"));
    session.eventTitle = QStringLiteral("Planning");
    QVERIFY(SessionPersistence::save(session));
    const Outcome outcome = summarize(rig, session);
    const std::optional<QString> expected = QStringLiteral("- Budget approved\n- Release on Friday");
    QCOMPARE(outcome.summary, expected);
    QCOMPARE(SessionPersistence::load(session.id)->summary, expected);

    QCOMPARE(server.requests().size(), 1);
    const LocalHTTPServer::Request &request = server.requests().first();
    // The client adds chat/completions to the base address, which is therefore set to end in /v1
    // without a slash.
    QCOMPARE(request.target, QByteArray("/v1/chat/completions"));
    QCOMPARE(QJsonDocument::fromJson(request.body).object().value(u"model").toString(), QStringLiteral("summarizer-1"));
    const auto [system, user] = chatMessages(request);
    QCOMPARE(system, englishMeeting);
    QCOMPARE(user, QStringLiteral("【Planning】\nWe approved the budget.\nShip Friday."));
    QVERIFY(rig.script->calls.isEmpty());
}

void TestSessionSummarizer::hostedClientHostileAnswers_data()
{
    QTest::addColumn<LocalHTTPServer::Response>("response");

    // The page holds a line that looks like a bullet point, so passing the raw body through would
    // show up as a summary.
    QTest::newRow("an HTML page where JSON belongs")
        << html("<html><body><h1>Welcome to nginx!</h1><p>- not a summary</p></body></html>");
    // The header promises 4,096 bytes, but at most 30 are sent before the connection is dropped.
    // What arrives is the start of a valid reply, so the row shows that a part is not taken for
    // the whole.
    LocalHTTPServer::Response cut = json({});
    cut.headers.append(qMakePair(QByteArray("Content-Length"), QByteArray("4096")));
    cut.slices = {{chatCompletion(QStringLiteral("- 要点")).left(30)}};
    cut.breakOff = true;
    QTest::newRow("a body cut off") << cut;
}

// A hostile answer is no summary: nothing is returned or stored, and the failure is logged.
void TestSessionSummarizer::hostedClientHostileAnswers()
{
    QFETCH(LocalHTTPServer::Response, response);

    LocalHTTPServer server;
    QVERIFY(server.listen());
    server.setHandler([&](const LocalHTTPServer::Request &) { return response; });
    ServiceRig rig;
    rig.settings.setConsultBackend(AIBackend::OpenAICompatible);
    rig.settings.setAPIModel(QStringLiteral("m"));
    rig.settings.setAPIBaseURL(server.baseURL().toString() + QStringLiteral("/v1"));
    rig.secrets.set(QStringLiteral("sk-local"),
                    QString::fromLatin1(BackendTable::of(AIBackend::OpenAICompatible).account));

    const TranscriptSession session = makeSession({QStringLiteral("本文")});
    QVERIFY(SessionPersistence::save(session));
    const Outcome outcome = summarize(rig, session);
    QCOMPARE(outcome.summary, std::nullopt);
    QCOMPARE(SessionPersistence::load(session.id)->summary, std::nullopt);
    // One log line here and one request below: a broken answer is reported once and not asked for
    // again.
    QCOMPARE(outcome.log.size(), 1);
    QVERIFY(outcome.log.first().startsWith(QStringLiteral("要約エラー: ")));
    QCOMPARE(server.requests().size(), 1);
}

QTEST_GUILESS_MAIN(TestSessionSummarizer)
#include "tst_sessionsummarizer.moc"
