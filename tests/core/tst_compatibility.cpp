/*
 * Checks stored data against fixture files in both directions. Session fixtures are copied into a
 * temporary data directory, loaded, compared field by field with sessions built here, then saved
 * again and compared byte for byte. The settings fixture is copied to a temporary folder and read
 * through AppSettings over a SettingsStore; a further test makes one assignment per row and
 * compares the parsed JSON before and after. The builder functions hold the expected session
 * values, so they must agree with the fixtures. The data directory has to be redirected before any
 * session code runs, which initTestCase() does.
 */
#include "core/base/uuidtext.h"
#include "core/records/recordjson.h"
#include "core/records/sessionpersistence.h"
#include "core/settings/applanguage.h"
#include "core/settings/appsettings.h"
#include "core/settings/settingsstore.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

using namespace tovra;

// Files written by an earlier build of the program (tests/core/fixtures): two session files saved
// through SessionPersistence and a settings file written through the settings object and its
// store. Today's code must read them to the values they were written with and write them back
// the same, or users lose what they kept.

using Assignment = std::function<void(AppSettings &)>;
// addColumn() and QFETCH store and fetch row values through Qt's meta-type system, so both column
// types that Qt does not know itself are declared to it.
Q_DECLARE_METATYPE(Assignment)
Q_DECLARE_METATYPE(TranscriptSession)

class TestCompatibility : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // QTest runs this slot once, ahead of the tests; if it fails, the tests are skipped.
    void initTestCase();
    // QTest pairs a slot ending in _data with the slot of the same name without the suffix and
    // runs that test once for each row.
    void sessionFilesReadAndWriteBackUnchanged_data();
    void sessionFilesReadAndWriteBackUnchanged();
    void settingsFileGivesEverySettingItsValue();
    void writingASettingKeepsTheOtherEntries_data();
    void writingASettingKeepsTheOtherEntries();

private:
    // Lives as long as the test object, so the data directory stays in place across all rows and
    // is removed at the end.
    QTemporaryDir m_home;
};

namespace {

// Aborts the whole run when the fixture cannot be opened. QVERIFY is no option here, since it
// leaves the function with a plain return and this one has to return bytes.
QByteArray fixture(const QString &name)
{
    QFile file(test::builtPath(TOVRA_FIXTURES_DIR) + QLatin1Char('/') + name);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing fixture %s", qPrintable(file.fileName()));
    return file.readAll();
}

// A file that cannot be opened gives empty bytes, so a missing file shows up in the callers as a
// failed comparison with the fixture's contents.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Succeeds only if every byte was accepted. The QFile is destroyed on return, which flushes and
// closes it, so the code under test can open the path straight away.
bool writeAll(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// The text must end in Z: that makes the result UTC. Without it Qt would take the time as local,
// and the expected values would shift with the machine's time zone.
QDateTime utc(const char *iso)
{
    return QDateTime::fromString(QString::fromUtf8(iso), Qt::ISODate);
}

QUuid uuid(const char *text)
{
    return QUuid(QString::fromUtf8(text));
}

// Must match session-every-field.json value for value: the test compares it with the loaded
// session and also encodes it and expects the fixture's exact bytes. A change here needs the same
// change in the fixture.
TranscriptSession sessionWithEveryField()
{
    TranscriptSession s;
    s.id = uuid("6F1C2B7E-3A4D-4E5F-8A9B-0C1D2E3F4A5B");
    s.title = QStringLiteral("週次定例 \"Tovra\" / 2026-03");
    s.startedAt = utc("2026-03-02T00:00:00Z");
    s.endedAt = utc("2026-03-02T00:47:31Z");
    s.engine = QStringLiteral("WhisperKit+Nemotron3");

    TranscriptSegment first;
    first.id = uuid("11111111-2222-4333-8444-555555555555");
    first.start = 0.5;
    first.end = 3.25;
    first.text = QStringLiteral("おはようございます。今日は\t三つ議題があります 🎙");
    first.engine = QStringLiteral("WhisperKit+Nemotron3");
    first.createdAt = utc("2026-03-02T00:00:04Z");
    first.corrected = true;
    first.originalText = QStringLiteral("おはようございます。今日は三つ議題が有ります");
    // This is what 0.1 + 0.2 gives in double arithmetic. It takes 17 significant digits to write;
    // a writer that rounded to fewer would store 0.3, which is a different double.
    first.audioStart = 0.30000000000000004;
    // Zero is a real speaker, matching the key "0" in speakerNames below. Code that took zero for
    // "not set" would lose it.
    first.speakerID = 0;
    TranscriptSegment second;
    second.id = uuid("AAAAAAAA-BBBB-4CCC-9DDD-EEEEEEEEEEEE");
    second.start = 3.25;
    second.end = 1234.5678901234567;
    // Newline and backslash must be escaped in JSON, while the slash may be written either way.
    // The byte comparison therefore also pins which form the writer picks.
    second.text = QStringLiteral("Line one\nline two, with a backslash \\ and a slash /");
    second.engine = QStringLiteral("WhisperKit");
    second.createdAt = utc("2026-03-02T00:20:34Z");
    second.speakerID = 3;
    // Only the id, engine and creation time are set. The other members keep their defaults, so a
    // sparse segment is tested next to two full ones.
    TranscriptSegment bare;
    bare.id = uuid("0F0E0D0C-0B0A-4908-8706-050403020100");
    bare.engine = QStringLiteral("SpeechAnalyzer");
    bare.createdAt = utc("2026-03-02T00:47:00Z");
    s.segments = {first, second, bare};

    ChatMessage question;
    question.id = uuid("C0C0C0C0-0000-4000-8000-000000000001");
    question.role = ChatMessage::Role::User;
    question.text = QStringLiteral("要点を三つにまとめて");
    question.createdAt = utc("2026-03-02T00:30:00Z");
    ChatMessage answer;
    answer.id = uuid("C0C0C0C0-0000-4000-8000-000000000002");
    answer.role = ChatMessage::Role::Assistant;
    answer.text = QStringLiteral("1. 予算\n2. 日程\n3. 担当");
    answer.createdAt = utc("2026-03-02T00:30:05Z");
    answer.isStreaming = true;
    s.chat = {question, answer};

    s.eventId = QStringLiteral("evt_20260302T0000Z_abc");
    s.eventTitle = QStringLiteral("Weekly sync");
    s.eventStart = utc("2026-03-02T00:00:00Z");
    s.eventEnd = utc("2026-03-02T01:00:00Z");
    s.attendees =
        QList<QString>{QStringLiteral("alice@example.com"), QStringLiteral("Bob Tanaka"), QStringLiteral("佐藤")};
    s.recurringEventId = QStringLiteral("evt_weekly");
    s.summary = QStringLiteral("## 要約\n- 予算は据え置き\n- 次回は 3/9\n");
    s.audioFileName = QStringLiteral("6F1C2B7E-3A4D-4E5F-8A9B-0C1D2E3F4A5B.m4a");

    WebSuggestion suggestion;
    suggestion.id = uuid("5E5E5E5E-1111-4222-8333-444444444444");
    suggestion.topic = QStringLiteral("予算 承認 フロー");
    // The second item ends in an empty string, so an empty value has to survive beside a filled
    // one in the same list.
    suggestion.items = {
        {uuid("5E5E5E5E-1111-4222-8333-000000000001"), QStringLiteral("Approval flows"),
         QStringLiteral("https://example.com/a?x=1&y=%E3%81%82"), QStringLiteral("社内規程の例")},
        {uuid("5E5E5E5E-1111-4222-8333-000000000002"), QStringLiteral("Second"), QStringLiteral("https://example.org/"),
         QString()},
    };
    suggestion.createdAt = utc("2026-03-02T00:10:00Z");
    s.suggestions = QList<WebSuggestion>{suggestion};

    // The keys are the speaker numbers as text: "0" and "3" belong to the first and second
    // segments above.
    s.speakerNames = QMap<QString, QString>{{QStringLiteral("0"), QStringLiteral("話者A")},
                                            {QStringLiteral("3"), QStringLiteral("Alice")}};
    s.isWrapUp = false;

    AudioSourceObservation conferencing;
    conferencing.appID = QStringLiteral("us.zoom.Zoom");
    conferencing.name = QStringLiteral("Zoom");
    conferencing.kind = AudioSourceKind::Conferencing;
    conferencing.samples = 1520;
    conferencing.pageTitle = QStringLiteral("Zoom Meeting");
    // Only the kind is set, and the entry sits between two identified ones. Lists compare in
    // order, so dropping or moving it on load fails the test.
    AudioSourceObservation unnamed;
    unnamed.kind = AudioSourceKind::Other;
    AudioSourceObservation browser;
    browser.appID = QStringLiteral("org.mozilla.firefox");
    browser.kind = AudioSourceKind::Browser;
    browser.samples = 7;
    s.audioSources = QList<AudioSourceObservation>{conferencing, unnamed, browser};
    return s;
}

// Counterpart of session-optionals-absent.json. Members not assigned here, such as title, endedAt,
// chat and summary, must still equal their defaults after loading, and saving must not add
// anything for them to the file. The times straddle a year's end: the segment is created one
// second after the session starts.
TranscriptSession sessionWithoutOptionals()
{
    TranscriptSession s;
    s.id = uuid("00000000-0000-4000-8000-0000000000FF");
    s.startedAt = utc("2025-12-31T23:59:59Z");
    s.engine = QStringLiteral("SpeechAnalyzer");
    TranscriptSegment only;
    only.id = uuid("00000000-0000-4000-8000-000000000001");
    only.text = QStringLiteral("hello");
    only.engine = QStringLiteral("SpeechAnalyzer");
    only.createdAt = utc("2026-01-01T00:00:00Z");
    s.segments = {only};
    return s;
}

// Compares member by member so that a failure names the field. QCOMPARE only returns from this
// function, not from the test calling it, so the caller has to check QTest::currentTestFailed()
// afterwards. A new session field needs its own line here.
void compareSessions(const TranscriptSession &actual, const TranscriptSession &expected)
{
    QCOMPARE(actual.id, expected.id);
    QCOMPARE(actual.title, expected.title);
    QCOMPARE(actual.startedAt, expected.startedAt);
    QCOMPARE(actual.endedAt, expected.endedAt);
    QCOMPARE(actual.engine, expected.engine);
    QCOMPARE(actual.segments, expected.segments);
    QCOMPARE(actual.chat, expected.chat);
    QCOMPARE(actual.eventId, expected.eventId);
    QCOMPARE(actual.eventTitle, expected.eventTitle);
    QCOMPARE(actual.eventStart, expected.eventStart);
    QCOMPARE(actual.eventEnd, expected.eventEnd);
    QCOMPARE(actual.attendees, expected.attendees);
    QCOMPARE(actual.recurringEventId, expected.recurringEventId);
    QCOMPARE(actual.summary, expected.summary);
    QCOMPARE(actual.audioFileName, expected.audioFileName);
    QCOMPARE(actual.suggestions, expected.suggestions);
    QCOMPARE(actual.speakerNames, expected.speakerNames);
    QCOMPARE(actual.isWrapUp, expected.isWrapUp);
    QCOMPARE(actual.audioSources, expected.audioSources);
}

// Bytes that do not parse, or whose top level is not an object, give an empty object.
QJsonObject jsonObject(const QByteArray &bytes)
{
    return QJsonDocument::fromJson(bytes).object();
}

} // namespace

void TestCompatibility::initTestCase()
{
    // Comes first because an invalid temporary directory has no usable path to hand to
    // XDG_DATA_HOME.
    QVERIFY(m_home.isValid());
    // The session test deletes SessionPersistence::rootDirectory() with all its contents, so the
    // data directory must point into the temporary folder before that test starts.
    test::setEnv("XDG_DATA_HOME", m_home.path());
}

void TestCompatibility::sessionFilesReadAndWriteBackUnchanged_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<TranscriptSession>("expected");
    // The plain literal goes into a QString column: QTest converts a const char* to QString when
    // it is streamed into a row.
    QTest::newRow("every field") << "session-every-field.json" << sessionWithEveryField();
    QTest::newRow("optionals absent") << "session-optionals-absent.json" << sessionWithoutOptionals();
}

void TestCompatibility::sessionFilesReadAndWriteBackUnchanged()
{
    QFETCH(QString, file);
    QFETCH(TranscriptSession, expected);
    const QByteArray bytes = fixture(file);
    // Clears what the previous row left behind; otherwise loadAll() would return two sessions on
    // the second row and the size check would fail.
    QDir(SessionPersistence::rootDirectory()).removeRecursively();
    // directory() is called after the removal because writeAll() creates no folders and depends on
    // this one existing. The file is named after the session's id, the name under which save() is
    // expected to write it again.
    const QString path =
        QDir(SessionPersistence::directory()).filePath(uuidText(expected.id) + QStringLiteral(".json"));
    QVERIFY(writeAll(path, bytes));

    const QList<TranscriptSession> loaded = SessionPersistence::loadAll();
    // Also guards the first() calls below, which need a non-empty list.
    QCOMPARE(loaded.size(), 1);
    compareSessions(loaded.first(), expected);
    if (QTest::currentTestFailed())
        return;

    // Saved again, the file is the same to the byte; and so is the record built here.
    QVERIFY(QFile::remove(path));
    // With the old file removed, the bytes read next can only come from this save.
    QVERIFY(SessionPersistence::save(loaded.first()));
    QCOMPARE(readAll(path), bytes);
    // Encodes the session built by hand, not the loaded one, so the encoder is checked without the
    // decoder's help. A result without a value fails too.
    QCOMPARE(json::encodeSessionFile(expected), std::optional<QByteArray>(bytes));
}

void TestCompatibility::settingsFileGivesEverySettingItsValue()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("defaults.json"));
    const QByteArray bytes = fixture(QStringLiteral("defaults.json"));
    QVERIFY(writeAll(path, bytes));
    // Declared before the settings object, which is built on a reference to it, and so destroyed
    // after it.
    auto store = SettingsStore::openFile(path);
    AppSettings s(*store);

    // The file holds a value for every setting, so each comparison below shows the key is read.
    for (const QString &key : s.keys())
        QVERIFY2(store->contains(key), qPrintable(key));

    QCOMPARE(s.engine(), STTEngineKind::SystemSpeakers);
    QCOMPARE(s.whisperModelID(), QStringLiteral("openai_whisper-small"));
    QCOMPARE(s.localeID(), QStringLiteral("en-US"));
    QCOMPARE(s.textScale(), TextScale::XLarge);
    QCOMPARE(s.appearance(), AppAppearance::Dark);
    QCOMPARE(s.uiLanguage(), UILanguage::En);
    QCOMPARE(s.initialUILanguage(), UILanguage::En);
    QCOMPARE(s.consultBackend(), AIBackend::LocalModel);
    QCOMPARE(s.consultModel(), QStringLiteral("mlx-community/Qwen3.5-9B-MLX-4bit"));
    QCOMPARE(s.suggestBackend(), AIBackend::OpenAICompatible);
    QCOMPARE(s.suggestModel(), QStringLiteral("llama3.1:8b"));
    QCOMPARE(s.apiBaseURL(), QStringLiteral("http://localhost:11434/v1"));
    QCOMPARE(s.whisperServerURL(), QStringLiteral("http://127.0.0.1:8080/v1"));
    QCOMPARE(s.whisperServerModel(), QStringLiteral("Systran/faster-whisper-small"));
    // The spaces at both ends are part of the stored value, so the getter must return it
    // untrimmed.
    QCOMPARE(s.apiModel(), QStringLiteral(" qwen2.5 "));
    QCOMPARE(s.backendModel(AIBackend::OpenAIAPI)->value(), QStringLiteral("gpt-4.1"));
    QCOMPARE(s.backendModel(AIBackend::AnthropicAPI)->value(), QStringLiteral("claude-opus-4-1"));
    QCOMPARE(s.backendModel(AIBackend::GeminiAPI)->value(), QStringLiteral("gemini-2.5-pro"));
    QCOMPARE(s.localModel(), QStringLiteral("mlx-community/gemma-4-e4b-it-4bit"));
    QCOMPARE(s.claudeSystemPrompt(), QStringLiteral("Answer in \"plain\" English.\nBe brief."));
    // QCOMPARE allows doubles a tiny relative difference, so values such as 0.1 and 0.015 need not
    // match to the last bit.
    QCOMPARE(s.micGain(), 1.75);
    QCOMPARE(s.systemGain(), 0.1);
    // QCOMPARE wants the same type on both sides, hence the qint64 around the literals.
    QCOMPARE(s.contextCharLimit(), qint64(120000));
    QCOMPARE(s.whisperWindowSeconds(), 20.0);
    QCOMPARE(s.autoStartOnLaunch(), false);
    QCOMPARE(s.recordingConsentAcknowledged(), true);
    QCOMPARE(s.onboardingCompleted(), true);
    QCOMPARE(s.termsAcceptedVersion(), qint64(1));
    QCOMPARE(s.activationReported(), true);
    QCOMPARE(s.webSuggestEnabled(), false);
    QCOMPARE(s.webSuggestIntervalSeconds(), 45.5);
    QCOMPARE(s.suggestPopupEnabled(), false);
    QCOMPARE(s.analyticsEnabled(), false);
    QCOMPARE(s.showTranscriptTopics(), false);
    QCOMPARE(s.vadAutoPause(), false);
    QCOMPARE(s.autoStopSilenceSeconds(), 2.5);
    QCOMPARE(s.vadThreshold(), 0.015);
    QCOMPARE(s.vadOnsetSeconds(), 0.2);
    QCOMPARE(s.idleAutoHistoryEnabled(), false);
    QCOMPARE(s.idleSegmentSeconds(), 300.0);
    QCOMPARE(s.calendarBoundaryEnabled(), true);
    QCOMPARE(s.calendarID(), QStringLiteral("team@group.calendar.example.com"));
    QCOMPARE(s.correctionEnabled(), false);
    QCOMPARE(s.correctionTriggerSegments(), qint64(12));
    QCOMPARE(s.correctionBackend(), AIBackend::AnthropicAPI);
    QCOMPARE(s.correctionModel(), QStringLiteral("haiku"));
    QCOMPARE(s.correctionGlossary(), QStringLiteral("Tovra, Qt, 議事録"));
    QCOMPARE(s.audioRetentionDays(), qint64(30));

    // The keys beside the settings.
    QVERIFY(AppLanguage::isEnglish(*store));
    // Read from the store directly and compared as optionals, so an absent key is told apart from
    // an empty value.
    QCOMPARE(store->stringList(QStringLiteral("settings.mlxDownloadedModelIDs")),
             std::optional<QStringList>({QStringLiteral("mlx-community/Qwen3.5-4B-MLX-4bit"),
                                         QStringLiteral("mlx-community/gemma-4-e4b-it-4bit")}));
    QCOMPARE(store->string(QStringLiteral("analytics.clientID")),
             std::optional<QString>(QStringLiteral("4D3C2B1A-0000-4000-8000-123456789ABC")));

    // Reading changed nothing in the file.
    QCOMPARE(readAll(path), bytes);
}

void TestCompatibility::writingASettingKeepsTheOtherEntries_data()
{
    QTest::addColumn<Assignment>("assign");
    QTest::addColumn<QJsonObject>("changed"); // the entries that must differ afterwards

    // Builds an entry in the form the settings file uses: an object whose one key names the type.
    // For example, entry("real", 0.5) gives {"real": 0.5}, so a value saved under another type
    // counts as a difference.
    const auto entry = [](const char *type, const QJsonValue &value) {
        return QJsonObject{{QString::fromUtf8(type), value}};
    };
    // The lambda is wrapped in Assignment because QTest checks the streamed type against the
    // column's type, and a bare lambda has a type of its own.
    QTest::newRow("text") << Assignment([](AppSettings &s) { s.setLocaleID(QStringLiteral("ja-JP")); })
                          << QJsonObject{{QStringLiteral("settings.locale"), entry("string", QStringLiteral("ja-JP"))}};
    QTest::newRow("choice") << Assignment([](AppSettings &s) {
        // The stored text is not the enumerator's name: Whisper is saved as "whisperKit". Files
        // depend on that text, so it has to stay.
        s.setEngine(STTEngineKind::Whisper);
    }) << QJsonObject{{QStringLiteral("settings.engine"), entry("string", QStringLiteral("whisperKit"))}};
    QTest::newRow("real") << Assignment([](AppSettings &s) { s.setMicGain(0.5); })
                          << QJsonObject{{QStringLiteral("settings.micGain"), entry("real", 0.5)}};
    QTest::newRow("integer") << Assignment([](AppSettings &s) { s.setAudioRetentionDays(7); })
                             << QJsonObject{{QStringLiteral("settings.audioRetentionDays"), entry("integer", 7)}};
    QTest::newRow("flag") << Assignment([](AppSettings &s) { s.setActivationReported(false); })
                          << QJsonObject{{QStringLiteral("settings.activationReported"), entry("bool", false)}};
    // The fixture already holds 0.015, as the settings test shows. Nothing is listed as changed,
    // so every entry must come out equal.
    QTest::newRow("the same value") << Assignment([](AppSettings &s) { s.setVadThreshold(0.015); }) << QJsonObject{};
    // One call has to update two entries: the setting itself and the AppleLanguages list, which is
    // stored as an array of strings.
    QTest::newRow("interface language")
        << Assignment([](AppSettings &s) { s.setUILanguage(UILanguage::Ja); })
        << QJsonObject{{QStringLiteral("settings.uiLanguage"), entry("string", QStringLiteral("ja"))},
                       {QStringLiteral("AppleLanguages"), entry("strings", QJsonArray{QStringLiteral("ja")})}};
}

void TestCompatibility::writingASettingKeepsTheOtherEntries()
{
    QFETCH(Assignment, assign);
    QFETCH(QJsonObject, changed);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("defaults.json"));
    const QByteArray bytes = fixture(QStringLiteral("defaults.json"));
    QVERIFY(writeAll(path, bytes));
    {
        // The inner scope destroys the settings and then the store before the file is read, so
        // anything written as late as their destruction is on disk by then.
        auto store = SettingsStore::openFile(path);
        AppSettings settings(*store);
        assign(settings);
    }

    const QJsonObject before = jsonObject(bytes);
    const QJsonObject after = jsonObject(readAll(path));
    // Makes sure the row tests something. If the fixture already held the new value, say a micGain
    // of 0.5 and not 1.75, a setter that did nothing would pass.
    for (auto it = changed.begin(); it != changed.end(); ++it)
        QVERIFY2(before.value(it.key()) != it.value(), qPrintable(it.key()));
    // No entry may vanish or appear. QJsonObject returns its keys sorted, so their order in the
    // file plays no part.
    QCOMPARE(after.keys(), before.keys());
    // Since the key sets are equal, walking the old entries covers the new ones as well. A listed
    // key must hold its new value, any other key its old one; parsed values are compared, so
    // layout is not checked here.
    for (auto it = before.begin(); it != before.end(); ++it) {
        const QJsonValue expected = changed.contains(it.key()) ? changed.value(it.key()) : it.value();
        QVERIFY2(after.value(it.key()) == expected, qPrintable(it.key()));
    }
}

// Runs the tests with a QCoreApplication, so no display is needed. The .moc include below is
// required because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestCompatibility)
#include "tst_compatibility.moc"
