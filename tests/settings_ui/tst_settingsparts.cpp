/*
 * Checks the parts of the settings window against in-memory or temporary settings: level meter
 * drawing, form rows, model pickers, the autostart entry and the update check. Widget tests change
 * a value from both sides, through the control and through the settings object, and compare the
 * two. Autostart tests write real desktop entries under one temporary home folder. Updater tests
 * talk to servers inside the test process over real sockets, while a virtual clock supplies the
 * time, so they must both run the event loop and advance the clock. Japanese is the expected
 * message language unless a test switches it.
 */
#include "core/async/clock.h"
#include "core/settings/appinfo.h"
#include "core/settings/appsettings.h"
#include "core/settings/backendtable.h"
#include "core/settings/settingsstore.h"
#include "core/text/catalogue.h"
#include "localhttpserver.h"
#include "settings_ui/levelmeter.h"
#include "settings_ui/loginitem.h"
#include "settings_ui/modelpickers.h"
#include "settings_ui/settingsform.h"
#include "settings_ui/updatercontroller.h"
#include "testsupport.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QNetworkAccessManager>
#include <QPlainTextEdit>
#include <QProcess>
#include <QSignalSpy>
#include <QSlider>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <cmath>
#include <limits>

using namespace tovra;
using tovra::test::LocalHTTPServer;

// QtTest stores table columns as meta types, so the enum has to be declared here, at global scope,
// before it can be used with addColumn and QFETCH.
Q_DECLARE_METATYPE(UpdaterController::Found::Kind)

class TestSettingsParts : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // QtTest runs initTestCase before the tests. A slot ending in _data fills the table for the
    // test of the same name, which then runs once per row; the two must agree on column names and
    // types.
    void initTestCase();
    void meterGeometry_data();
    void meterGeometry();
    void rowsBuiltFromDeclarations();
    void enginePickerShowsWhisperRowForWhisperEnginesOnly();
    void rolePickerRowsAndPresets();
    void presetReplacesTheModelText();
    void compatibleBackendTakesNoOtherBackendsModel_data();
    void compatibleBackendTakesNoOtherBackendsModel();
    void execArgumentsAreQuoted_data();
    void execArgumentsAreQuoted();
    void autostartEntryIsWrittenAndRemoved();
    void autostartExecStartsTheRightProgram();
    void autostartEntryStatus_data();
    void autostartEntryStatus();
    void autostartEntryNamesTheApplication();
    void packagedProgramIsUpdatedByThePackageManager();
    void updateFeed_data();
    void updateFeed();
    void updaterRefusesPlainHTTPFeeds();
    void hostileFeeds_data();
    void hostileFeeds();
    void updaterSchedulePersistsAndRuns();

private:
    // Shared by the whole run and deleted with the test object. Tests keep apart by using
    // different names under it, such as config/autostart, launch, status/<row>, dpkg-info and
    // updater.json. A new test should pick a fresh name, since files from earlier tests are still
    // there.
    QTemporaryDir m_home;
};

// Points the desktop's per-user folders into the temporary home before a test runs, so that code
// which looks them up from the environment does not reach the real user's configuration.
void TestSettingsParts::initTestCase()
{
    test::setEnv("XDG_CONFIG_HOME", m_home.filePath(QStringLiteral("config")));
    test::setEnv("XDG_RUNTIME_DIR", m_home.path());
}

// The bar is level / scale * width, held between 2 and the full width; the mark is threshold /
// scale * width, held to the width. With 0.02 and 0.15 the mark stands at 0.02 / 0.15 * 300 = 40.
// A scale of 0 puts the mark at the right edge instead of dividing by zero.
void TestSettingsParts::meterGeometry_data()
{
    QTest::addColumn<float>("level");
    QTest::addColumn<float>("threshold");
    QTest::addColumn<float>("scale");
    QTest::addColumn<qreal>("barWidth");
    QTest::addColumn<qreal>("markCentre");
    QTest::addColumn<bool>("green");
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Width 300 throughout.
    QTest::newRow("silence, positive threshold") << 0.0f << 0.02f << 0.15f << 2.0 << 40.0 << false;
    // Silence reaches a threshold of 0 because the comparison is "at least", not "greater than": 0
    // >= 0 gives green, though the bar keeps its minimum of 2.
    QTest::newRow("silence, threshold 0") << 0.0f << 0.0f << 0.15f << 2.0 << 0.0 << true;
    // NaN and negative levels are drawn like silence and do not count as reaching the threshold.
    QTest::newRow("level not a number") << nan << 0.02f << 0.15f << 2.0 << 40.0 << false;
    QTest::newRow("negative level") << -0.5f << 0.02f << 0.15f << 2.0 << 40.0 << false;
    QTest::newRow("level and scale 0") << 0.0f << 0.02f << 0.0f << 2.0 << 300.0 << false;
    QTest::newRow("scale 0, positive level") << 0.05f << 0.02f << 0.0f << 300.0 << 300.0 << true;
    // Bar and mark are both cut to 300 here, yet 0.3 is below 0.5, so the result is not green.
    // Together with the next row this shows that the colour comes from the raw values and not from
    // the clamped positions.
    QTest::newRow("threshold beyond scale") << 0.3f << 0.5f << 0.15f << 300.0 << 300.0 << false;
    QTest::newRow("both beyond scale, above") << 0.6f << 0.5f << 0.15f << 300.0 << 300.0 << true;
    // 0.075f is exactly half of 0.15f in binary floating point, so the bar comes out as 150 and
    // can be compared without a tolerance.
    QTest::newRow("0.075 fills half") << 0.075f << 0.02f << 0.15f << 150.0 << 40.0 << true;
    QTest::newRow("0.15 fills all") << 0.15f << 0.02f << 0.15f << 300.0 << 40.0 << true;
}

void TestSettingsParts::meterGeometry()
{
    QFETCH(float, level);
    QFETCH(float, threshold);
    QFETCH(float, scale);
    QFETCH(qreal, barWidth);
    QFETCH(qreal, markCentre);
    QFETCH(bool, green);
    const LevelMeter::Geometry g = LevelMeter::geometry(level, threshold, scale, 300);
    QCOMPARE(g.barWidth, barWidth);
    // The mark needs a tolerance: 0.02f / 0.15f is not exact in floating point, so the product
    // with 300 is only close to 40.
    QVERIFY(std::fabs(g.markCentre - markCentre) < 1e-4);
    QCOMPARE(g.markLeft, g.markCentre - 1);
    QCOMPARE(g.reached, green);

    // The widget draws the same at its width; 0.02 of fresh settings stands at 2/15.
    LevelMeter meter(level, threshold, scale);
    // A widget that was not shown still takes the new size at once, so the geometry for 300 pixels
    // can be read without a window on the screen.
    meter.resize(300, LevelMeter::barHeight);
    QCOMPARE(meter.currentGeometry(), g);
    QCOMPARE(meter.height(), LevelMeter::barHeight);
    if (threshold == 0.02f && scale == 0.15f)
        QVERIFY(std::fabs(g.markCentre - 300.0 * 2 / 15) < 1e-3);
}

// A row built from a setting's declaration is labelled and ranged by it, stores what the user does
// at once (a slider's step as its decimal value), and shows a change made elsewhere without
// writing it back (one change each, so no second store).
void TestSettingsParts::rowsBuiltFromDeclarations()
{
    auto store = SettingsStore::inMemory();
    AppSettings settings(*store);
    QSignalSpy changes(&settings, &AppSettings::changed);

    // One slider step is 0.002: position 10 stands for the default 0.02, and the maximum of 50 for
    // 0.1. Position 7 must therefore store 7 * 0.002 = 0.014.
    SettingsForm::ValueRow threshold(settings.vadThreshold, SettingsForm::Readout::ThreeDecimals);
    QCOMPARE(threshold.label()->text(), QStringLiteral("しきい値"));
    QCOMPARE(threshold.slider()->accessibleName(), QStringLiteral("しきい値"));
    QCOMPARE(threshold.slider()->maximum(), 50);
    QCOMPARE(threshold.slider()->value(), 10);
    threshold.slider()->setValue(7);
    QCOMPARE(store->object(QStringLiteral("settings.vadThreshold")), std::optional<SettingsStore::Value>(0.014));
    QCOMPARE(threshold.readout()->text(), QStringLiteral("0.014"));
    // 0.0151 / 0.002 = 7.55, which rounds to position 8. If moving the slider to 8 were taken for
    // a user action, it would store 0.016; the checks below for 0.0151 and for a total of 2
    // changes catch that.
    settings.setVadThreshold(0.0151); // between steps: shown at the nearest, kept as it is
    QCOMPARE(threshold.slider()->value(), 8);
    QCOMPARE(threshold.readout()->text(), QStringLiteral("0.015"));
    QCOMPARE(settings.vadThreshold(), 0.0151);
    QCOMPARE(changes.count(), 2);

    // The stepper's label contains the number itself, so it has to be rebuilt on each change, from
    // the button or from elsewhere. At 50 the up button is disabled, which makes 50 the end of the
    // range. The two edits bring the running total of changes to 4.
    SettingsForm::StepperRow trigger(settings.correctionTriggerSegments);
    QCOMPARE(trigger.label()->text(), QStringLiteral("補正の起動: 未補正 8 文ごと"));
    trigger.stepUp();
    QCOMPARE(settings.correctionTriggerSegments(), qint64(9));
    settings.setCorrectionTriggerSegments(50);
    QCOMPARE(trigger.label()->text(), QStringLiteral("補正の起動: 未補正 50 文ごと"));
    QVERIFY(!trigger.upButton()->isEnabled());
    QCOMPARE(changes.count(), 4);

    QCheckBox *vox = SettingsForm::toggle(settings.vadAutoPause);
    // The toggle is created without a parent that would delete it, so the test takes ownership.
    // The same goes for the text field and the editor below.
    const std::unique_ptr<QCheckBox> owned(vox);
    QCOMPARE(vox->text(), QStringLiteral("無音時に自動停止・音声検知で自動再開"));
    QVERIFY(vox->isChecked());
    vox->click();
    QCOMPARE(settings.vadAutoPause(), false);
    settings.setVadAutoPause(true);
    QVERIFY(vox->isChecked());
    QCOMPARE(changes.count(), 6);

    const std::unique_ptr<QLineEdit> field(SettingsForm::textField(settings.apiModel, QStringLiteral("モデル名")));
    QCOMPARE(field->accessibleName(), QStringLiteral("モデル名"));
    // The blanks around "q" must reach the setting: text is stored as typed, without trimming. The
    // comparison also relies on the field starting out empty.
    QTest::keyClicks(field.get(), QStringLiteral(" q "));
    QCOMPARE(settings.apiModel(), QStringLiteral(" q "));
    settings.setAPIModel(QStringLiteral("phi4"));
    QCOMPARE(field->text(), QStringLiteral("phi4"));

    const std::unique_ptr<QPlainTextEdit> glossary(SettingsForm::textEditor(settings.correctionGlossary, 40));
    QCOMPARE(glossary->accessibleName(), QStringLiteral("事前知識(用語集・固有名詞)"));
    glossary->setPlainText(QStringLiteral("Tovra"));
    QCOMPARE(settings.correctionGlossary(), QStringLiteral("Tovra"));
    // The running total is not followed through the typed text above, so the count is taken afresh
    // here and only the next change is measured.
    const int before = changes.count();
    settings.setCorrectionGlossary(QStringLiteral("Qt"));
    QCOMPARE(glossary->toPlainText(), QStringLiteral("Qt"));
    QCOMPARE(changes.count(), before + 1);
}

void TestSettingsParts::enginePickerShowsWhisperRowForWhisperEnginesOnly()
{
    auto store = SettingsStore::inMemory();
    AppSettings settings(*store);
    // Set before the picker exists, so the picker meets an unknown model while it is being built
    // and must not replace it with a preset.
    settings.setWhisperModelID(QStringLiteral("not-a-preset"));
    STTModelPicker picker(settings.engine, settings.whisperModelID);
    picker.show();
    QCOMPARE(picker.enginePicker()->count(), 4);
    for (const STTEngineKind kind : allCases<STTEngineKind>()) {
        // The engine is changed through the settings and not through the picker, so the row and
        // the selected text have to follow the change signal. Looping over allCases brings a newly
        // added engine into this check, while the count of 4 above must then be raised by hand.
        settings.setEngine(kind);
        const bool whisper = kind == STTEngineKind::Whisper || kind == STTEngineKind::WhisperSpeakers;
        QCOMPARE(picker.isWhisperRowShown(), whisper);
        QCOMPARE(picker.enginePicker()->currentText(), displayName(kind));
    }
    // An unknown stored model shows no selection and is left alone.
    QCOMPARE(picker.whisperPicker()->currentIndex(), -1);
    QCOMPARE(settings.whisperModelID(), QStringLiteral("not-a-preset"));
    QCOMPARE(picker.whisperPicker()->count(), WhisperModelOption::presets().size());
    // Choosing an engine leaves the model as it is.
    picker.enginePicker()->activated(0);
    QCOMPARE(settings.whisperModelID(), QStringLiteral("not-a-preset"));
    QVERIFY(!picker.isWhisperRowShown());
}

void TestSettingsParts::rolePickerRowsAndPresets()
{
    auto store = SettingsStore::inMemory();
    AppSettings settings(*store);
    settings.setCorrectionModel(QStringLiteral("my-model"));
    // The picker works on whichever backend and model pair it is given; this test binds it to the
    // correction role, the preset test to the suggestion role.
    LLMRolePicker picker(settings, settings.correctionBackend, settings.correctionModel);
    picker.show();
    // On fresh settings the backend is on-device, which has no model to choose, so the model row
    // stays hidden although a model name is stored.
    QCOMPARE(settings.correctionBackend(), AIBackend::OnDevice);
    QVERIFY(!picker.isModelRowShown());
    QCOMPARE(picker.backendPicker()->count(), 6);

    // Entries carry the enum value as item data, so they are found by backend and not by position.
    // Reordering the list does not break this, but changing what is stored as data does.
    picker.backendPicker()->activated(picker.backendPicker()->findData(int(AIBackend::AnthropicAPI)));
    QCOMPARE(settings.correctionBackend(), AIBackend::AnthropicAPI);
    QVERIFY(picker.isModelRowShown());
    // Moving from on-device to this backend keeps the stored name, even though it is not among the
    // presets. The compatible server follows a stricter rule, tested further down.
    QCOMPARE(picker.modelField()->text(), QStringLiteral("my-model"));
    QCOMPARE(picker.menuEntries(), BackendTable::of(AIBackend::AnthropicAPI).presets);
    QCOMPARE(picker.menuEntries().size(), 4);
    QCOMPARE(picker.modelField()->placeholderText(), QStringLiteral("(プロバイダー既定)"));

    // The local list follows its preset table.
    settings.setCorrectionBackend(AIBackend::LocalModel);
    // The backend was switched through the settings, without a user action, so this also shows
    // that the preset menu is rebuilt on an outside change.
    QCOMPARE(picker.menuEntries().size(), LocalModelOption::presets().size());
    QCOMPARE(picker.menuEntries().constFirst(), QStringLiteral("mlx-community/Qwen3.5-2B-MLX-4bit"));
    // Typing stores untrimmed text as it is typed.
    picker.modelField()->clear();
    // The field is emptied first so that the typed keys make up the whole text; otherwise they
    // would be added to "my-model".
    QTest::keyClicks(picker.modelField(), QStringLiteral(" a b "));
    QCOMPARE(settings.correctionModel(), QStringLiteral(" a b "));
}

void TestSettingsParts::presetReplacesTheModelText()
{
    auto store = SettingsStore::inMemory();
    AppSettings settings(*store);
    settings.setSuggestBackend(AIBackend::OpenAICompatible);
    settings.setSuggestModel(QStringLiteral("qwen3"));
    LLMRolePicker picker(settings, settings.suggestBackend, settings.suggestModel);
    // The order matters as well as the names: the step below takes the last menu action and
    // expects it to be "phi4".
    QCOMPARE(picker.menuEntries(),
             (QStringList{QStringLiteral("qwen3"), QStringLiteral("gemma3"), QStringLiteral("llama3.1"),
                          QStringLiteral("phi4")}));
    const QList<QAction *> actions = picker.presetsButton()->menu()->actions();
    // Triggering the action runs the same path as a click in the menu. The setting and the field
    // must both end as "phi4", replacing "qwen3" instead of being added to it.
    actions.constLast()->trigger();
    QCOMPARE(settings.suggestModel(), QStringLiteral("phi4"));
    QCOMPARE(picker.modelField()->text(), QStringLiteral("phi4"));
}

// The rows spell out one rule. On a move to the compatible server from another backend, the model
// survives if it equals the server's configured model or is one of the server's presets, and is
// emptied otherwise. Moves to another backend, and choosing the compatible server again, leave the
// model alone.
void TestSettingsParts::compatibleBackendTakesNoOtherBackendsModel_data()
{
    QTest::addColumn<QString>("from"); // the stored backend, empty: the default (on-device)
    QTest::addColumn<QString>("model"); // the stored correction model, "-": the default ("sonnet")
    QTest::addColumn<QString>("serverModel"); // the compatible server's configured model
    QTest::addColumn<QString>("to");
    QTest::addColumn<QString>("kept");

    // Neither key is stored in this row, so the model is the built-in default "sonnet". A default
    // is no better than a stored foreign name: it must be emptied too.
    QTest::newRow("the default correction model") << ""
                                                  << "-"
                                                  << ""
                                                  << "openAICompatible"
                                                  << "";
    // "qwen3" is configured for the server, yet the result is empty and not "qwen3": the foreign
    // name is dropped, and the server's own name is not copied into the role.
    QTest::newRow("a Claude model") << "anthropicAPI"
                                    << "claude-sonnet-4-5"
                                    << "qwen3"
                                    << "openAICompatible"
                                    << "";
    QTest::newRow("a Gemini model") << "geminiAPI"
                                    << "gemini-2.5-flash"
                                    << ""
                                    << "openAICompatible"
                                    << "";
    QTest::newRow("a local model") << "mlxLocal"
                                   << "mlx-community/Qwen3.5-4B-MLX-4bit"
                                   << ""
                                   << "openAICompatible"
                                   << "";
    // "gpt-4o-mini" came from another backend but equals the server's configured model, so it is a
    // name the server knows and is kept.
    QTest::newRow("the server's own model") << "openAIAPI"
                                            << "gpt-4o-mini"
                                            << "gpt-4o-mini"
                                            << "openAICompatible"
                                            << "gpt-4o-mini";
    // No server model is configured here; "llama3.1" is kept because it is in the compatible
    // server's preset list.
    QTest::newRow("one the server suggests") << "anthropicAPI"
                                             << "llama3.1"
                                             << ""
                                             << "openAICompatible"
                                             << "llama3.1";
    QTest::newRow("the compatible server's model, to Claude") << "openAICompatible"
                                                              << "qwen3"
                                                              << "qwen3"
                                                              << "anthropicAPI"
                                                              << "qwen3";
    QTest::newRow("the default correction model, to Claude") << ""
                                                             << "-"
                                                             << ""
                                                             << "anthropicAPI"
                                                             << "sonnet";
    // The backend does not change here, so nothing is cleared. "sonnet" may be what the user
    // deliberately typed for this server.
    QTest::newRow("the compatible server chosen again") << "openAICompatible"
                                                        << "sonnet"
                                                        << ""
                                                        << "openAICompatible"
                                                        << "sonnet";
}

// Choosing the OpenAI-compatible server for a role never carries another backend's model name
// into its model field; the other backends keep the model as it is.
void TestSettingsParts::compatibleBackendTakesNoOtherBackendsModel()
{
    QFETCH(QString, from);
    QFETCH(QString, model);
    QFETCH(QString, serverModel);
    QFETCH(QString, to);
    QFETCH(QString, kept);
    // The starting state is written as raw strings before AppSettings is built, as if left by an
    // earlier run. Keys for default values are left out altogether, because a stored empty string
    // is not the same as a missing key.
    auto store = SettingsStore::inMemory();
    if (!from.isEmpty())
        store->setString(QStringLiteral("settings.correctionBackend"), from);
    if (model != u"-")
        store->setString(QStringLiteral("settings.correctionModel"), model);
    store->setString(QStringLiteral("settings.apiModel"), serverModel);
    AppSettings settings(*store);
    LLMRolePicker picker(settings, settings.correctionBackend, settings.correctionModel);
    picker.show();
    // value() throws if a row names a backend that does not exist, so a misspelt row fails instead
    // of testing something else.
    const AIBackend target = optionFromRawValue<AIBackend>(to).value();
    picker.backendPicker()->activated(picker.backendPicker()->findData(int(target)));
    QCOMPARE(settings.correctionBackend(), target);
    QCOMPARE(settings.correctionModel(), kept);
    QCOMPARE(picker.modelField()->text(), kept);
    QVERIFY(picker.isModelRowShown());
    QCOMPARE(settings.apiModel(), serverModel); // the server's own setting stays
}

// Two separate steps are covered. A percent sign is doubled, because the desktop reads %f and the
// like as field codes. Quotes are added when the text holds a blank or another reserved character,
// and inside them the double quote, backquote, dollar sign and backslash get a backslash.
void TestSettingsParts::execArgumentsAreQuoted_data()
{
    QTest::addColumn<QString>("argument");
    QTest::addColumn<QString>("quoted");
    QTest::newRow("plain") << QStringLiteral("/usr/bin/tovra") << QStringLiteral("/usr/bin/tovra");
    QTest::newRow("blank") << QStringLiteral("/opt/my apps/tovra") << QStringLiteral("\"/opt/my apps/tovra\"");
    // Doubling alone is enough here: a percent sign is not a reason to add quotes.
    QTest::newRow("percent") << QStringLiteral("/opt/100%/tovra") << QStringLiteral("/opt/100%%/tovra");
    QTest::newRow("percent and blank") << QStringLiteral("/opt/a %f/tovra") << QStringLiteral("\"/opt/a %%f/tovra\"");
    // Without the C++ escapes, /x/a"$b\c` becomes "/x/a\"\$b\\c\`" with the outer quotes being
    // part of the result.
    QTest::newRow("quote dollar backslash")
        << QStringLiteral("/x/a\"$b\\c`") << QStringLiteral("\"/x/a\\\"\\$b\\\\c\\`\"");
    // A semicolon needs quotes but no backslash, unlike the four characters in the row above.
    QTest::newRow("semicolon") << QStringLiteral("/x/a;rm") << QStringLiteral("\"/x/a;rm\"");
}

void TestSettingsParts::execArgumentsAreQuoted()
{
    QFETCH(QString, argument);
    QFETCH(QString, quoted);
    QCOMPARE(LoginItem::quoteExecArgument(argument), quoted);
}

void TestSettingsParts::autostartEntryIsWrittenAndRemoved()
{
    // The test does not create this folder, so enabling has to make it before it can write the
    // entry.
    const QString folder = m_home.filePath(QStringLiteral("config/autostart"));
    LoginItem item(QStringLiteral("/opt/my apps/tovra"), folder);
    QCOMPARE(item.entryPath(), folder + QStringLiteral("/jp.co.kelb.Tovra.desktop"));
    QCOMPARE(item.status(), LoginItem::Status::NotRegistered);
    // True means that the wanted state holds, not that something was written. Turning off an entry
    // that does not exist therefore succeeds and leaves no file behind.
    QVERIFY(item.setEnabled(false)); // nothing to do
    QVERIFY(!QFile::exists(item.entryPath()));
    QVERIFY(item.setEnabled(true));
    QVERIFY(item.isEnabled());
    QFile entry(item.entryPath());
    QVERIFY(entry.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(entry.readAll());
    entry.close();
    QVERIFY(text.startsWith(QStringLiteral("[Desktop Entry]\n")));
    QVERIFY(text.contains(QStringLiteral("\nExec=\"/opt/my apps/tovra\"\n")));
    QVERIFY(text.contains(QStringLiteral("\nType=Application\n")));
    QVERIFY(item.setEnabled(true)); // already there
    // An entry the desktop hid counts as off; enabling writes ours again.
    QVERIFY(entry.open(QIODevice::WriteOnly));
    entry.write("[Desktop Entry]\nType=Application\nExec=x\nHidden=true\n");
    entry.close();
    QCOMPARE(item.status(), LoginItem::Status::NotRegistered);
    // The result is true again, but the hidden file stays: disabling removes an entry that counts
    // as on and does not touch one that is already off.
    QVERIFY(item.setEnabled(false)); // not enabled: nothing is done
    QVERIFY(QFile::exists(item.entryPath()));
    QVERIFY(item.setEnabled(true));
    QVERIFY(item.isEnabled());
    QVERIFY(item.setEnabled(false));
    QVERIFY(!QFile::exists(item.entryPath()));
    // A folder that cannot be made: false, and the state stays off.
    QFile blocker(m_home.filePath(QStringLiteral("blocked")));
    // A regular file sits where a parent folder would be needed, so creating "blocked/autostart"
    // fails for every user, root included. Taking away permissions would not stop root.
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    LoginItem blocked(QStringLiteral("/usr/bin/tovra"), blocker.fileName() + QStringLiteral("/autostart"));
    QVERIFY(!blocked.setEnabled(true));
    QVERIFY(!blocked.isEnabled());
}

void TestSettingsParts::autostartExecStartsTheRightProgram()
{
    // A program whose path holds blanks, quotes, "$", a backslash and backquotes: the Exec line, read back by the
    // desktop's rules (gio launches autostart entries), starts exactly that file.
    const QString gio = QStandardPaths::findExecutable(QStringLiteral("gio"));
    if (gio.isEmpty())
        QSKIP("gio is not installed");
    // ("%" is left out here: GLib looks the program up before it undoes "%%").
    const QString dir = m_home.filePath(QStringLiteral("odd $dir \"q\" back\\slash `x`"));
    QVERIFY(QDir().mkpath(dir));
    const QString program = dir + QStringLiteral("/run me.sh");
    const QString marker = m_home.filePath(QStringLiteral("started"));
    QFile script(program);
    QVERIFY(script.open(QIODevice::WriteOnly));
    // The script proves its start by writing a file. The marker path is put in single quotes for
    // the shell; the odd characters are in the script's own folder and not in the marker's path.
    script.write(QStringLiteral("#!/bin/sh\necho started > '%1'\n").arg(marker).toUtf8());
    script.close();
    // The desktop's launcher accepts only a program that may be executed, so the owner's execute
    // bit is set before the entry is launched.
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    LoginItem item(program, m_home.filePath(QStringLiteral("launch")));
    QVERIFY(item.setEnabled(true));
    QProcess launch;
    launch.start(gio, {QStringLiteral("launch"), item.entryPath()});
    QVERIFY(launch.waitForFinished(10000));
    // gio may return before the launched script has run, so the marker is waited for instead of
    // being checked once. The marker is the proof of success, not gio's exit code.
    QVERIFY(test::spinUntil([&] { return QFile::exists(marker); }));
}

// An entry counts as on when its [Desktop Entry] group has an Exec line for this very program and
// is neither hidden nor switched off there. Keys in other groups have no effect, in either
// direction. Several rows leave out Type and are still on, so that key is not required.
void TestSettingsParts::autostartEntryStatus_data()
{
    QTest::addColumn<QByteArray>("entry");
    QTest::addColumn<bool>("enabled");
    const QByteArray ours = "Exec=/usr/bin/tovra\n";
    QTest::newRow("ours") << QByteArray("[Desktop Entry]\nType=Application\n" + ours) << true;
    QTest::newRow("an earlier installation's program")
        << QByteArray("[Desktop Entry]\nType=Application\nExec=/opt/old/bin/tovra\n") << false;
    QTest::newRow("no program") << QByteArray("[Desktop Entry]\nType=Application\n") << false;
    QTest::newRow("hidden") << QByteArray("[Desktop Entry]\n" + ours + "Hidden=true\n") << false;
    QTest::newRow("hidden in another group")
        << QByteArray("[Desktop Entry]\n" + ours + "\n[Desktop Action New]\nHidden=true\n") << true;
    QTest::newRow("turned off in another group")
        << QByteArray("[Desktop Entry]\n" + ours + "[X-Other]\nX-GNOME-Autostart-enabled=false\n") << true;
    // Our program appears first in the file but under an action group, while the main group starts
    // another one. A plain search for the Exec line would wrongly report this entry as on.
    QTest::newRow("the program of another group")
        << QByteArray("[Desktop Action New]\n" + ours + "[Desktop Entry]\nExec=/opt/old/bin/tovra\n") << false;
    QTest::newRow("turned off") << QByteArray("[Desktop Entry]\n" + ours + "X-GNOME-Autostart-enabled=false\n")
                                << false;
}

void TestSettingsParts::autostartEntryStatus()
{
    QFETCH(QByteArray, entry);
    QFETCH(bool, enabled);
    // Each row gets a folder named after its tag, so an entry written for one row cannot influence
    // the next.
    const QString folder = m_home.filePath(QStringLiteral("status/") + QString::fromLatin1(QTest::currentDataTag()));
    QVERIFY(QDir().mkpath(folder));
    LoginItem item(QStringLiteral("/usr/bin/tovra"), folder);
    QFile file(item.entryPath());
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(entry);
    file.close();
    QCOMPARE(item.isEnabled(), enabled);
    // Enabling leaves an entry that starts this program: an enabled one as it was, any other one
    // replaced by ours.
    QVERIFY(item.setEnabled(true));
    QVERIFY(item.isEnabled());
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Comparing whole files tells the two cases apart. The rows that are on hold shorter text than
    // entryText() gives, so a needless rewrite would show up here.
    QCOMPARE(file.readAll(), enabled ? entry : item.entryText().toUtf8());
}

void TestSettingsParts::autostartEntryNamesTheApplication()
{
    // The autostart entry shows the name, comment and icon of the application's desktop entry.
    QFile desktop(QStringLiteral(TOVRA_DESKTOP_ENTRY));
    QVERIFY(desktop.open(QIODevice::ReadOnly));
    // The build passes in the path of the application's desktop entry, and both texts are split
    // into lines so that whole lines, translations included, can be compared.
    const QStringList application = QString::fromUtf8(desktop.readAll()).split(u'\n');
    const QStringList autostart = LoginItem(QStringLiteral("/usr/bin/tovra"), m_home.path()).entryText().split(u'\n');
    // The equals sign is part of each key, so "Comment=" does not match the "Comment[ja]=" line.
    // The first match counts, which is the main entry's, as that group comes first in a desktop
    // file.
    for (const QString &key : {QStringLiteral("Name="), QStringLiteral("Comment="), QStringLiteral("Comment[ja]="),
                               QStringLiteral("Icon=")}) {
        const auto line = [&key](const QStringList &lines) {
            for (const QString &l : lines)
                if (l.startsWith(key))
                    return l;
            return QString();
        };
        // Without this check, a key missing from both texts would compare as two empty strings and
        // pass.
        QVERIFY2(!line(application).isEmpty(), qPrintable(key));
        QCOMPARE(line(autostart), line(application));
    }
}

// The running build is 140 in the test, and the build number decides, not the version text: 150 is
// newer, while 140 and 130 are up to date.
void TestSettingsParts::updateFeed_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    using Kind = UpdaterController::Found::Kind;
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QString>("message");
    const Kind newer = Kind::Newer;
    const Kind same = Kind::UpToDate;
    const Kind failed = Kind::Failed;
    QTest::newRow("newer") << 200 << QByteArray(R"({"version":"1.5.0","build":"150","url":"https://example.com/dl"})")
                           << newer
                           << QStringLiteral("新しいバージョン 1.5.0 があります。入手先: https://example.com/dl");
    // The build may arrive as a JSON number or as a string; both forms must give the same result.
    QTest::newRow("newer, numeric build")
        << 200 << QByteArray(R"({"version":"1.5.0","build":150,"url":"https://example.com/dl"})") << newer
        << QStringLiteral("新しいバージョン 1.5.0 があります。入手先: https://example.com/dl");
    QTest::newRow("same") << 200 << QByteArray(R"({"version":"1.4.0","build":"140","url":"https://example.com/dl"})")
                          << same << QStringLiteral("お使いのバージョンは最新です(1.4.0)。");
    // The up-to-date message names the version from the feed, here 1.3.0. The missing download
    // address does no harm, because it is needed only when there is something newer to offer.
    QTest::newRow("older") << 200 << QByteArray(R"({"version":"1.3.0","build":"130"})") << same
                           << QStringLiteral("お使いのバージョンは最新です(1.3.0)。");
    QTest::newRow("garbage") << 200 << QByteArray("<html>not json</html>") << failed
                             << QStringLiteral(
                                    "アップデートを確認できませんでした: アップデート情報を読み取れませんでした。");
    // Version "9" looks newer, but without a build there is nothing to compare, so the feed counts
    // as unreadable instead of up to date.
    QTest::newRow("no build") << 200 << QByteArray(R"({"version":"9"})") << failed
                              << QStringLiteral(
                                     "アップデートを確認できませんでした: アップデート情報を読み取れませんでした。");
    // A download address that is not a web address makes the whole answer unreadable, so it does
    // not reach the message. The raw string uses the delimiter x because the JSON itself contains
    // a closing bracket followed by a quote, which would end a plain one.
    QTest::newRow("newer with a script address")
        << 200 << QByteArray(R"x({"version":"2","build":"200","url":"javascript:alert(1)"})x") << failed
        << QStringLiteral("アップデートを確認できませんでした: アップデート情報を読み取れませんでした。");
    QTest::newRow("server error") << 503 << QByteArray("busy") << failed
                                  << QStringLiteral("アップデートを確認できませんでした: サーバーの応答 503");
}

void TestSettingsParts::updateFeed()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(UpdaterController::Found::Kind, kind);
    QFETCH(QString, message);
    LocalHTTPServer server;
    QVERIFY(server.listen());
    server.setHandler(
        [&](const LocalHTTPServer::Request &) { return LocalHTTPServer::answer(status, "application/json", body); });
    // Store, network and clock are declared before the updater and so are destroyed after it,
    // which it needs because it works on them while it lives.
    auto store = SettingsStore::inMemory();
    QNetworkAccessManager network;
    VirtualClock clock;
    UpdaterController updater(*store, network, QStringLiteral("140"),
                              server.baseURL().resolved(QUrl(QStringLiteral("feed.json"))), clock, true);
    updater.setShowsResults(false);
    updater.requestUpdateCheck();
    QVERIFY(test::spinUntil([&] { return updater.lastFound().has_value(); }));
    QCOMPARE(updater.lastFound()->kind, kind);
    QCOMPARE(updater.lastFound()->message, message);
    QCOMPARE(server.requests().size(), 1);
    QCOMPARE(server.requests().constFirst().headers.value("user-agent"), QByteArray("Tovra-AI/140"));
    // The virtual clock stands still while the event loop runs, so the times can be compared
    // exactly. This holds for the failing rows too: a failed check also counts as the last check.
    QCOMPARE(updater.lastCheck(), std::optional(clock.now()));
}

void TestSettingsParts::packagedProgramIsUpdatedByThePackageManager()
{
    // dpkg's list of the package's files names the installed program.
    const QString info = m_home.filePath(QStringLiteral("dpkg-info"));
    QVERIFY(QDir().mkpath(info));
    QFile list(info + QStringLiteral("/tovra.list"));
    QVERIFY(list.open(QIODevice::WriteOnly));
    list.write("/.\n/usr\n/usr/bin\n/usr/bin/tovra\n/usr/lib/tovra/libtovra_core.so\n");
    list.close();
    // The package name comes from the list file's name, "tovra.list", and the program must be
    // listed in it by its full path. A path that is not listed, or a missing folder, gives an
    // empty string, meaning that no package manager is involved.
    QCOMPARE(UpdaterController::installingPackage(QStringLiteral("/usr/bin/tovra"), info), QStringLiteral("tovra"));
    QCOMPARE(UpdaterController::installingPackage(QStringLiteral("/usr/local/bin/tovra"), info), QString());
    QCOMPARE(
        UpdaterController::installingPackage(QStringLiteral("/usr/bin/tovra"), m_home.filePath(QStringLiteral("none"))),
        QString());

    // Installed so, no feed is asked (neither scheduled nor asked for) and the check says who updates it.
    LocalHTTPServer server;
    QVERIFY(server.listen());
    // The server offers build 900, far above 140, so a request made by mistake would end as a
    // newer version and not go unnoticed.
    server.setHandler([](const LocalHTTPServer::Request &) {
        return LocalHTTPServer::answer(200, "application/json",
                                       R"({"version": "9.0", "build": "900", "url": "https://example.com/"})");
    });
    auto store = SettingsStore::inMemory();
    QNetworkAccessManager network;
    VirtualClock clock;
    UpdaterController updater(*store, network, QStringLiteral("140"),
                              server.baseURL().resolved(QUrl(QStringLiteral("feed.json"))), clock, true);
    updater.setShowsResults(false);
    updater.setInstallingPackage(QStringLiteral("tovra"));
    updater.start();
    updater.requestUpdateCheck();
    QVERIFY(test::spinUntil([&] { return updater.lastFound().has_value(); }));
    QCOMPARE(updater.lastFound()->kind, UpdaterController::Found::Kind::ByPackageManager);
    QVERIFY(updater.lastFound()->downloadURL.isEmpty());
    QVERIFY(updater.lastFound()->message.contains(QStringLiteral("パッケージマネージャー")));
    // Three intervals pass on the virtual clock, enough for several scheduled checks. The short
    // real wait then gives a stray request time to arrive, because sockets do not follow the
    // virtual clock.
    clock.advanceSeconds(3 * UpdaterController::defaultIntervalSeconds);
    QTest::qWait(50);
    QVERIFY(server.requests().isEmpty());
    Catalogue::setEnglish(true);
    auto english = test::startTask(updater.check(), clock);
    QVERIFY(test::spinUntil([&] { return english->done; }));
    // The language is shared by the whole process, so it is set back for the later tests that
    // expect Japanese. The message was already made during the check and keeps its English text.
    Catalogue::setEnglish(false);
    QCOMPARE(english->value->message,
             QStringLiteral("Tovra was installed from the package “tovra”: the package manager "
                            "(apt or the software centre) updates it."));
}

void TestSettingsParts::updaterRefusesPlainHTTPFeeds()
{
    // The server is there to prove a negative: the refusal has to come before a connection is
    // made, so its request list must stay empty.
    LocalHTTPServer server;
    QVERIFY(server.listen());
    auto store = SettingsStore::inMemory();
    QNetworkAccessManager network;
    VirtualClock clock;
    // Without the test's allowance a loopback http feed is refused like any other.
    UpdaterController updater(*store, network, QStringLiteral("1"), server.baseURL(), clock);
    auto probe = test::startTask(updater.check(), clock);
    QVERIFY(test::spinUntil([&] { return probe->done; }));
    QCOMPARE(probe->value->kind, UpdaterController::Found::Kind::Failed);
    QCOMPARE(probe->value->message,
             QStringLiteral("アップデートを確認できませんでした: 確認先のアドレスは https で始まる必要があります。"));
    QVERIFY(server.requests().isEmpty());
    // An empty address gets a message of its own, saying that no feed is set, instead of the one
    // about https.
    UpdaterController unset(*store, network, QStringLiteral("1"), QUrl(), clock);
    auto none = test::startTask(unset.check(), clock);
    QVERIFY(test::spinUntil([&] { return none->done; }));
    QCOMPARE(none->value->message,
             QStringLiteral("アップデートを確認できませんでした: アップデートの確認先が設定されていません。"));
    // The environment names the feed.
    test::setEnv("TOVRA_UPDATE_FEED", QStringLiteral("https://updates.example.com/feed.json"));
    QCOMPARE(UpdaterController::configuredFeed(AppInfo()),
             QUrl(QStringLiteral("https://updates.example.com/feed.json")));
    // Removed before the next comparison, which must find the address in AppInfo, and so that
    // later tests do not inherit it.
    qunsetenv("TOVRA_UPDATE_FEED");
    QCOMPARE(UpdaterController::configuredFeed(
                 AppInfo::fromJSON({{QStringLiteral("UpdateFeedURL"), QStringLiteral("https://a.example/f")}})),
             QUrl(QStringLiteral("https://a.example/f")));
}

// Two ways in which an answer might never finish: too much data, and data too slow to complete.
// The first must stop at the size limit, the second at the time limit.
void TestSettingsParts::hostileFeeds_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("message");
    QTest::newRow("a body that never ends, at full speed")
        << QStringLiteral("endless")
        << QStringLiteral("アップデートを確認できませんでした: サーバーの応答が大きすぎます(上限 64 KiB)。");
    QTest::newRow("one byte a second") << QStringLiteral(
        "trickle") << QStringLiteral("アップデートを確認できませんでした: 15 秒以内に応答がありませんでした");
}

void TestSettingsParts::hostileFeeds()
{
    // The check fails in bounded memory and within its limit for the whole exchange; the user's
    // next check then runs.
    QFETCH(QString, how);
    QFETCH(QString, message);
    const QByteArray feed = R"({"version":"1.4.0","build":"140","url":"https://example.com/dl"})";
    // The body opens like a valid feed and then goes on inside the version string, so it cannot be
    // rejected early as malformed. One block is 64 * 1024 = 65536 bytes, as much as the limit
    // allows in total, so with the opening text in front the limit is soon passed.
    test::FloodServer flood(test::FloodServer::endless(R"({"version":")", QByteArray(64 * 1024, '1'),
                                                       {{"Content-Type", "application/json"}}));
    QVERIFY(flood.start());
    LocalHTTPServer server;
    QVERIFY(server.listen());
    // The handler reads this flag by reference at each request, so changing it later makes the
    // same server answer normally.
    bool trickle = true;
    server.setHandler([&](const LocalHTTPServer::Request &) {
        LocalHTTPServer::Response response;
        response.status = 200;
        response.headers = {{"Content-Type", "application/json"}};
        if (!trickle)
            response.body = feed;
        // In trickle mode every byte becomes a slice of its own that is held until release() is
        // called. Otherwise the loop runs over an empty array and the whole feed goes out as the
        // body.
        for (const char byte : trickle ? feed : QByteArray())
            response.slices.append({QByteArray(1, byte), true});
        return response;
    });
    auto store = SettingsStore::inMemory();
    QNetworkAccessManager network;
    VirtualClock clock;
    const QUrl base = how == u"endless" ? flood.baseURL() : server.baseURL();
    UpdaterController updater(*store, network, QStringLiteral("140"), base.resolved(QUrl(QStringLiteral("feed.json"))),
                              clock, true);
    updater.setShowsResults(false);
    // Taken after the servers and the updater are set up, so that the growth measured belongs to
    // the check itself.
    const test::MemoryGrowth growth;
    updater.requestUpdateCheck();
    if (how == u"endless")
        test::standStillWhileSending(flood);
    if (how == u"trickle") {
        QVERIFY(server.waitForRequests(1));
        // The feed is 64 bytes long, so at one byte a second it would take about a minute, well
        // past the 15 seconds in the message. Since data keeps arriving, a limit on idle time
        // would not trigger; only one on the whole exchange does.
        for (int second = 0; second <= UpdaterController::requestTimeoutSeconds && !updater.lastFound(); ++second) {
            server.release();
            // The condition is always false, so this is just a short wait with the event loop
            // running. It lets the released byte travel through the real socket before the virtual
            // second passes.
            test::spinUntil([] { return false; }, 5);
            clock.advanceSeconds(1);
        }
        QVERIFY(test::spinUntil([&] { return updater.lastFound().has_value(); }, 500));
    }
    QVERIFY(test::spinUntil([&] { return updater.lastFound().has_value(); }));
    QVERIFY2(growth.bytes() < test::MemoryGrowth::bound, growth.text());
    QCOMPARE(updater.lastFound()->kind, UpdaterController::Found::Kind::Failed);
    QCOMPARE(updater.lastFound()->message, message);
    QVERIFY(!updater.isChecking());
    if (how == u"endless")
        QVERIFY(test::spinUntil([&] { return flood.clientCloses() == 1; }));

    if (how == u"trickle") {
        // The check the user asks for next is answered.
        trickle = false;
        // lastFound() still holds the failed result, so waiting for it would end at once. Counting
        // checkFinished from here on tells the second check apart from the first.
        int finished = 0;
        connect(&updater, &UpdaterController::checkFinished, this, [&] { ++finished; });
        updater.requestUpdateCheck();
        QVERIFY(test::spinUntil([&] { return finished == 1; }));
        QCOMPARE(updater.lastFound()->kind, UpdaterController::Found::Kind::UpToDate);
    }
}

void TestSettingsParts::updaterSchedulePersistsAndRuns()
{
    LocalHTTPServer server;
    QVERIFY(server.listen());
    server.setHandler([](const LocalHTTPServer::Request &) {
        return LocalHTTPServer::answer(200, {}, R"({"version":"1.0","build":"10"})");
    });
    const QString path = m_home.filePath(QStringLiteral("updater.json"));
    QNetworkAccessManager network;
    VirtualClock clock;
    const QUrl feed = server.baseURL();
    {
        auto store = SettingsStore::openFile(path);
        UpdaterController updater(*store, network, QStringLiteral("10"), feed, clock, true);
        QVERIFY(updater.automaticChecksEnabled());
        // The default interval is one day, 86400 seconds. It is changed to a week, 7 * 86400 =
        // 604800, so that a value read back cannot be confused with the default.
        QCOMPARE(updater.checkIntervalSeconds(), 86400.0);
        updater.setCheckIntervalSeconds(604800);
        updater.setAutomaticChecksEnabled(false);
    }
    auto store = SettingsStore::openFile(path);
    UpdaterController updater(*store, network, QStringLiteral("10"), feed, clock, true);
    updater.setShowsResults(false);
    QCOMPARE(updater.checkIntervalSeconds(), 604800.0);
    QVERIFY(!updater.automaticChecksEnabled());
    // Off: starting checks nothing.
    updater.start();
    // Ten days exceed the stored interval of a week, so a check would have been due by now if the
    // off switch were ignored.
    clock.advanceSeconds(10 * 86400);
    QVERIFY(server.requests().isEmpty());
    // On, never checked: one check at once, the next one a week later.
    updater.setAutomaticChecksEnabled(true);
    clock.settle();
    // The request reaches the server before its answer is read, so the result is waited for as
    // well; otherwise the checks below could run in the middle of the first exchange.
    QVERIFY(test::spinUntil([&] { return server.requests().size() == 1 && updater.lastFound().has_value(); }));
    QCOMPARE(updater.lastFound()->kind, UpdaterController::Found::Kind::UpToDate);
    // One minute short of the week there must be no second request. The 61 seconds that follow
    // bring the total to 604801, one second past the due time.
    clock.advanceSeconds(604800 - 60);
    QTest::qWait(0);
    QCOMPARE(server.requests().size(), 1);
    clock.advanceSeconds(61);
    int finished = 0;
    connect(&updater, &UpdaterController::checkFinished, this, [&] { ++finished; });
    // As the first result is still stored, the second check is recognised by the request count
    // together with the finished signal.
    QVERIFY(test::spinUntil([&] { return server.requests().size() == 2 && finished == 1; }));
    QVERIFY(store->contains(QStringLiteral("updater.lastCheck")));
    // Off again: the waiting schedule ends, and nothing more is asked.
    updater.setAutomaticChecksEnabled(false);
    clock.settle();
    clock.advanceSeconds(3 * 604800);
    QCOMPARE(server.requests().size(), 2);
    // Three more weeks bring no request, and no timer is left on the clock, so switching off
    // cancels the waiting schedule instead of letting it wake up and do nothing. Timers left over
    // from the two finished checks would show up here too.
    QCOMPARE(clock.pendingTimers(), 0);
}

// The class is declared in a source file, so the generated meta-object code has to be included
// below it for the signals and slots to link.
QTEST_MAIN(TestSettingsParts)
#include "tst_settingsparts.moc"
