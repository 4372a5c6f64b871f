/*
 * Tests how AppSettings reads, defaults, announces and writes its values, and how SettingsStore
 * holds them in memory or in a JSON file. Most tests put raw values into a store, construct
 * AppSettings over it, and compare either the getters, flattened to text by snapshot(), or what
 * the store holds afterwards. The file tests prepare bytes, links or folders at the path, open a
 * store there and look at both the store and the disk. The catalogue language is shared by all
 * tests, so cleanup() sets it back to Japanese after each one. Tests that count log messages empty
 * the capture just before the step they are about.
 */
#include "core/settings/applanguage.h"
#include "core/settings/appsettings.h"
#include "core/settings/options.h"
#include "core/settings/settingsstore.h"
#include "core/text/catalogue.h"
#include "fulldisk.h"
#include "testsupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QRegularExpression>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include <sys/stat.h>
#include <unistd.h>

using namespace tovra;

// A stored value of a test row: its type and its text.
struct Stored
{
    QString type; // "string", "integer", "real", "bool", "strings" or "none"
    // Parsed by store() according to the type: "2" under "real" becomes 2.0, and "a,b" under
    // "strings" becomes a list of two items.
    QString text;
};
// Columns of a QtTest table travel through Qt's meta-type system. These three types are the ones
// of our own that the _data functions use as columns, and the macro has to stand outside any
// namespace.
Q_DECLARE_METATYPE(Stored)
Q_DECLARE_METATYPE(tovra::test::FullDisk::Kind)
Q_DECLARE_METATYPE(tovra::SettingsStore::ReadProblem::Kind)

class TestSettings : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // QtTest finds the tests through these private slots. A slot ending in _data fills the table
    // for the slot of the same name without the suffix, which then runs once per row; initTestCase
    // runs once before them all, and cleanup after every row or plain test.
    void initTestCase();
    void cleanup();
    void emptyStoreGivesDefaultsAndWritesNothing();
    void readingRules_data();
    void readingRules();
    void legacySpeakerSwitch_data();
    void legacySpeakerSwitch();
    void suggestionBackendFollowsConsultBackend();
    void languageDecidesDefaults_data();
    void languageDecidesDefaults();
    void assignmentWritesAlwaysNotifiesOnChange();
    void eachSettingAnnouncesItsOwnChanges();
    void declaredRowTraits();
    void assignmentWritesTheStoredType_data();
    void assignmentWritesTheStoredType();
    void appearanceIsAppliedOnAssignment();
    void uiLanguageWritesTheNextLaunchLanguage();
    void fileStoreKeepsTypes();
    void storedOptionTexts_data();
    void storedOptionTexts();
    void optionsAreIdentifiedByRawValue();
    void fileStoreOnAFullDiskKeepsTheEarlierFile_data();
    void fileStoreOnAFullDiskKeepsTheEarlierFile();
    void fileStoreReplacesALinkAtItsPath();
    void unreadableFileIsPutAside_data();
    void unreadableFileIsPutAside();
    void fileThatIsNoRegularFileIsLeftInPlace_data();
    void fileThatIsNoRegularFileIsLeftInPlace();
    void entriesOfAnUnknownTypeSurviveWrites();
    void optionLabelsComeFromTheCatalogue();
    void presetIdentifiers();
    void defaultModelsArePresetRows_data();
    void defaultModelsArePresetRows();
    void englishInterface_data();
    void englishInterface();

private:
    // Lives as long as the test object, so the folder that the environment points to exists during
    // every test and is deleted at the end.
    QTemporaryDir m_runtime;
    // Collects messages over the whole run. A test that expects an exact count first calls take()
    // and drops the result, so that messages from its own setup are not counted.
    test::SystemLogCapture m_log;
};

namespace {

// Writes the value with the setter of its type, so that the entry has exactly the type the row
// names. A type that matches no branch, "none" among them, writes nothing and leaves the key
// absent.
void store(SettingsStore &defaults, const QString &key, const Stored &value)
{
    if (value.type == u"string")
        defaults.setString(key, value.text);
    else if (value.type == u"integer")
        defaults.setInteger(key, value.text.toLongLong());
    else if (value.type == u"real")
        defaults.setDouble(key, value.text.toDouble());
    else if (value.type == u"bool")
        defaults.setBool(key, value.text == u"true");
    else if (value.type == u"strings")
        defaults.setStringList(key, value.text.split(u','));
}

// QString::number prints up to six significant digits and no trailing zeros: 1.0 becomes "1" and
// 0.02 stays "0.02". A whole real and an integer therefore look the same in a snapshot; their
// types are compared in assignmentWritesTheStoredType().
QString text(double v)
{
    return QString::number(v);
}
// A getter that returned a plain int would be ambiguous between this overload and those for double
// and bool, so an integer setting has to return qint64 or get an overload of its own.
QString text(qint64 v)
{
    return QString::number(v);
}
// A string literal passed to text() would land here too, because pointer to bool wins over the
// conversion to QString. Pass a QString.
QString text(bool v)
{
    return v ? QStringLiteral("true") : QStringLiteral("false");
}
QString text(const QString &v)
{
    return v;
}
// Gives an option as its raw value, so a snapshot compares the very text that goes into the store,
// not an enum number or a translated label. The constraint leaves numbers and strings to the
// overloads above.
template<class E>
    requires std::is_enum_v<E> QString text(E v)
    {
        return rawValue(v);
    }

// Every property of the settings as text, by key.
QMap<QString, QString> snapshot(const AppSettings &s)
{
    // The keys are spelled out by hand as a second source beside the declarations in AppSettings.
    // A new setting needs a line here and one in emptyStoreGivesDefaultsAndWritesNothing(), which
    // compares both lists of keys. Some keys differ from their getters: settings.mlxModel is read
    // through localModel(), and settings.gptModel through backendModel().
    return {
        {QStringLiteral("settings.engine"), text(s.engine())},
        {QStringLiteral("settings.whisperModel"), text(s.whisperModelID())},
        {QStringLiteral("settings.locale"), text(s.localeID())},
        {QStringLiteral("settings.textScale"), text(s.textScale())},
        {QStringLiteral("settings.appearance"), text(s.appearance())},
        {QStringLiteral("settings.uiLanguage"), text(s.uiLanguage())},
        {QStringLiteral("settings.consultBackend"), text(s.consultBackend())},
        {QStringLiteral("settings.consultModel"), text(s.consultModel())},
        {QStringLiteral("settings.suggestBackend"), text(s.suggestBackend())},
        {QStringLiteral("settings.suggestModel"), text(s.suggestModel())},
        {QStringLiteral("settings.apiBaseURL"), text(s.apiBaseURL())},
        {QStringLiteral("settings.whisperServerURL"), text(s.whisperServerURL())},
        {QStringLiteral("settings.whisperServerModel"), text(s.whisperServerModel())},
        {QStringLiteral("settings.apiModel"), text(s.apiModel())},
        {QStringLiteral("settings.gptModel"), text(s.backendModel(AIBackend::OpenAIAPI)->value())},
        {QStringLiteral("settings.anthropicModel"), text(s.backendModel(AIBackend::AnthropicAPI)->value())},
        {QStringLiteral("settings.geminiModel"), text(s.backendModel(AIBackend::GeminiAPI)->value())},
        {QStringLiteral("settings.mlxModel"), text(s.localModel())},
        {QStringLiteral("settings.claudeSystemPrompt"), text(s.claudeSystemPrompt())},
        {QStringLiteral("settings.micGain"), text(s.micGain())},
        {QStringLiteral("settings.systemGain"), text(s.systemGain())},
        {QStringLiteral("settings.contextCharLimit"), text(s.contextCharLimit())},
        {QStringLiteral("settings.whisperWindow"), text(s.whisperWindowSeconds())},
        {QStringLiteral("settings.autoStart"), text(s.autoStartOnLaunch())},
        {QStringLiteral("settings.recordingConsentAcknowledged"), text(s.recordingConsentAcknowledged())},
        {QStringLiteral("settings.onboardingCompleted"), text(s.onboardingCompleted())},
        {QStringLiteral("settings.termsAcceptedVersion"), text(s.termsAcceptedVersion())},
        {QStringLiteral("settings.activationReported"), text(s.activationReported())},
        {QStringLiteral("settings.webSuggest"), text(s.webSuggestEnabled())},
        {QStringLiteral("settings.webSuggestInterval"), text(s.webSuggestIntervalSeconds())},
        {QStringLiteral("settings.suggestPopup"), text(s.suggestPopupEnabled())},
        {QStringLiteral("settings.analytics"), text(s.analyticsEnabled())},
        {QStringLiteral("settings.showTranscriptTopics"), text(s.showTranscriptTopics())},
        {QStringLiteral("settings.vadAutoPause"), text(s.vadAutoPause())},
        {QStringLiteral("settings.autoStopSilence"), text(s.autoStopSilenceSeconds())},
        {QStringLiteral("settings.vadThreshold"), text(s.vadThreshold())},
        {QStringLiteral("settings.vadOnset"), text(s.vadOnsetSeconds())},
        {QStringLiteral("settings.idleAutoHistory"), text(s.idleAutoHistoryEnabled())},
        {QStringLiteral("settings.idleSegment"), text(s.idleSegmentSeconds())},
        {QStringLiteral("settings.calendarBoundary"), text(s.calendarBoundaryEnabled())},
        {QStringLiteral("settings.calendarID"), text(s.calendarID())},
        {QStringLiteral("settings.correctionEnabled"), text(s.correctionEnabled())},
        {QStringLiteral("settings.correctionTrigger"), text(s.correctionTriggerSegments())},
        {QStringLiteral("settings.correctionBackend"), text(s.correctionBackend())},
        {QStringLiteral("settings.correctionModel"), text(s.correctionModel())},
        {QStringLiteral("settings.correctionGlossary"), text(s.correctionGlossary())},
        {QStringLiteral("settings.audioRetentionDays"), text(s.audioRetentionDays())},
    };
}

// The caller owns the store and has to declare it before the AppSettings built over it:
// AppSettings writes through to this store, and locals are destroyed in reverse order. The store
// is not quite empty, since the pinned language is an entry that tests listing its keys must
// expect.
std::unique_ptr<SettingsStore> japaneseStore()
{
    auto defaults = SettingsStore::inMemory();
    // The language of the defaults follows the preferred languages; pin them for the test.
    defaults->setStringList(QStringLiteral("AppleLanguages"), {QStringLiteral("ja")});
    return defaults;
}

} // namespace

// Set before any test runs, so that the log of the whole run goes to a temporary folder instead of
// the user's own runtime folder.
void TestSettings::initTestCase()
{
    test::setEnv("XDG_RUNTIME_DIR", m_runtime.path()); // the debug log's folder
}

// QtTest calls this even when a test has failed. A failed QVERIFY returns from the middle of a
// test, perhaps with the English catalogue still on, and the next test would then compare Japanese
// labels against English ones. optionLabelsComeFromTheCatalogue() relies on this and does not
// switch back itself.
void TestSettings::cleanup()
{
    Catalogue::setEnglish(false);
}

// Reads every setting from a store that holds only the preferred language, then checks that
// neither the construction nor the reading has added an entry.
void TestSettings::emptyStoreGivesDefaultsAndWritesNothing()
{
    auto defaults = japaneseStore();
    AppSettings settings(*defaults);
    // These are the defaults under Japanese. The locale and the assistant prompt depend on the
    // language; languageDecidesDefaults() covers both sides. Other tests build on values in this
    // table, for instance by choosing a key whose default differs from the value they store.
    const QMap<QString, QString> expected{
        {QStringLiteral("settings.engine"), QStringLiteral("speechAnalyzer")},
        {QStringLiteral("settings.whisperModel"), QStringLiteral("openai_whisper-large-v3-v20240930_turbo_632MB")},
        {QStringLiteral("settings.locale"), QStringLiteral("ja-JP")},
        {QStringLiteral("settings.textScale"), QStringLiteral("large")},
        {QStringLiteral("settings.appearance"), QStringLiteral("system")},
        {QStringLiteral("settings.uiLanguage"), QStringLiteral("system")},
        {QStringLiteral("settings.consultBackend"), QStringLiteral("appleOnDevice")},
        {QStringLiteral("settings.consultModel"), QString()},
        {QStringLiteral("settings.suggestBackend"), QStringLiteral("appleOnDevice")},
        {QStringLiteral("settings.suggestModel"), QString()},
        {QStringLiteral("settings.apiBaseURL"), QString()},
        {QStringLiteral("settings.whisperServerURL"), QString()},
        {QStringLiteral("settings.whisperServerModel"), QStringLiteral("whisper-1")},
        {QStringLiteral("settings.apiModel"), QString()},
        {QStringLiteral("settings.gptModel"), QStringLiteral("gpt-4o-mini")},
        {QStringLiteral("settings.anthropicModel"), QStringLiteral("claude-sonnet-4-5")},
        {QStringLiteral("settings.geminiModel"), QStringLiteral("gemini-2.5-flash")},
        {QStringLiteral("settings.mlxModel"), QStringLiteral("mlx-community/Qwen3.5-4B-MLX-4bit")},
        {QStringLiteral("settings.claudeSystemPrompt"), AppSettings::defaultAssistantPrompt(false)},
        {QStringLiteral("settings.micGain"), QStringLiteral("1")},
        {QStringLiteral("settings.systemGain"), QStringLiteral("1")},
        {QStringLiteral("settings.contextCharLimit"), QStringLiteral("0")},
        {QStringLiteral("settings.whisperWindow"), QStringLiteral("12")},
        {QStringLiteral("settings.autoStart"), QStringLiteral("true")},
        {QStringLiteral("settings.recordingConsentAcknowledged"), QStringLiteral("false")},
        {QStringLiteral("settings.onboardingCompleted"), QStringLiteral("false")},
        {QStringLiteral("settings.termsAcceptedVersion"), QStringLiteral("0")},
        {QStringLiteral("settings.activationReported"), QStringLiteral("false")},
        {QStringLiteral("settings.webSuggest"), QStringLiteral("true")},
        {QStringLiteral("settings.webSuggestInterval"), QStringLiteral("60")},
        {QStringLiteral("settings.suggestPopup"), QStringLiteral("true")},
        {QStringLiteral("settings.analytics"), QStringLiteral("true")},
        {QStringLiteral("settings.showTranscriptTopics"), QStringLiteral("true")},
        {QStringLiteral("settings.vadAutoPause"), QStringLiteral("true")},
        {QStringLiteral("settings.autoStopSilence"), QStringLiteral("3")},
        {QStringLiteral("settings.vadThreshold"), QStringLiteral("0.02")},
        {QStringLiteral("settings.vadOnset"), QStringLiteral("0.2")},
        {QStringLiteral("settings.idleAutoHistory"), QStringLiteral("true")},
        {QStringLiteral("settings.idleSegment"), QStringLiteral("120")},
        {QStringLiteral("settings.calendarBoundary"), QStringLiteral("false")},
        {QStringLiteral("settings.calendarID"), QString()},
        {QStringLiteral("settings.correctionEnabled"), QStringLiteral("true")},
        {QStringLiteral("settings.correctionTrigger"), QStringLiteral("8")},
        {QStringLiteral("settings.correctionBackend"), QStringLiteral("appleOnDevice")},
        {QStringLiteral("settings.correctionModel"), QStringLiteral("sonnet")},
        {QStringLiteral("settings.correctionGlossary"), QString()},
        {QStringLiteral("settings.audioRetentionDays"), QStringLiteral("0")},
    };
    QCOMPARE(snapshot(settings), expected);
    // Every setting is declared once, under its own key, and the snapshot above knows them all.
    QStringList keys = settings.keys();
    // A set drops duplicates, so a key declared twice would make the set smaller than the list.
    QCOMPARE(QSet<QString>(keys.begin(), keys.end()).size(), keys.size());
    // QMap::keys() returns ascending order. Sorting makes the comparison independent of the order
    // in which the settings are declared.
    keys.sort();
    QCOMPARE(keys, expected.keys());
    QCOMPARE(settings.initialUILanguage(), UILanguage::System);
    // Only the pinned language is left in the store, so no default was written. A stored default
    // would stay behind when the language or the built-in default changes later.
    QCOMPARE(defaults->keys(), QStringList{QStringLiteral("AppleLanguages")});
}

// Each row stores one raw value and names the text the setting must then show. Where the stored
// type does not fit, the expected text is the default, and most such rows pick a value whose
// lenient conversion would give something else.
void TestSettings::readingRules_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<Stored>("stored");
    QTest::addColumn<QString>("expected");

    const auto row = [](const char *name, const char *key, const char *type, const char *value, const char *expected) {
        QTest::newRow(name) << QString::fromUtf8(key) << Stored{QString::fromUtf8(type), QString::fromUtf8(value)}
                            << QString::fromUtf8(expected);
    };
    // real
    row("real from a string", "settings.micGain", "string", "2", "1");
    // The default is 1, so "2" proves that the integer was taken. The string "2" in the row above
    // is refused and gives 1.
    row("real from an integer", "settings.micGain", "integer", "2", "2");
    row("real from a real", "settings.micGain", "real", "1.5", "1.5");
    // The default window is 12. Were a Boolean taken as a number, true would give 1.
    row("real from a Boolean", "settings.whisperWindow", "bool", "true", "12");
    // Reading does not clamp: -4 is returned as stored and is not replaced by the default 0.02.
    // Code that uses the setting cannot assume that a stored value lies within the range offered
    // in its row.
    row("real out of range kept", "settings.vadThreshold", "real", "-4", "-4");
    // integer
    row("integer from a fraction", "settings.correctionTrigger", "real", "2.5", "8");
    // A real serves as an integer only when it is whole: 3.0 gives 3, while the 2.5 above gives
    // the default 8 and is not rounded to 2 or 3.
    row("integer from a whole real", "settings.correctionTrigger", "real", "3", "3");
    row("integer from an integer", "settings.correctionTrigger", "integer", "5", "5");
    // Digits in a string are not parsed, although the reverse holds: an integer can be read as
    // text, as a row further down shows.
    row("integer from a string", "settings.correctionTrigger", "string", "5", "8");
    row("integer from a list", "settings.audioRetentionDays", "strings", "3", "0");
    // flag
    row("flag from false", "settings.autoStart", "bool", "false", "false");
    // The default of autoStart is true, so "false" proves that the 0 was read. The
    // calendarBoundary rows work the other way round: their default is false, so only a value that
    // was accepted can give true.
    row("flag from 0", "settings.autoStart", "integer", "0", "false");
    row("flag from 1", "settings.calendarBoundary", "integer", "1", "true");
    // Among numbers only 0 and 1 count as a flag. A rule of "not zero means true" would give true
    // here; the value is refused instead and the default false remains.
    row("flag from 2", "settings.calendarBoundary", "integer", "2", "false");
    row("flag from 0.0", "settings.autoStart", "real", "0", "false");
    row("flag from a string", "settings.calendarBoundary", "string", "true", "false");
    // the store's own Boolean reading
    row("activation from yes", "settings.activationReported", "string", "yes", "true");
    // This setting reads more loosely than the flags above: 2 and the text "yes" both count as
    // true here. Moving it to the stricter rule would turn such entries into false.
    row("activation from 2", "settings.activationReported", "integer", "2", "true");
    row("activation from no", "settings.activationReported", "string", "no", "false");
    row("activation from true", "settings.activationReported", "bool", "true", "true");
    // choice, beyond the stored texts of the options
    row("choice from a number", "settings.textScale", "integer", "1", "large");
    // A list with one item is not unwrapped, even though "dark" on its own would be a valid
    // option.
    row("choice from a list", "settings.appearance", "strings", "dark", "system");
    // text
    row("text not in the presets", "settings.whisperModel", "string", "my-model", "my-model");
    // The store hands out an integer as its digits when asked for a string, and this setting
    // accepts any text, so the 5 becomes the model name "5".
    row("text from a number", "settings.whisperModel", "integer", "5", "5");
    row("text empty stays empty", "settings.gptModel", "string", "", "");
    // The spaces around the name must survive; whoever uses the model name gets exactly what was
    // stored.
    row("text not trimmed", "settings.apiModel", "string", " llama3 ", " llama3 ");
    row("text from a list", "settings.gptModel", "strings", "a", "gpt-4o-mini");
}

// The raw value goes in before AppSettings is constructed, so the new object meets it like a value
// left by an earlier launch.
void TestSettings::readingRules()
{
    QFETCH(QString, key);
    QFETCH(Stored, stored);
    QFETCH(QString, expected);
    auto defaults = japaneseStore();
    store(*defaults, key, stored);
    AppSettings settings(*defaults);
    QCOMPARE(snapshot(settings).value(key), expected);
}

// An older Boolean, settings.diarizationEnabled, is folded into the engine setting. The last two
// columns tell apart what the getter returns and what the store holds, because a default may be
// returned without being stored.
void TestSettings::legacySpeakerSwitch_data()
{
    QTest::addColumn<QString>("storedEngine"); // empty: absent
    QTest::addColumn<bool>("diarization");
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("engineKey"); // "-": absent

    QTest::newRow("whisper with the switch on") << "whisperKit" << true << "whisperKitSpeakers"
                                                << "whisperKitSpeakers";
    // With no engine stored, the default speechAnalyzer is the starting point. Its variant with
    // speakers has to be written, because the switch that asked for it is about to be removed.
    QTest::newRow("no engine, switch on") << "" << true << "speechAnalyzerSpeakers"
                                          << "speechAnalyzerSpeakers";
    QTest::newRow("already with speakers") << "whisperKitSpeakers" << true << "whisperKitSpeakers"
                                           << "whisperKitSpeakers";
    QTest::newRow("switch off") << "whisperKit" << false << "whisperKit"
                                << "whisperKit";
    // Nothing has to be carried over here, so the default is returned but the engine key stays
    // absent.
    QTest::newRow("switch off, no engine") << "" << false << "speechAnalyzer"
                                           << "-";
}

// The construction of AppSettings alone performs the conversion; no setter is called in this test.
void TestSettings::legacySpeakerSwitch()
{
    QFETCH(QString, storedEngine);
    QFETCH(bool, diarization);
    QFETCH(QString, engine);
    QFETCH(QString, engineKey);
    auto defaults = japaneseStore();
    if (!storedEngine.isEmpty())
        defaults->setString(QStringLiteral("settings.engine"), storedEngine);
    defaults->setBool(QStringLiteral("settings.diarizationEnabled"), diarization);

    AppSettings settings(*defaults);
    QCOMPARE(rawValue(settings.engine()), engine);
    // The "-" stands in for an absent entry, so that one text comparison covers both the stored
    // and the absent case.
    QCOMPARE(defaults->string(QStringLiteral("settings.engine")).value_or(QStringLiteral("-")), engineKey);
    // The old switch goes away whether it was on or off. If it stayed on, the next launch would
    // add speakers again to an engine the user had since chosen without them.
    QVERIFY(!defaults->contains(QStringLiteral("settings.diarizationEnabled")));
}

// Without a value of its own the suggestion backend takes the consult backend; a stored value of
// its own wins.
void TestSettings::suggestionBackendFollowsConsultBackend()
{
    auto defaults = japaneseStore();
    defaults->setString(QStringLiteral("settings.consultBackend"), QStringLiteral("geminiAPI"));
    AppSettings settings(*defaults);
    QCOMPARE(settings.suggestBackend(), AIBackend::GeminiAPI);
    // The value taken over is not written. Stored, it would freeze, and a later change of the
    // consult backend would no longer carry over to suggestions.
    QVERIFY(!defaults->contains(QStringLiteral("settings.suggestBackend")));

    defaults->setString(QStringLiteral("settings.suggestBackend"), QStringLiteral("openAIAPI"));
    // A second object over the same store plays the next launch. The consult backend is still
    // geminiAPI, so getting OpenAIAPI shows which of the two entries wins.
    AppSettings again(*defaults);
    QCOMPARE(again.suggestBackend(), AIBackend::OpenAIAPI);
}

// The rows fix the matching: a region does not matter (en-GB is English, ja-JP is Japanese), a
// language that is neither is passed over for one further down the list, and English is the answer
// when nothing matches or the list is empty.
void TestSettings::languageDecidesDefaults_data()
{
    QTest::addColumn<QStringList>("preferred");
    QTest::addColumn<bool>("english");
    QTest::newRow("British English") << QStringList{QStringLiteral("en-GB")} << true;
    QTest::newRow("Japanese") << QStringList{QStringLiteral("ja")} << false;
    QTest::newRow("Japanese of Japan, then English")
        << QStringList{QStringLiteral("ja-JP"), QStringLiteral("en")} << false;
    QTest::newRow("French, then Japanese") << QStringList{QStringLiteral("fr"), QStringLiteral("ja")} << false;
    QTest::newRow("French only") << QStringList{QStringLiteral("fr")} << true;
    QTest::newRow("none") << QStringList{} << true;
}

// Asks both forms of isEnglish(), the one that takes a list and the one that reads the list from a
// store, then follows the answer into the two defaults that depend on it.
void TestSettings::languageDecidesDefaults()
{
    QFETCH(QStringList, preferred);
    QFETCH(bool, english);
    QCOMPARE(AppLanguage::isEnglish(preferred), english);

    auto defaults = SettingsStore::inMemory();
    defaults->setStringList(QStringLiteral("AppleLanguages"), preferred);
    QCOMPARE(AppLanguage::isEnglish(*defaults), english);
    AppSettings settings(*defaults);
    QCOMPARE(settings.localeID(), english ? QStringLiteral("en-US") : QStringLiteral("ja-JP"));
    QCOMPARE(settings.claudeSystemPrompt(), AppSettings::defaultAssistantPrompt(english));
    QVERIFY(!defaults->contains(QStringLiteral("settings.claudeSystemPrompt"))); // defaults are not written
    // The sizes are bytes of UTF-8, not characters. They pin the prompt texts themselves, which
    // the comparison above cannot do because both of its sides come from the same source; an edit
    // that changes a length has to update the number here.
    QCOMPARE(settings.claudeSystemPrompt().toUtf8().size(), english ? 384 : 426);
}

// Writing and announcing are separate: every assignment writes its entry, but the signal comes
// only when the new value differs from the held one.
void TestSettings::assignmentWritesAlwaysNotifiesOnChange()
{
    auto defaults = japaneseStore();
    AppSettings settings(*defaults);
    QSignalSpy spy(&settings, &AppSettings::changed);

    // 1.0 is the default, and no entry exists yet. The assignment still creates one, which turns a
    // default into a choice that is kept even if the built-in default changes later.
    settings.setMicGain(1.0); // the value it already has
    QCOMPARE(spy.count(), 0);
    QCOMPARE(defaults->object(QStringLiteral("settings.micGain")), std::optional<SettingsStore::Value>(1.0));

    settings.setMicGain(1.5);
    settings.setMicGain(1.5);
    // Only the step from 1.0 to 1.5 counts; the second assignment of 1.5 finds an equal value.
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).toString(), QStringLiteral("settings.micGain"));

    const double nan = std::numeric_limits<double>::quiet_NaN();
    settings.setVadThreshold(nan);
    settings.setVadThreshold(nan); // not a number never equals the held value
    // One signal came from the gain and one from each of the two NaN assignments: 1 + 2 = 3. The
    // comparison is a plain one, with no special case for NaN.
    QCOMPARE(spy.count(), 3);

    settings.setCorrectionGlossary(QStringLiteral("Tovra, Qt"));
    QCOMPARE(spy.count(), 4);
    QCOMPARE(spy.last().at(0).toString(), QStringLiteral("settings.correctionGlossary"));
}

// A subscription hears its own setting's real changes only, with the new value, before the
// general change signal; assigning through the declaration is assigning through the setter.
void TestSettings::eachSettingAnnouncesItsOwnChanges()
{
    auto defaults = japaneseStore();
    QList<AppAppearance> applied;
    AppSettings settings(*defaults, [&applied](AppAppearance a) { applied.append(a); });
    // The connections below are bound to this object. It is declared after the settings and so is
    // destroyed before them.
    QObject context;
    QList<double> gains;
    int thresholds = 0;
    QStringList heard;
    // The subscriber notes "micGain" and the general signal notes the full key "settings.micGain",
    // so the list in heard shows which of the two came first.
    settings.micGain.subscribe(&context, [&](double gain) {
        gains.append(gain);
        heard.append(QStringLiteral("micGain"));
    });
    // subscribe() also accepts a callback without a parameter, for listeners that only need to
    // know that something changed.
    settings.vadThreshold.subscribe(&context, [&] { ++thresholds; });
    QObject::connect(&settings, &AppSettings::changed, &context, [&](const QString &key) { heard.append(key); });

    settings.setMicGain(1.0); // the value it already has
    settings.setMicGain(1.5);
    settings.micGain.set(2.0);
    // The assignment of 1.0 changes nothing and is absent. The 1.5 from the setter and the 2.0
    // from set() both arrive, each with the new value.
    QCOMPARE(gains, (QList<double>{1.5, 2.0}));
    QCOMPARE(heard,
             (QStringList{QStringLiteral("micGain"), QStringLiteral("settings.micGain"), QStringLiteral("micGain"),
                          QStringLiteral("settings.micGain")}));
    QCOMPARE(defaults->object(QStringLiteral("settings.micGain")), std::optional<SettingsStore::Value>(2.0));
    // The gain changed twice, yet the listener of the threshold heard nothing.
    QCOMPARE(thresholds, 0);

    // set() on the declaration also runs the function passed to the constructor, just as
    // setAppearance() does.
    settings.appearance.set(AppAppearance::Dark);
    QCOMPARE(applied, QList<AppAppearance>{AppAppearance::Dark});

    // A subscription ends with its context.
    {
        QObject shortLived;
        settings.vadThreshold.subscribe(&shortLived, [&] { thresholds += 10; });
    }
    settings.setVadThreshold(0.05);
    // Only the first subscription is left, which adds 1. Had the one of the destroyed context
    // survived, the count would be 11.
    QCOMPARE(thresholds, 1);
}

// A number's row offers its range in whole steps, under a label looked up when it is read.
void TestSettings::declaredRowTraits()
{
    auto defaults = japaneseStore();
    AppSettings settings(*defaults);
    int ranged = 0;
    for (const AppSettings::Declaration *setting : settings.declarations()) {
        // Settings that are not adjusted over a range, such as texts and options, give no range
        // and are skipped.
        const std::optional<AppSettings::Range> range = setting->range();
        if (!range)
            continue;
        ++ranged;
        // Kept in a variable because QVERIFY2 takes a plain char pointer for its message, and the
        // bytes must outlive each of the checks.
        const QByteArray key = setting->key().toString().toUtf8();
        QVERIFY2(range->lower < range->upper && range->step > 0, key.constData());
        const double steps = (range->upper - range->lower) / range->step;
        // The quotient of two binary fractions may miss the whole number slightly: 0.3 / 0.1 gives
        // 2.9999999999999996, not 3. The difference to the nearest whole number is therefore
        // compared with a small tolerance.
        QVERIFY2(std::fabs(steps - std::round(steps)) < 1e-9, key.constData());
        QVERIFY2(!setting->label().isEmpty(), key.constData());
    }
    // Without this the test would pass with nothing checked if no declaration offered a range.
    QVERIFY(ranged > 0);
    QCOMPARE(settings.keys().size(), qsizetype(settings.declarations().size()));
    QCOMPARE(settings.vadThreshold.label(), QStringLiteral("しきい値"));
    QVERIFY(Catalogue::setEnglish(true));
    QCOMPARE(settings.vadThreshold.label(), QStringLiteral("Threshold"));
    QVERIFY(Catalogue::setEnglish(false));
    QCOMPARE(settings.backendModel(AIBackend::OpenAIAPI)->label(), QString()); // shown under the tab's own label
}

void TestSettings::assignmentWritesTheStoredType_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<int>("index"); // the variant's type index: string, integer, real, Boolean
    QTest::newRow("option as its raw value") << "settings.engine" << 0;
    QTest::newRow("text") << "settings.calendarID" << 0;
    QTest::newRow("integer") << "settings.audioRetentionDays" << 1;
    // The setter is called with the whole number 8. The entry must be a real all the same, or the
    // type in the store would depend on the value.
    QTest::newRow("real") << "settings.whisperWindow" << 2;
    QTest::newRow("flag") << "settings.vadAutoPause" << 3;
}

// Every row makes all five assignments and then looks at its own key only, so the rows need no
// setter of their own.
void TestSettings::assignmentWritesTheStoredType()
{
    QFETCH(QString, key);
    QFETCH(int, index);
    auto defaults = japaneseStore();
    AppSettings settings(*defaults);
    // Each value here differs from its default. An entry that could not be read back would show
    // the default in the comparison at the end and fail.
    settings.setEngine(STTEngineKind::WhisperSpeakers);
    settings.setCalendarID(QStringLiteral("work@example.com"));
    settings.setAudioRetentionDays(30);
    settings.setWhisperWindowSeconds(8);
    settings.setVadAutoPause(false);
    const auto stored = defaults->object(key);
    // Must come before the index is taken: an absent entry has no variant to ask.
    QVERIFY(stored);
    QCOMPARE(int(stored->index()), index);

    // Read back by a new object, each value survives its type.
    AppSettings again(*defaults);
    QCOMPARE(snapshot(again).value(key), snapshot(settings).value(key));
}

// The function passed to AppSettings stands in for the code that changes the look of the
// application; the list records each call in order.
void TestSettings::appearanceIsAppliedOnAssignment()
{
    auto defaults = japaneseStore();
    QList<AppAppearance> applied;
    AppSettings settings(*defaults, [&applied](AppAppearance a) { applied.append(a); });
    QVERIFY(applied.isEmpty()); // construction applies nothing

    settings.setAppearance(AppAppearance::Dark);
    QCOMPARE(defaults->string(QStringLiteral("settings.appearance")), std::optional<QString>(QStringLiteral("dark")));
    settings.setAppearance(AppAppearance::System);
    settings.applyAppearance(); // the launch applies it once more
    // Three calls: Dark, System, and System again from applyAppearance(), which applies the
    // current value without comparing it with the last one applied.
    QCOMPARE(applied, (QList<AppAppearance>{AppAppearance::Dark, AppAppearance::System, AppAppearance::System}));
}

// The chosen interface language takes effect at the next launch, through the list of preferred
// languages in the store.
void TestSettings::uiLanguageWritesTheNextLaunchLanguage()
{
    auto defaults = japaneseStore();
    defaults->setString(QStringLiteral("settings.uiLanguage"), QStringLiteral("ja"));
    AppSettings settings(*defaults);
    // Taken from the store at construction. It keeps telling what this launch started with, which
    // is why it is still Ja after the assignment below.
    QCOMPARE(settings.initialUILanguage(), UILanguage::Ja);

    settings.setUILanguage(UILanguage::En);
    QCOMPARE(defaults->string(QStringLiteral("settings.uiLanguage")), std::optional<QString>(QStringLiteral("en")));
    // The choice replaces the whole list, so the "ja" pinned by japaneseStore() is gone and
    // English is the only preferred language.
    QCOMPARE(defaults->stringList(QStringLiteral("AppleLanguages")),
             std::optional<QStringList>(QStringList{QStringLiteral("en")}));
    QCOMPARE(settings.initialUILanguage(), UILanguage::Ja);
    // The function reads the store and so already answers for the next launch, while this launch
    // still counts as Japanese.
    QVERIFY(AppLanguage::isEnglish(*defaults));

    settings.setUILanguage(UILanguage::System);
    // Following the system means having no list of one's own: the entry is removed, not set to
    // some default language.
    QVERIFY(!defaults->contains(QStringLiteral("AppleLanguages")));
}

void TestSettings::fileStoreKeepsTypes()
{
    QTemporaryDir dir;
    // The folder Tovra does not exist yet; the store has to create it for its first write.
    const QString path = dir.filePath(QStringLiteral("Tovra/defaults.json"));
    {
        // The inner block destroys this store before the file is opened again, so everything
        // compared below comes from the disk.
        auto defaults = SettingsStore::openFile(path);
        defaults->setString(QStringLiteral("s"), QStringLiteral("2"));
        defaults->setInteger(QStringLiteral("i"), 2);
        // The same 2 is stored as a string, an integer and a real. JSON knows a single number
        // type, so the file has to record the type beside each value for the three to come back
        // distinct.
        defaults->setDouble(QStringLiteral("r"), 2);
        // JSON has no number for NaN, so a plain number in the file could not bring this value
        // back.
        defaults->setDouble(QStringLiteral("nan"), std::numeric_limits<double>::quiet_NaN());
        defaults->setBool(QStringLiteral("b"), true);
        defaults->setStringList(QStringLiteral("l"), {QStringLiteral("ja"), QStringLiteral("en")});
        defaults->setString(QStringLiteral("gone"), QStringLiteral("x"));
        defaults->remove(QStringLiteral("gone"));
    }
    auto reopened = SettingsStore::openFile(path);
    // The entries s, i, r, nan, b and l; the removed one has not come back.
    QCOMPARE(reopened->keys().size(), 6);
    QCOMPARE(reopened->object(QStringLiteral("s")), std::optional<SettingsStore::Value>(QStringLiteral("2")));
    QCOMPARE(reopened->object(QStringLiteral("i")), std::optional<SettingsStore::Value>(qint64(2)));
    QCOMPARE(reopened->object(QStringLiteral("r")), std::optional<SettingsStore::Value>(2.0));
    // NaN is unequal even to itself, so comparing the variants as in the other lines would fail.
    QVERIFY(std::isnan(std::get<double>(*reopened->object(QStringLiteral("nan")))));
    QCOMPARE(reopened->object(QStringLiteral("b")), std::optional<SettingsStore::Value>(true));
    QCOMPARE(reopened->stringList(QStringLiteral("l")),
             std::optional<QStringList>(QStringList{QStringLiteral("ja"), QStringLiteral("en")}));
    // string() turns an integer into its digits but gives nothing for a Boolean, as the next line
    // shows. The reading rules for text settings rest on this.
    QCOMPARE(reopened->string(QStringLiteral("i")), std::optional<QString>(QStringLiteral("2")));
    QVERIFY(!reopened->string(QStringLiteral("b")));

    // Truncates the good file and leaves broken JSON in its place. Opening must still succeed and
    // give a store without entries; what becomes of such a file is checked in
    // unreadableFileIsPutAside().
    QFile broken(path);
    QVERIFY(broken.open(QIODevice::WriteOnly | QIODevice::Truncate));
    broken.write("{ not json");
    broken.close();
    QVERIFY(SettingsStore::openFile(path)->keys().isEmpty());
}

void TestSettings::fileStoreOnAFullDiskKeepsTheEarlierFile_data()
{
    QTest::addColumn<test::FullDisk::Kind>("disk");
    for (const auto disk : {test::FullDisk::Kind::FileSizeLimit, test::FullDisk::Kind::FullFileSystem})
        QTest::newRow(qPrintable(test::FullDisk::name(disk))) << disk;
}

// A write that fails for lack of room must leave the last complete file in place, while the store
// in memory goes on with the new value.
void TestSettings::fileStoreOnAFullDiskKeepsTheEarlierFile()
{
    QFETCH(test::FullDisk::Kind, disk);
    QTemporaryDir dir;
    // The macro declares the variable full. It runs before the store is opened because it prepares
    // the folder in which the store will create its file.
    TOVRA_PREPARE_FULL_DISK(full, disk, dir.filePath(QStringLiteral("Tovra")));
    const QString path = dir.filePath(QStringLiteral("Tovra/defaults.json"));
    auto defaults = SettingsStore::openFile(path);
    defaults->setString(QStringLiteral("settings.engine"), QStringLiteral("whisperKit"));
    defaults->setDouble(QStringLiteral("settings.micGain"), 1.5);
    m_log.take();

    // Only one assignment falls between fill() and release(), so exactly one failed save is
    // expected in the log.
    QVERIFY(full->fill());
    defaults->setDouble(QStringLiteral("settings.micGain"), 2.0);
    full->release();

    QCOMPARE(m_log.takeDebugMessages(QStringLiteral("設定の保存に失敗: ")).size(), 1);
    // Memory and disk differ from here on: 2.0 in the store, 1.5 in the file, until a later write
    // succeeds.
    QCOMPARE(defaults->object(QStringLiteral("settings.micGain")), std::optional<SettingsStore::Value>(2.0));
    auto reopened = SettingsStore::openFile(path);
    QCOMPARE(reopened->keys().size(), 2);
    QCOMPARE(reopened->object(QStringLiteral("settings.micGain")), std::optional<SettingsStore::Value>(1.5));
    // Hidden files are listed too, so a half-written temporary file left behind by the failed save
    // would show up here.
    QCOMPARE(QDir(dir.filePath(QStringLiteral("Tovra"))).entryList(QDir::Files | QDir::Hidden),
             QStringList{QStringLiteral("defaults.json")});

    // With room again, the next change writes every value.
    defaults->setBool(QStringLiteral("settings.autoStart"), true);
    reopened = SettingsStore::openFile(path);
    QCOMPARE(reopened->object(QStringLiteral("settings.micGain")), std::optional<SettingsStore::Value>(2.0));
    // The engine, the gain and the flag. Only the flag was assigned after the failure, so the 2.0
    // reached the file because a write puts out the whole content of the store, not just the
    // changed key.
    QCOMPARE(reopened->keys().size(), 3);
}

void TestSettings::fileStoreReplacesALinkAtItsPath()
{
    // A link that appears at the path after the file was read is replaced by the next write,
    // never written through.
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("Tovra")));
    const QString path = dir.filePath(QStringLiteral("Tovra/defaults.json"));
    const QString outside = dir.filePath(QStringLiteral("outside.json"));
    QFile file(outside);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("{}");
    file.close();

    // Opened while nothing is at the path. The order matters: a link that is already there at
    // opening makes the store refuse to save at all, as fileThatIsNoRegularFileIsLeftInPlace()
    // shows.
    auto defaults = SettingsStore::openFile(path);
    QVERIFY(QFile::link(outside, path));
    defaults->setString(QStringLiteral("settings.engine"), QStringLiteral("whisperKit"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The target of the link still has its two bytes, so the write did not follow the link.
    QCOMPARE(file.readAll(), QByteArray("{}"));
    QVERIFY(!QFileInfo(path).isSymLink());
    QCOMPARE(SettingsStore::openFile(path)->string(QStringLiteral("settings.engine")),
             std::optional<QString>(QStringLiteral("whisperKit")));
    struct stat info;
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &info), 0);
    // The mask removes the bits for the file type and leaves the permissions: reading and writing
    // for the owner, nothing for anyone else.
    QCOMPARE(info.st_mode & 0777, mode_t(0600));
}

namespace {

// Returns bytes and so cannot report through QVERIFY, which leaves its function without a value. A
// fixture that cannot be opened ends the whole run instead.
QByteArray fixture(const QString &name)
{
    QFile file(test::builtPath(TOVRA_FIXTURES_DIR) + QLatin1Char('/') + name);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing fixture %s", qPrintable(file.fileName()));
    return file.readAll();
}

// The marker keeps a file that cannot be opened from passing for an empty one. The row "empty"
// needs this, since its file really has no bytes.
QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
}

// Everything in the folder, hidden entries included.
QStringList entries(const QString &folder)
{
    // QDir lists a FIFO only with the System flag. The order by name lets callers compare the
    // result with a fixed list.
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

} // namespace

void TestSettings::unreadableFileIsPutAside_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<qint64>("size"); // a larger file of zeros when not 0
    QTest::addColumn<SettingsStore::ReadProblem::Kind>("kind");
    using Kind = SettingsStore::ReadProblem::Kind;
    // A file written by an earlier build, with its closing brace cut.
    const QByteArray whole = fixture(QStringLiteral("defaults.json"));
    // trimmed() first removes a line break at the end; otherwise chopped(1) might take that and
    // leave the JSON whole.
    QTest::newRow("cut by one byte") << whole.trimmed().chopped(1) << qint64(0) << Kind::Damaged;
    // A file of zero bytes counts as damaged, not as a store without entries, which would be "{}".
    QTest::newRow("empty") << QByteArray() << qint64(0) << Kind::Damaged;
    // The length is given because the bytes contain zeros, at which a plain C string would end.
    QTest::newRow("garbage") << QByteArray("\x89PNG\r\n\x1a\n\0\0\xff\xfe{\"settings.analytics\"", 20) << qint64(0)
                             << Kind::Damaged;
    // This is well-formed JSON, but the number is beyond a double, whose largest value is about
    // 1.8e308. One such number condemns the whole file: the flag beside it is not used either.
    QTest::newRow("1e999") << QByteArray(
        R"({"settings.analytics": {"bool": false}, "settings.micGain": {"real": 1e999}})")
                           << qint64(0) << Kind::Damaged;
    QTest::newRow("top-level array") << QByteArray(R"([{"settings.analytics": {"bool": false}}])") << qint64(0)
                                     << Kind::Damaged;
    // One byte more than the store accepts. The bytes column is empty, and the test extends the
    // file to this size.
    QTest::newRow("too large") << QByteArray() << SettingsStore::kMaxFileBytes + 1 << Kind::TooLarge;
}

// A file that cannot be read must be kept for the user and must not stop the application: it is
// renamed, the defaults apply, and saving goes on at the old path.
void TestSettings::unreadableFileIsPutAside()
{
    QFETCH(QByteArray, bytes);
    QFETCH(qint64, size);
    QFETCH(SettingsStore::ReadProblem::Kind, kind);
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("Tovra"));
    QVERIFY(QDir().mkpath(folder));
    const QString path = folder + QStringLiteral("/defaults.json");
    {
        // The block closes the file, so that all bytes are on disk before the store opens it.
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(bytes), bytes.size());
        if (size > 0)
            QVERIFY(file.resize(size));
    }
    // Read only after the resize, so that the comparison covers the zeros as well.
    const QByteArray original = contents(path);
    m_log.take();

    auto defaults = SettingsStore::openFile(path);
    QVERIFY(defaults->keys().isEmpty());
    AppSettings settings(*defaults);
    // Some rows hold false for this flag in a part of the file that could still be read. The
    // default true shows that nothing was rescued from a file judged unreadable.
    QVERIFY(settings.analyticsEnabled());
    QVERIFY(!settings.onboardingCompleted());

    // The file was put aside under a name of its own, untouched, and said once.
    const QStringList names = entries(folder);
    // A single entry: the file was renamed, not copied, and neither opening the store nor
    // constructing the settings wrote a new one.
    QCOMPARE(names.size(), 1);
    QVERIFY2(
        QRegularExpression(QStringLiteral(R"(^defaults\.json\.unreadable-\d{8}-\d{6}$)")).match(names[0]).hasMatch(),
        qPrintable(names[0]));
    const QString kept = folder + u'/' + names[0];
    QCOMPARE(contents(kept), original);
    const auto problem = defaults->readProblem();
    QVERIFY(problem);
    QCOMPARE(problem->kind, kind);
    // path is where the file was expected and keptPath where it is now. With the name free again
    // the store can go on saving, which the flag below reports.
    QCOMPARE(problem->path, path);
    QCOMPARE(problem->keptPath, kept);
    QVERIFY(problem->saving);
    const QStringList said = m_log.takeDebugMessages(QStringLiteral("設定ファイルを読めません: "));
    QCOMPARE(said.size(), 1);
    QVERIFY2(said[0].contains(kept), qPrintable(said[0]));

    // The next change writes a new file beside it; the kept one stays as it was.
    settings.setAutoStartOnLaunch(true);
    // The flag is assigned its default value, which still writes an entry and so creates the file.
    // In the order by name the shorter defaults.json comes before the name that extends it.
    QCOMPARE(entries(folder), (QStringList{QStringLiteral("defaults.json"), names[0]}));
    QCOMPARE(contents(kept), original);
    auto reopened = SettingsStore::openFile(path);
    QVERIFY(!reopened->readProblem());
    // The new file holds just this one change; nothing was merged in from the file put aside.
    QCOMPARE(reopened->keys(), QStringList{QStringLiteral("settings.autoStart")});
    QVERIFY(m_log.takeDebugMessages(QStringLiteral("設定ファイルを読めません: ")).isEmpty());
}

void TestSettings::fileThatIsNoRegularFileIsLeftInPlace_data()
{
    QTest::addColumn<QString>("what");
    QTest::addColumn<SettingsStore::ReadProblem::Kind>("kind");
    using Kind = SettingsStore::ReadProblem::Kind;
    QTest::newRow("FIFO") << QStringLiteral("fifo") << Kind::NotRegular; // opening it would wait for a writer
    QTest::newRow("link to /dev/zero") << QStringLiteral("/dev/zero") << Kind::Link; // it never ends
    QTest::newRow("link to a good file") << QStringLiteral("good") << Kind::Link;
    QTest::newRow("folder") << QStringLiteral("folder") << Kind::NotRegular;
}

// Here the store must not rename, replace or follow what it finds at the path. It reports the
// problem, starts empty and keeps all changes in memory.
void TestSettings::fileThatIsNoRegularFileIsLeftInPlace()
{
    QFETCH(QString, what);
    QFETCH(SettingsStore::ReadProblem::Kind, kind);
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("Tovra"));
    QVERIFY(QDir().mkpath(folder));
    const QString path = folder + QStringLiteral("/defaults.json");
    // Lies beside the folder and not in it, so that the folder has a single entry. It holds real
    // settings: the row that links to it shows that a link is refused however good its target is.
    const QString good = dir.filePath(QStringLiteral("good.json"));
    const QByteArray goodBytes = fixture(QStringLiteral("defaults.json"));
    {
        QFile file(good);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(goodBytes);
    }
    // The last branch makes the link: "good" stands for the file prepared above, any other text is
    // itself the target, as with /dev/zero.
    if (what == u"fifo")
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    else if (what == u"folder")
        QVERIFY(QDir().mkdir(path));
    else
        QVERIFY(QFile::link(what == u"good" ? good : what, path));
    const QFileInfo before(path);
    m_log.take();

    auto defaults = SettingsStore::openFile(path);
    QVERIFY(defaults->keys().isEmpty());
    const auto problem = defaults->readProblem();
    QVERIFY(problem);
    QCOMPARE(problem->kind, kind);
    // The kept path equals the path itself: unlike a damaged file, this entry was not moved. With
    // the name still taken there is nowhere to save, hence the flag below.
    QCOMPARE(problem->keptPath, path);
    QVERIFY(!problem->saving);
    QCOMPARE(m_log.takeDebugMessages(QStringLiteral("設定ファイルを読めません: ")).size(), 1);

    // Changes stay in memory: what is at the path is neither replaced nor written through.
    AppSettings settings(*defaults);
    settings.setAutoStartOnLaunch(true);
    settings.setMicGain(0.5);
    QVERIFY(settings.autoStartOnLaunch());
    QCOMPARE(entries(folder), QStringList{QStringLiteral("defaults.json")});
    const QFileInfo after(path);
    QCOMPARE(after.isSymLink(), before.isSymLink());
    QCOMPARE(after.isDir(), before.isDir());
    if (before.isSymLink())
        QCOMPARE(after.symLinkTarget(), before.symLinkTarget());
    // Catches a write through the link, which would leave the link itself as it was and change
    // only its target.
    QCOMPARE(contents(good), goodBytes);
    if (what == u"fifo") {
        // lstat() looks at the entry without opening it, so the check does not wait for a writer.
        struct stat info;
        QCOMPARE(::lstat(QFile::encodeName(path).constData(), &info), 0);
        QVERIFY(S_ISFIFO(info.st_mode));
    }
    // Not saving is the intended state here and was reported once at opening. The two assignments
    // must not each add a message about a failed save.
    QVERIFY(m_log.takeDebugMessages(QStringLiteral("設定の保存に失敗: ")).isEmpty());
}

// In the file every value is an object whose member name gives the type, such as {"bool": true}.
// Entries that do not fit this form are hidden from readers but must be carried along through each
// write, or an older build would erase the settings of a newer one.
void TestSettings::entriesOfAnUnknownTypeSurviveWrites()
{
    QTemporaryDir dir;
    QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("Tovra"))));
    const QString path = dir.filePath(QStringLiteral("Tovra/defaults.json"));
    // Entries this store cannot type: written by a later build, or by hand.
    const QJsonObject odd{
        {QStringLiteral("settings.micGain"), QJsonObject{{QStringLiteral("real"), QStringLiteral("loud")}}},
        {QStringLiteral("settings.future"), QJsonObject{{QStringLiteral("date"), QStringLiteral("2030-01-01")}}},
        {QStringLiteral("settings.bare"), 5},
        {QStringLiteral("settings.list"), QJsonObject{{QStringLiteral("strings"), QJsonArray{1, 2}}}},
    };
    // The odd entries stay in an object of their own for the comparison below; the engine is the
    // one entry in the file that the store can read.
    QJsonObject root = odd;
    root.insert(QStringLiteral("settings.engine"),
                QJsonObject{{QStringLiteral("string"), QStringLiteral("whisperKit")}});
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(root).toJson());
    }

    auto defaults = SettingsStore::openFile(path);
    // A single entry of unknown form does not make the file unreadable, in contrast to the number
    // out of range in unreadableFileIsPutAside_data().
    QVERIFY(!defaults->readProblem());
    QCOMPARE(defaults->keys(), QStringList{QStringLiteral("settings.engine")});
    AppSettings settings(*defaults);
    QCOMPARE(settings.micGain(), 1.0); // unreadable as a number: the default
    settings.setAutoStartOnLaunch(true);

    const QJsonObject written = QJsonDocument::fromJson(contents(path)).object();
    // The assignment above rewrote the whole file, so each odd entry has been through a read and a
    // write and must come out equal.
    for (auto it = odd.begin(); it != odd.end(); ++it)
        QCOMPARE(written.value(it.key()), it.value());
    QCOMPARE(written.value(QStringLiteral("settings.autoStart")),
             QJsonValue(QJsonObject{{QStringLiteral("bool"), true}}));

    // A value set under such a key replaces the entry; a removal removes it.
    settings.setMicGain(0.5);
    // remove() has to work on this entry although keys() does not list it.
    defaults->remove(QStringLiteral("settings.future"));
    const QJsonObject rewritten = QJsonDocument::fromJson(contents(path)).object();
    QCOMPARE(rewritten.value(QStringLiteral("settings.micGain")),
             QJsonValue(QJsonObject{{QStringLiteral("real"), 0.5}}));
    QVERIFY(!rewritten.contains(QStringLiteral("settings.future")));
    // The neighbour that was neither set nor removed is still there after two more writes.
    QCOMPARE(rewritten.value(QStringLiteral("settings.bare")), QJsonValue(5));
}

void TestSettings::storedOptionTexts_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("expected");

    // The texts a settings file holds for each option; any other text gives the default.
    const struct
    {
        const char *key;
        QStringList options;
        // Near misses: other case, a trailing blank, a shorter or longer form. The comparison must
        // be exact for them to fail.
        QStringList unknown;
    } settings[] = {
        {"settings.engine",
         {QStringLiteral("speechAnalyzer"), QStringLiteral("speechAnalyzerSpeakers"), QStringLiteral("whisperKit"),
          QStringLiteral("whisperKitSpeakers")},
         {QStringLiteral("WhisperKit"), QStringLiteral("SpeechAnalyzer"), QString(), QStringLiteral("whisperKit ")}},
        {"settings.consultBackend",
         {QStringLiteral("appleOnDevice"), QStringLiteral("mlxLocal"), QStringLiteral("openAIAPI"),
          QStringLiteral("anthropicAPI"), QStringLiteral("geminiAPI"), QStringLiteral("openAICompatible")},
         {QStringLiteral("GeminiAPI"), QStringLiteral("ollama")}},
        {"settings.suggestBackend", {QStringLiteral("geminiAPI")}, {QStringLiteral("openaiapi")}},
        {"settings.correctionBackend", {QStringLiteral("mlxLocal")}, {QStringLiteral("mlx")}},
        {"settings.textScale",
         {QStringLiteral("standard"), QStringLiteral("large"), QStringLiteral("xLarge")},
         {QStringLiteral("XLarge"), QStringLiteral("small")}},
        {"settings.appearance",
         {QStringLiteral("system"), QStringLiteral("light"), QStringLiteral("dark")},
         {QStringLiteral("Dark")}},
        {"settings.uiLanguage",
         {QStringLiteral("system"), QStringLiteral("ja"), QStringLiteral("en")},
         {QStringLiteral("ja-JP"), QStringLiteral("EN")}},
    };
    // The defaults come from an untouched store, so the rows for unknown texts need no second list
    // of defaults to keep up to date.
    auto defaults = japaneseStore();
    const QMap<QString, QString> defaultValues = snapshot(AppSettings(*defaults));
    for (const auto &setting : settings) {
        const QString key = QString::fromUtf8(setting.key);
        for (const QString &option : setting.options)
            QTest::addRow("%s = %s", setting.key, qPrintable(option)) << key << option << option;
        // For example "WhisperKit" differs from the option whisperKit by one capital letter and
        // gives the default speechAnalyzer.
        for (const QString &text : setting.unknown)
            QTest::addRow("%s = \"%s\"", setting.key, qPrintable(text)) << key << text << defaultValues.value(key);
    }
}

// Goes from text to option and back to text, so an option read as a different one shows up as a
// different text.
void TestSettings::storedOptionTexts()
{
    QFETCH(QString, key);
    QFETCH(QString, stored);
    QFETCH(QString, expected);
    auto defaults = japaneseStore();
    defaults->setString(key, stored);
    AppSettings settings(*defaults);
    QCOMPARE(snapshot(settings).value(key), expected);
}

namespace {

// Every option of E is written as a text of its own, which reads back as that option.
template<class E>
void checkRawValues()
{
    // Two options that shared a text could not be told apart after a restart; the set finds the
    // second one.
    QSet<QString> seen;
    for (E option : allCases<E>()) {
        const QString raw = rawValue(option);
        QVERIFY(!raw.isEmpty());
        QVERIFY2(!seen.contains(raw), qPrintable(raw));
        seen.insert(raw);
        QCOMPARE(optionFromRawValue<E>(raw), std::optional<E>(option));
    }
}

} // namespace

void TestSettings::optionsAreIdentifiedByRawValue()
{
    // A failed check leaves only the helper, so the types that follow are still checked; QtTest
    // marks the test as failed all the same.
    checkRawValues<STTEngineKind>();
    checkRawValues<AIBackend>();
    checkRawValues<TextScale>();
    checkRawValues<AppAppearance>();
    checkRawValues<UILanguage>();
}

void TestSettings::optionLabelsComeFromTheCatalogue()
{
    // Applying the function twice must give the same as applying it once: an engine that already
    // has speakers stays what it is.
    for (STTEngineKind kind : allCases<STTEngineKind>())
        QCOMPARE(withSpeakers(withSpeakers(kind)), withSpeakers(kind));
    QCOMPARE(withSpeakers(STTEngineKind::Whisper), STTEngineKind::WhisperSpeakers);
    QCOMPARE(withSpeakers(STTEngineKind::System), STTEngineKind::SystemSpeakers);

    QCOMPARE(displayName(STTEngineKind::System), QStringLiteral("PocketSphinx(オンデバイス)"));
    QCOMPARE(label(AppAppearance::System), QStringLiteral("システムに従う"));
    // From here on the same calls must give English, so the names are looked up at each call and
    // not kept from the first one.
    QVERIFY(Catalogue::setEnglish(true));
    QCOMPARE(displayName(STTEngineKind::System), QStringLiteral("PocketSphinx (on device)"));
    QCOMPARE(label(AppAppearance::System), QStringLiteral("Follow the system"));
    QCOMPARE(label(TextScale::XLarge), QStringLiteral("Extra large"));
}

void TestSettings::presetIdentifiers()
{
    // A Whisper model is one folder of the model repository: one plain name. A local model is a
    // model-hub repository "namespace/name", whose folder is "models--namespace--name", so
    // neither part may hold "--". A locale is handed to the speech engines and must be one that
    // the locale data knows, with its territory.
    static const QRegularExpression plainName(QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9._-]+")));
    // The pattern would accept "." and "..", but as folder names these mean the folder itself and
    // its parent.
    const auto isPlainName = [](const QString &name) {
        return plainName.match(name).hasMatch() && name != u"." && name != u"..";
    };
    // split() keeps empty parts, so "a//b" has three and is refused by the count, while "/b" has
    // two and is refused because the first is empty.
    const auto isRepository = [&isPlainName](const QString &id) {
        const QStringList parts = id.split(u'/');
        return parts.size() == 2 && std::all_of(parts.begin(), parts.end(), [&isPlainName](const QString &part) {
                   // With "--" allowed, "a--b/c" and "a/b--c" would both lead to the folder
                   // models--a--b--c.
                   return isPlainName(part) && !part.contains(QStringLiteral("--"));
               });
    };
    // QLocale answers an unknown name with some other locale, so the ID is valid only if its name
    // comes back unchanged. "ja-JP" returns as "ja_JP" and passes; "ja" also returns as "ja_JP"
    // and fails for lack of its territory.
    const auto isKnownLocale = [](const QString &id) { return QLocale(id).name() == QString(id).replace(u'-', u'_'); };

    // Generic because the three tables have different row types; it only needs an id and a
    // displayName. A failed check leaves the lambda alone, so the other tables are still looked
    // at.
    const auto check = [](const auto &table, const auto &isValid) {
        QVERIFY(!table.isEmpty());
        QSet<QString> ids;
        for (const auto &row : table) {
            QVERIFY2(isValid(row.id), qPrintable(row.id));
            QVERIFY2(!ids.contains(row.id), qPrintable(row.id));
            ids.insert(row.id);
            QVERIFY2(!row.displayName.isEmpty(), qPrintable(row.id));
        }
    };
    check(WhisperModelOption::presets(), isPlainName);
    check(LocalModelOption::presets(), isRepository);
    check(LocaleOption::presets(), isKnownLocale);
    // The note is checked outside the shared lambda because the locale table is not asked for one.
    for (const auto &row : WhisperModelOption::presets())
        QVERIFY2(!row.note.isEmpty(), qPrintable(row.id));
    for (const auto &row : LocalModelOption::presets())
        QVERIFY2(!row.note.isEmpty(), qPrintable(row.id));
}

void TestSettings::defaultModelsArePresetRows_data()
{
    QTest::addColumn<QString>("language");
    QTest::newRow("Japanese") << "ja";
    QTest::newRow("English") << "en";
}

// A stored model may be any text, as the reading rules show, but a default has to be a row of its
// table. This catches a preset that is renamed or dropped while the default still points to it.
void TestSettings::defaultModelsArePresetRows()
{
    QFETCH(QString, language);
    auto defaults = SettingsStore::inMemory();
    defaults->setStringList(QStringLiteral("AppleLanguages"), {language});
    AppSettings settings(*defaults);
    const auto has = [](const auto &table, const QString &id) {
        return std::any_of(table.begin(), table.end(), [&id](const auto &row) { return row.id == id; });
    };
    QVERIFY(has(WhisperModelOption::presets(), settings.whisperModelID()));
    QVERIFY(has(LocalModelOption::presets(), settings.localModel()));
    QVERIFY(has(LocaleOption::presets(), settings.localeID()));
    // Ties the default locale to the language: "ja" must lead to a name such as "ja_JP", and "en"
    // to one such as "en_US".
    QVERIFY(QLocale(settings.localeID()).name().startsWith(language));
}

// One text each from the engines, the backends, the model notes and the locales, with the exact
// punctuation of the source, since the Japanese text itself is the key of the lookup.
void TestSettings::englishInterface_data()
{
    QTest::addColumn<QString>("japanese");
    QTest::addColumn<QString>("english");
    QTest::newRow("engine") << "Whisper + 話者分離"
                            << "Whisper + speaker separation";
    QTest::newRow("backend") << "オンデバイスモデル(Linux では利用できません)"
                             << "On-device model (not available on Linux)";
    QTest::newRow("note") << "蒸留版。高速・英語寄り(~594MB)"
                          << "Distilled. Fast, leans to English (~594MB)";
    QTest::newRow("locale") << "日本語(ja-JP)"
                            << "Japanese (ja-JP)";
}

// With the English catalogue off, the text must come back as it went in, which also shows that
// switching is reversible within one run.
void TestSettings::englishInterface()
{
    QFETCH(QString, japanese);
    QFETCH(QString, english);
    QVERIFY(Catalogue::setEnglish(true));
    QCOMPARE(Tr::tr(japanese.toUtf8().constData()), english);
    QVERIFY(Catalogue::setEnglish(false));
    QCOMPARE(Tr::tr(japanese.toUtf8().constData()), japanese);
}

// Runs the tests under a QCoreApplication, so no display is needed. The include after it brings in
// the meta-object code, which is required here because the class with Q_OBJECT is declared in a
// source file and not in a header.
QTEST_GUILESS_MAIN(TestSettings)
#include "tst_settings.moc"
