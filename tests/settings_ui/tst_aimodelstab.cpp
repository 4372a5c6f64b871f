// The AI models tab: the model rows over fake managers (states, actions, the in-use rule and the
// delete confirmation), the key fields over the real keyring, the OpenAI-compatible section and
// a real pull from a local server playing Ollama; pictures in light and dark.

#include "core/services/secretstore.h"
#include "core/settings/appsettings.h"
#include "core/text/catalogue.h"
#include "llm/ollamapullstate.h"
#include "platform/secretservicestore.h"
#include "platform/unavailableondevicemodel.h"
#include "settings_ui/aimodelstab.h"
#include "settings_ui/modelpickers.h"
#include "settings_ui/modelsection.h"
#include "settings_ui/secretfield.h"

#include "countingsecretstore.h"
#include "fakemodelsource.h"
#include "localhttpserver.h"
#include "testsupport.h"
#include "viewshots.h"

#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QToolButton>

using namespace tovra;
using namespace tovra::test;

namespace {

// Must stay one of whisperList()'s ids: rowOf() looks for "row:" plus this id and gives null for
// an id without a row.
const QString kModel = QStringLiteral("openai_whisper-small");

// The order matters: confirmation() takes the first entry and shots() gives entries 0 to 2 a state
// each, leaving the last one not installed. The base and tiny ids are also spelled out in inUse()
// and rowActions().
QList<ModelRowSource::Model> whisperList()
{
    return {{QStringLiteral("openai_whisper-large-v3-v20240930_turbo_632MB"), QStringLiteral("Large v3 Turbo"),
             QStringLiteral("632 MB・高精度")},
            {kModel, QStringLiteral("Small"), QStringLiteral("216 MB・軽量")},
            {QStringLiteral("openai_whisper-base"), QStringLiteral("Base"), QStringLiteral("74 MB")},
            {QStringLiteral("openai_whisper-tiny"), QStringLiteral("Tiny"), QStringLiteral("39 MB・最小")}};
}

// Builds the body of Ollama's model list: the names a and b give
// {"models":[{"name":"a"},{"name":"b"}]}, and no names give an empty array. Names go in unescaped,
// so they must hold no quote or backslash.
QByteArray tags(const QStringList &names)
{
    QByteArray body = R"({"models":[)";
    for (qsizetype i = 0; i < names.size(); ++i)
        body += (i ? "," : "") + QByteArray(R"({"name":")") + names[i].toUtf8() + "\"}";
    return body + "]}";
}

// secret-tool's answer for the account: the secret, or nothing when there is no item.
std::optional<QString> lookup(const QString &account)
{
    QProcess tool;
    // The private keyring holds this program's items only, so the account names one.
    tool.start(QStringLiteral("secret-tool"), {QStringLiteral("lookup"), QStringLiteral("account"), account});
    // A tool that does not start, takes over 10 seconds or exits with an error counts as "no
    // item", so a missing secret-tool looks the same as a removed key here.
    if (!tool.waitForFinished(10000) || tool.exitCode() != 0)
        return std::nullopt;
    // Not trimmed, because keyEditsReachTheKeyring() compares a secret that ends in a space.
    return QString::fromUtf8(tool.readAllStandardOutput());
}

} // namespace

// Drives the tab through its widgets and checks what reaches the settings, the fake model
// managers, the secret store and the local server. Qt Test runs init() before and cleanup() after
// each data row, so a case starts from fresh settings, fakes and server. A case first puts the
// wanted state into those members, then builds a tab from services(), and finds the tab's parts by
// object name. Renaming a widget in the tab therefore breaks the cases that look it up.
class TestAIModelsTab : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void rowStates_data();
    void rowStates();
    void rowActions();
    void rowsOfModelsThisBuildCannotRun_data();
    void rowsOfModelsThisBuildCannotRun();
    void inUse_data();
    void inUse();
    void confirmation_data();
    void confirmation();
    void errorLineAndRescan();

    void keyEditsReachTheKeyring_data();
    void keyEditsReachTheKeyring();
    void showingKeysWritesNothing();
    void refusedKeyIsNotShownAsSaved();
    void fastTypistEndsWithTheWholeKey();

    void keyOverPlainHTTP_data();
    void keyOverPlainHTTP();
    void presets_data();
    void presets();
    void ollamaPull();
    void ollamaFailures();
    void onlyOllamaCountsAsRunning_data();
    void onlyOllamaCountsAsRunning();
    void pullFailureGoesWithItsAddress();
    void onlyAWhisperServerCountsAsRunning_data();
    void onlyAWhisperServerCountsAsRunning();
    void probeOutlivedByTheTab_data();
    void probeOutlivedByTheTab();
    void onDeviceSectionSaysItOnce_data();
    void onDeviceSectionSaysItOnce();

    void shots();

private:
    struct Fixture;
    // Bundles pointers to this object's members, none of them owned by the bundle. m_secrets is
    // read at the call, so a case that wants another store sets it first.
    AIModelsTab::Services services();
    // The tab in `window` over an Ollama that has no model and refuses every pull ("no space",
    // HTTP 500), answering HTML with 503 while `up` says it is down, once the refused pull of
    // "qwen3" shows its error; null when Ollama is never found or the error never shows.
    AIModelsTab *tabAfterARefusedPull(QWidget &window, const bool *up = nullptr);

    // Declared before m_settings, which is built on it, so that it is destroyed after it.
    std::unique_ptr<SettingsStore> m_store;
    std::unique_ptr<AppSettings> m_settings;
    // One manager serves all cases. It stands before m_pull, which is built on it, and so outlives
    // it.
    QNetworkAccessManager m_network;
    std::unique_ptr<OllamaPullState> m_pull;
    std::unique_ptr<FakeModelSource> m_whisper;
    std::unique_ptr<FakeModelSource> m_local;
    // Not rebuilt between cases, unlike the fakes, so init() takes the keys out one by one.
    InMemorySecretStore m_memorySecrets;
    // The store services() hands to the next tab; not owned. Several cases point it at a local
    // store, which they declare before the window so that the tab goes first. init() points it
    // back at m_memorySecrets.
    SecretStore *m_secrets = nullptr;
    // The callback in services() reads this on each call, so a case can change it under a living
    // tab. The tab learns of the change through recordingChanged() or when it next asks.
    bool m_recording = false;
    std::unique_ptr<LocalHTTPServer> m_server;
};

void TestAIModelsTab::init()
{
    m_store = SettingsStore::inMemory();
    m_settings = std::make_unique<AppSettings>(*m_store);
    m_pull = std::make_unique<OllamaPullState>(m_network);
    m_whisper = std::make_unique<FakeModelSource>(whisperList());
    m_local = std::make_unique<FakeModelSource>(QList<ModelRowSource::Model>{
        {QStringLiteral("mlx-community/gemma-4-e4b-it-4bit"), QStringLiteral("Gemma 4 E4B"), QStringLiteral("約7GB")}});
    // The accounts of the tab's four key fields. A key left by an earlier case would otherwise
    // appear in the next tab's field, and showingKeysWritesNothing() expects an empty OpenAI
    // field.
    for (const char *account : {"api.openai", "api.anthropic", "api.gemini", "openai.apiKey"})
        m_memorySecrets.remove(QString::fromLatin1(account));
    m_secrets = &m_memorySecrets;
    m_recording = false;
    // A new server starts with no recorded requests, which the cases that wait for requests() to
    // stop being empty depend on.
    m_server = std::make_unique<LocalHTTPServer>();
    QVERIFY(m_server->listen());
}

void TestAIModelsTab::cleanup()
{
    // A pull a failed case left running ends before its state goes.
    if (m_pull && m_pull->isPulling()) {
        // Three releases, one for each slice that ollamaPull() marks as held, so that the answer
        // can run to its end wherever the case stopped.
        m_server->release();
        m_server->release();
        m_server->release();
        QVERIFY(spinUntil([&] { return !m_pull->isPulling(); }));
    }
    // Comes after the wait above, so a pull still running gets the rest of its answer from a
    // living server.
    m_server.reset();
}

// Holds what most cases need. The on-device model and the role pickers are left unset; the two
// cases that use them add them to the returned copy.
AIModelsTab::Services TestAIModelsTab::services()
{
    AIModelsTab::Services services;
    services.settings = m_settings.get();
    services.secrets = m_secrets;
    services.network = &m_network;
    services.pull = m_pull.get();
    services.whisperModels = m_whisper.get();
    services.localModels = m_local.get();
    services.isRecording = [this] { return m_recording; };
    // The OpenAI list has two entries because presets() counts them and picks the second; the
    // other backends get a single filler.
    services.presets = [](AIBackend backend) {
        return backend == AIBackend::OpenAIAPI ? QStringList{QStringLiteral("gpt-4o-mini"), QStringLiteral("gpt-4.1")}
                                               : QStringList{QStringLiteral("m-1")};
    };
    return services;
}

namespace {

// Finds the row by its object name among all descendants, so it does not matter which section
// holds it. Gives null for an id the tab does not list.
QWidget *rowOf(QWidget &tab, const QString &id)
{
    return tab.findChild<QWidget *>(QStringLiteral("row:") + id);
}

// The names of the row's visible parts, in a fixed order.
QString visibleParts(QWidget *row)
{
    QStringList parts;
    // The expected strings in the data tables follow this order, not the layout: a running
    // download reads "bar progress cancel". A new part has to be added here before a case can see
    // it.
    for (const char *name : {"spinner", "bar", "progress", "cancel", "installed", "size", "incomplete", "resume",
                             "delete", "get", "cannotRun", "error"}) {
        // isHidden() tells whether the part itself was hidden, so the answer also holds for a tab
        // that was never put on screen, as in rowStates(). isVisible() would be false for all
        // parts there.
        auto *widget = row->findChild<QWidget *>(QString::fromLatin1(name));
        if (widget && !widget->isHidden())
            parts << QString::fromLatin1(name);
    }
    return parts.join(u' ');
}

// The name must be that of a QLabel in the row, shown or hidden; the lookup is not checked for
// null.
QString textOf(QWidget *row, const char *name)
{
    return row->findChild<QLabel *>(QString::fromLatin1(name))->text();
}

} // namespace

// The first six columns are what the fake manager reports, the last two what the row must make of
// it. The rows fix the precedence: a running download comes before a complete copy, and a copy
// counts as complete only while it has bytes on disk.
void TestAIModelsTab::rowStates_data()
{
    QTest::addColumn<bool>("working");
    QTest::addColumn<double>("fraction"); // below 0: none
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<bool>("loading");
    QTest::addColumn<bool>("complete");
    QTest::addColumn<qint64>("disk");
    QTest::addColumn<QString>("parts");
    QTest::addColumn<QString>("progress"); // the progress text, or the size / incomplete text

    // With no fraction there is nothing to fill a bar with, so the spinner stands in and the text
    // gives the bytes in decimal units: 1500000 is 1.5 MB.
    QTest::newRow("size not yet known: spinner and bytes")
        << true << -1.0 << qint64(1500000) << false << false << qint64(0) << "spinner progress cancel"
        << "1.5 MB";
    // The percentage is cut, not rounded: 0.987 is 98.7 percent and shows 98.
    QTest::newRow("0.987 shows 98%") << true << 0.987 << qint64(0) << false << false << qint64(0)
                                     << "bar progress cancel"
                                     << "98%";
    QTest::newRow("0.5 shows 50%, truncated")
        << true << 0.5 << qint64(0) << false << false << qint64(0) << "bar progress cancel"
        << "50%";
    // Rounding would turn 99.9 into 100 while the download is still running.
    QTest::newRow("0.999 never shows 100%")
        << true << 0.999 << qint64(0) << false << false << qint64(0) << "bar progress cancel"
        << "99%";
    // The copy on disk is complete and has 400 bytes, yet the row shows the running download and
    // hides size and delete.
    QTest::newRow("a download beats a complete folder")
        << true << 0.25 << qint64(0) << false << true << qint64(400) << "bar progress cancel"
        << "25%";
    // Loading hides the fraction of 0.99 altogether: no bar and no percentage, but the spinner and
    // a fixed text.
    QTest::newRow("loading, whatever the fraction")
        << true << 0.99 << qint64(0) << true << false << qint64(0) << "spinner progress cancel"
        << "読み込み中…";
    QTest::newRow("installed") << false << -1.0 << qint64(0) << false << true << qint64(632000000)
                               << "installed size delete"
                               << "632 MB";
    // The complete mark alone is not enough: with 0 bytes on disk the model is offered for
    // download again.
    QTest::newRow("completed once, nothing on disk any more")
        << false << -1.0 << qint64(0) << false << true << qint64(0) << "get"
        << "";
    // Bytes without the complete mark mean a download that stopped midway, which can be resumed or
    // deleted.
    QTest::newRow("incomplete") << false << -1.0 << qint64(0) << false << false << qint64(1200)
                                << "incomplete resume delete"
                                << "未完了(1.2 kB)";
    QTest::newRow("not installed") << false << -1.0 << qint64(0) << false << false << qint64(0) << "get"
                                   << "";
}

void TestAIModelsTab::rowStates()
{
    QFETCH(bool, working);
    QFETCH(double, fraction);
    QFETCH(qint64, bytes);
    QFETCH(bool, loading);
    QFETCH(bool, complete);
    QFETCH(qint64, disk);
    QFETCH(QString, parts);
    QFETCH(QString, progress);

    // A negative fraction in the table becomes an empty optional, the manager's way of saying that
    // the total size is not known.
    if (working)
        m_whisper->activities.insert(
            kModel,
            ModelActivity{fraction < 0 ? std::nullopt : std::optional<double>(fraction), bytes, std::nullopt, loading});
    if (complete)
        m_whisper->complete.insert(kModel);
    m_whisper->disk.insert(kModel, disk);
    // The fakes are filled before the tab is built and announce nothing afterwards, so the row
    // must read its state while it is constructed.
    AIModelsTab tab(services());
    QWidget *row = rowOf(tab, kModel);
    QVERIFY(row);
    QCOMPARE(visibleParts(row), parts);
    // One text is compared per row, the one its state is about. Rows that show only "get" have
    // none, and their last column is empty.
    if (parts.contains(u"progress"))
        QCOMPARE(textOf(row, "progress"), progress);
    else if (parts.contains(u"size"))
        QCOMPARE(textOf(row, "size"), progress);
    else if (parts.contains(u"incomplete"))
        QCOMPARE(textOf(row, "incomplete"), progress);
    // The bar counts in thousandths: a fraction of 0.25 sets it to 250.
    if (parts.contains(u"bar"))
        QCOMPARE(row->findChild<QProgressBar *>(QStringLiteral("bar"))->value(), int(fraction * 1000));
}

void TestAIModelsTab::rowActions()
{
    m_whisper->disk.insert(kModel, 1200); // incomplete
    AIModelsTab tab(services());
    QWidget *row = rowOf(tab, kModel);
    const QString tiny = QStringLiteral("openai_whisper-tiny");

    // 取得 and 再開 start a download; the row turns to the spinner at once.
    QTest::mouseClick(rowOf(tab, tiny)->findChild<QPushButton *>(QStringLiteral("get")), Qt::LeftButton);
    // The fake records the ids it was asked for, so the list shows both that one click makes one
    // request and that it names the right model.
    QCOMPARE(m_whisper->downloads, QStringList{tiny});
    QCOMPARE(visibleParts(rowOf(tab, tiny)), QStringLiteral("spinner progress cancel"));
    QTest::mouseClick(row->findChild<QPushButton *>(QStringLiteral("resume")), Qt::LeftButton);
    QCOMPARE(m_whisper->downloads, (QStringList{tiny, kModel}));
    QCOMPARE(textOf(row, "progress"), QStringLiteral("1.2 kB")); // the bytes already on disk

    // The cancel button cancels that model's download; the row goes back to incomplete.
    QTest::mouseClick(row->findChild<QToolButton *>(QStringLiteral("cancel")), Qt::LeftButton);
    QCOMPARE(m_whisper->cancels, QStringList{kModel});
    // The 1200 bytes are still on disk after the cancel, so the row offers resume and delete, not
    // a fresh download.
    QCOMPARE(visibleParts(row), QStringLiteral("incomplete resume delete"));

    // The local models' rows act on their own manager.
    const QString gemma = QStringLiteral("mlx-community/gemma-4-e4b-it-4bit");
    QTest::mouseClick(rowOf(tab, gemma)->findChild<QPushButton *>(QStringLiteral("get")), Qt::LeftButton);
    QCOMPARE(m_local->downloads, QStringList{gemma});
    // Still the two downloads from above: the click in the other section did not reach the Whisper
    // manager.
    QCOMPARE(m_whisper->downloads.size(), 2);
}

// The three states of a copy on disk: none, partial and complete. Only the complete one hides the
// reason, since nothing is left to fetch.
void TestAIModelsTab::rowsOfModelsThisBuildCannotRun_data()
{
    QTest::addColumn<bool>("complete");
    QTest::addColumn<qint64>("disk");
    QTest::addColumn<QString>("parts");
    QTest::addColumn<QString>("size"); // of the copy on disk, or its incomplete text

    QTest::newRow("not on disk: nothing to fetch") << false << qint64(0) << "get cannotRun"
                                                   << "";
    QTest::newRow("incomplete: no resume, deletable") << false << qint64(1200) << "incomplete resume delete cannotRun"
                                                      << "未完了(1.2 kB)";
    QTest::newRow("on disk: its size and delete") << true << qint64(632000000) << "installed size delete"
                                                  << "632 MB";
}

// While the build has no runtime for a list's models, its rows offer no download (the buttons
// stay, off) and say why; a copy on disk keeps its size and can be deleted.
void TestAIModelsTab::rowsOfModelsThisBuildCannotRun()
{
    QFETCH(bool, complete);
    QFETCH(qint64, disk);
    QFETCH(QString, parts);
    QFETCH(QString, size);
    const QString reason = QStringLiteral("このビルドには Whisper ランタイムが含まれていません");
    // Set before the tab is built, so the rows come up with their download buttons already off.
    m_whisper->setCannotRun(reason);
    if (complete)
        m_whisper->complete.insert(kModel);
    m_whisper->disk.insert(kModel, disk);
    AIModelsTab tab(services());
    tab.show();
    QWidget *row = rowOf(tab, kModel);
    QCOMPARE(visibleParts(row), parts);
    auto *get = row->findChild<QPushButton *>(QStringLiteral("get"));
    auto *resume = row->findChild<QPushButton *>(QStringLiteral("resume"));
    QVERIFY(!get->isEnabled());
    QVERIFY(!resume->isEnabled());
    QCOMPARE(get->toolTip(), QStringLiteral("取得できません: ") + reason);
    if (parts.contains(u"cannotRun"))
        QCOMPARE(textOf(row, "cannotRun"), QStringLiteral("取得できません: ") + reason);
    if (parts.contains(u"size"))
        QCOMPARE(textOf(row, "size"), size);
    if (parts.contains(u"incomplete"))
        QCOMPARE(textOf(row, "incomplete"), size);
    // Clicks the button this state shows, or the hidden "get" when the copy is complete. Both were
    // found disabled above, so no download may reach the manager.
    QTest::mouseClick(parts.contains(u"resume") ? resume : get, Qt::LeftButton);
    QVERIFY(m_whisper->downloads.isEmpty());
    if (parts.contains(u"delete")) {
        auto *remove = row->findChild<QToolButton *>(QStringLiteral("delete"));
        QVERIFY(remove->isEnabled());
        QTest::mouseClick(remove, Qt::LeftButton);
        auto *section = tab.findChild<ModelSection *>(QStringLiteral("whisperModels"));
        // Being unable to run a model does not skip the question: the delete button opens the same
        // confirmation as for other models.
        QVERIFY(section->confirmation());
        section->confirmation()->findChild<QPushButton *>(QStringLiteral("confirmDelete"))->click();
        QVERIFY(spinUntil([&] { return !m_whisper->deletions.isEmpty(); }));
        QCOMPARE(m_whisper->deletions, QStringList{kModel});
        // With the copy gone the row has something to fetch again, so the reason now shows even
        // where a complete copy had kept it hidden.
        QCOMPARE(visibleParts(row), QStringLiteral("get cannotRun"));
    }
    // The local models' list is the local runtime's concern: it still offers its downloads.
    const QString gemma = QStringLiteral("mlx-community/gemma-4-e4b-it-4bit");
    QVERIFY(rowOf(tab, gemma)->findChild<QPushButton *>(QStringLiteral("get"))->isEnabled());
    QVERIFY(rowOf(tab, gemma)->findChild<QLabel *>(QStringLiteral("cannotRun"))->isHidden());
}

// A model is in use when a recording runs, the engine is one of the two Whisper kinds and the
// model is the chosen one. Starting from the first row, the others change the engine, the copy,
// the choice or the recording.
void TestAIModelsTab::inUse_data()
{
    QTest::addColumn<bool>("recording");
    QTest::addColumn<int>("engine");
    QTest::addColumn<bool>("chosen");
    QTest::addColumn<bool>("complete");
    QTest::addColumn<bool>("enabled");

    const int whisper = int(STTEngineKind::Whisper);
    const int speakers = int(STTEngineKind::WhisperSpeakers);
    const int system = int(STTEngineKind::System);
    QTest::newRow("recording with it") << true << whisper << true << true << false;
    QTest::newRow("recording with it, speaker engine") << true << speakers << true << true << false;
    // An incomplete copy of the chosen model is protected during a recording just like a complete
    // one.
    QTest::newRow("recording with it, incomplete copy") << true << whisper << true << false << false;
    QTest::newRow("recording another model") << true << whisper << false << true << true;
    QTest::newRow("recording with the system engine") << true << system << true << true << true;
    QTest::newRow("not recording") << false << whisper << true << true << true;
}

void TestAIModelsTab::inUse()
{
    QFETCH(bool, recording);
    QFETCH(int, engine);
    QFETCH(bool, chosen);
    QFETCH(bool, complete);
    QFETCH(bool, enabled);

    m_recording = recording;
    m_settings->setEngine(STTEngineKind(engine));
    m_settings->setWhisperModelID(chosen ? kModel : QStringLiteral("openai_whisper-base"));
    // Some bytes must be on disk, or the row would offer "get" and have no delete button to judge.
    m_whisper->disk.insert(kModel, 5000);
    if (complete)
        m_whisper->complete.insert(kModel);
    AIModelsTab tab(services());
    auto *remove = rowOf(tab, kModel)->findChild<QToolButton *>(QStringLiteral("delete"));
    QCOMPARE(remove->isEnabled(), enabled);
    QCOMPARE(remove->toolTip(),
             enabled ? QStringLiteral("モデルデータを削除") : QStringLiteral("録音中は使用中のモデルを削除できません"));

    // The rule follows the recording as it starts and stops.
    m_recording = !recording;
    // The tab has to be told: m_recording is a plain flag that it only reads, so changing it sends
    // no signal.
    tab.recordingChanged();
    // The rule worked out for the flipped flag. In the "not recording" row a recording now starts
    // with the chosen Whisper model, so the button goes from on to off; in "recording with it" it
    // stops, and the button comes on.
    const bool nowInUse = !recording && chosen && engine != int(STTEngineKind::System);
    QCOMPARE(remove->isEnabled(), !nowInUse);
}

// The last two columns give the outcome: whether the deletion reaches the manager, and the line
// the section shows afterwards. An empty refusal means that the manager agrees.
void TestAIModelsTab::confirmation_data()
{
    QTest::addColumn<bool>("whisper");
    QTest::addColumn<bool>("confirm");
    QTest::addColumn<bool>("startRecordingMeanwhile");
    QTest::addColumn<QString>("refusal");
    QTest::addColumn<bool>("deleted");
    QTest::addColumn<QString>("status");

    QTest::newRow("confirmed") << true << true << false << QString() << true << QString();
    QTest::newRow("cancelled") << true << false << false << QString() << false << QString();
    // Agreeing in the dialog is not enough. The in-use rule is applied once more at that moment,
    // because the button was enabled when the dialog opened.
    QTest::newRow("a recording started while the dialog was open")
        << true << true << true << QString() << false << QStringLiteral("録音中は使用中のモデルを削除できません");
    // Here the section itself has no objection; the refusal comes from the manager, and its text
    // is passed on as the status unchanged.
    QTest::newRow("local model: the manager refuses")
        << false << true << false << QStringLiteral("生成中のモデルは削除できません") << false
        << QStringLiteral("生成中のモデルは削除できません");
    QTest::newRow("local model: confirmed") << false << true << false << QString() << true << QString();
}

void TestAIModelsTab::confirmation()
{
    QFETCH(bool, whisper);
    QFETCH(bool, confirm);
    QFETCH(bool, startRecordingMeanwhile);
    QFETCH(QString, refusal);
    QFETCH(bool, deleted);
    QFETCH(QString, status);

    FakeModelSource &source = whisper ? *m_whisper : *m_local;
    const ModelRowSource::Model model = source.list.first();
    source.disk.insert(model.id, 632000000);
    source.complete.insert(model.id);
    if (!refusal.isEmpty())
        source.refusals.insert(model.id, refusal);
    // Makes the Whisper model the chosen one on a Whisper engine, so that setting m_recording is
    // all it takes to bring it into use.
    m_settings->setEngine(STTEngineKind::Whisper);
    m_settings->setWhisperModelID(model.id);

    QWidget window;
    auto *tab = new AIModelsTab(services(), &window);
    window.show();
    auto *section =
        tab->findChild<ModelSection *>(whisper ? QStringLiteral("whisperModels") : QStringLiteral("localModels"));
    QTest::mouseClick(rowOf(*tab, model.id)->findChild<QToolButton *>(QStringLiteral("delete")), Qt::LeftButton);
    QMessageBox *dialog = section->confirmation();
    QVERIFY(dialog);
    // While the dialog is open the section remembers which model it asks about; nothing has been
    // deleted yet.
    QCOMPARE(section->pendingDelete(), std::optional<QString>(model.id));
    QCOMPARE(dialog->windowTitle(), QStringLiteral("モデルデータを削除しますか?"));
    QCOMPARE(dialog->text(),
             QStringLiteral("「%1」のモデルデータ(632 MB)を削除します。必要になれば再取得できます。")
                 .arg(model.displayName));
    // recordingChanged() is deliberately not called: the section has to ask again on confirmation
    // instead of relying on the last state it was told.
    if (startRecordingMeanwhile)
        m_recording = true;
    dialog->findChild<QPushButton *>(confirm ? QStringLiteral("confirmDelete") : QStringLiteral("confirmCancel"))
        ->click();
    // One pass of the event loop lets what the click set off run before the outcome is read.
    QApplication::processEvents();
    // The question is over whichever button was pressed, so both the remembered id and the dialog
    // must be gone, also after a refusal.
    QCOMPARE(section->pendingDelete(), std::nullopt);
    QCOMPARE(section->confirmation(), nullptr);
    QCOMPARE(source.deletions, deleted ? QStringList{model.id} : QStringList{});
    QCOMPARE(section->statusText(), status);
    // After a cancel or a refusal the row must look just as it did before the click.
    QCOMPARE(visibleParts(rowOf(*tab, model.id)),
             deleted ? QStringLiteral("get") : QStringLiteral("installed size delete"));
}

void TestAIModelsTab::errorLineAndRescan()
{
    AIModelsTab tab(services());
    QWidget *row = rowOf(tab, kModel);
    m_whisper->errors.insert(kModel, QStringLiteral("ハブが 503 を返しました"));
    // The errors map is plain data; the rows read it again when the source announces a change.
    m_whisper->announce();
    // The error stands beside the download button, so the user can try again from the same row.
    QCOMPARE(visibleParts(row), QStringLiteral("get error"));
    QCOMPARE(textOf(row, "error"), QStringLiteral("ハブが 503 を返しました"));
    // A new download clears it (the manager does; the row follows).
    QTest::mouseClick(row->findChild<QPushButton *>(QStringLiteral("get")), Qt::LeftButton);
    QCOMPARE(visibleParts(row), QStringLiteral("spinner progress cancel"));

    // The counts so far are the baseline, because building the tab may already have made the
    // managers scan.
    const int whisperScans = m_whisper->refreshes;
    const int localScans = m_local->refreshes;
    tab.windowAppeared();
    QCOMPARE(m_whisper->refreshes, whisperScans + 1);
    QCOMPARE(m_local->refreshes, localScans + 1);
}

// ---- Keys ----

namespace {

// Goes by the account, not by object name. Gives null when no field in the tab edits that account.
SecretField *fieldOf(QWidget &tab, const QString &account)
{
    for (SecretField *field : tab.findChildren<SecretField *>())
        if (field->account() == account)
            return field;
    return nullptr;
}

} // namespace

void TestAIModelsTab::keyEditsReachTheKeyring_data()
{
    QTest::addColumn<QString>("account");
    QTest::newRow("OpenAI") << QStringLiteral("api.openai");
    QTest::newRow("Anthropic") << QStringLiteral("api.anthropic");
    QTest::newRow("Gemini") << QStringLiteral("api.gemini");
    QTest::newRow("OpenAI-compatible") << QStringLiteral("openai.apiKey");
}

// Types into the tab and reads back with secret-tool, a separate program, so a value held only in
// this process would not pass. The last loop includes the tested account itself, whose item has
// been deleted by then.
void TestAIModelsTab::keyEditsReachTheKeyring()
{
    TOVRA_REQUIRE_DAEMON("TOVRA_TEST_KEYRING", "gnome-keyring-daemon");
    QFETCH(QString, account);
    SecretServiceStore keyring;
    CountingSecretStore counting(keyring);
    m_secrets = &counting;
    {
        // The inner block destroys the tab with its writer before the last lookups, and before the
        // two stores they use go out of scope.
        QWidget window;
        auto *tab = new AIModelsTab(services(), &window);
        window.show();
        SecretField *field = fieldOf(*tab, account);
        QVERIFY(field);
        QCOMPARE(field->edit()->echoMode(), QLineEdit::Password);

        // Typed with a trailing space: stored exactly as typed.
        QTest::keyClicks(field->edit(), QStringLiteral("sk-a1 "));
        auto *writer = tab->findChild<SecretWriter *>();
        // Keys are written in the background. Asking the keyring before the writer is idle could
        // find an earlier keystroke's value or none.
        QVERIFY(spinUntil([&] { return !writer->isBusy(); }));
        QCOMPARE(lookup(account), std::optional<QString>(QStringLiteral("sk-a1 ")));
        QVERIFY(!field->isShowingError());

        // Select all and delete: the item goes.
        field->edit()->selectAll();
        // An emptied field removes the item: lookup() has to find nothing, not an empty secret.
        QTest::keyClick(field->edit(), Qt::Key_Backspace);
        QVERIFY(spinUntil([&] { return !writer->isBusy(); }));
        QCOMPARE(lookup(account), std::nullopt);
    }
    // No other account was touched.
    for (const char *other : {"api.openai", "api.anthropic", "api.gemini", "openai.apiKey"})
        QVERIFY(!lookup(QString::fromLatin1(other)).has_value());
}

void TestAIModelsTab::showingKeysWritesNothing()
{
    // The secret comes first and the account second. It is stored before the counting wrapper
    // exists, so it does not count as a write.
    m_memorySecrets.set(QStringLiteral("sk-stored"), QStringLiteral("api.anthropic"));
    CountingSecretStore counting(m_memorySecrets);
    m_secrets = &counting;
    QWidget window;
    auto *tab = new AIModelsTab(services(), &window);
    window.show();
    tab->windowAppeared();
    SecretField *field = fieldOf(*tab, QStringLiteral("api.anthropic"));
    // The stored key arrives some time after windowAppeared(), so the field is polled, not read at
    // once.
    QVERIFY(spinUntil([&] { return field->edit()->text() == u"sk-stored"; }));
    QCOMPARE(field->edit()->echoMode(), QLineEdit::Password);
    QCOMPARE(fieldOf(*tab, QStringLiteral("api.openai"))->edit()->text(), QString());
    // Filling the field from the store changes its text, and that must not be mistaken for typing:
    // otherwise each opening of the window would write the key back.
    QCOMPARE(counting.sets.load(), 0);
}

void TestAIModelsTab::refusedKeyIsNotShownAsSaved()
{
    CountingSecretStore counting(m_memorySecrets);
    counting.refuse = true;
    m_secrets = &counting;
    QWidget window;
    auto *tab = new AIModelsTab(services(), &window);
    window.show();
    SecretField *field = fieldOf(*tab, QStringLiteral("api.gemini"));
    QTest::keyClicks(field->edit(), QStringLiteral("AIza"));
    // The refusal is known only once the background write has been tried, so the error takes a
    // moment to show.
    QVERIFY(spinUntil([&] { return field->isShowingError(); }));
    QCOMPARE(m_memorySecrets.get(QStringLiteral("api.gemini")), std::nullopt); // and nowhere else
    // The typed text stays in the field, so the user can try again without entering the key anew.
    QCOMPARE(field->edit()->text(), QStringLiteral("AIza"));

    // Once the keyring takes the key again, the error goes.
    counting.refuse = false;
    // One more character is enough for a retry, and what is written is the field's whole text: the
    // store ends with "AIzaX", not "X".
    QTest::keyClicks(field->edit(), QStringLiteral("X"));
    QVERIFY(spinUntil([&] { return !field->isShowingError(); }));
    QCOMPARE(m_memorySecrets.get(QStringLiteral("api.gemini")), std::optional<QString>(QStringLiteral("AIzaX")));
}

void TestAIModelsTab::fastTypistEndsWithTheWholeKey()
{
    CountingSecretStore counting(m_memorySecrets);
    // Makes each write slow, so that several keystrokes arrive while one is still under way.
    counting.slow = true;
    m_secrets = &counting;
    const QString key = QStringLiteral("sk-proj-0123456789abcdefghij");
    {
        QWidget window;
        auto *tab = new AIModelsTab(services(), &window);
        window.show();
        SecretField *field = fieldOf(*tab, QStringLiteral("api.openai"));
        QTest::keyClicks(field->edit(), key);
        // Values in between may reach the store first; the wait ends when the last one, the full
        // key, is there.
        QVERIFY(spinUntil([&] { return m_memorySecrets.get(QStringLiteral("api.openai")) == std::optional(key); }));
        // Keystrokes that piled up behind a slow write were written once, as the newest value.
        QVERIFY(counting.sets.load() < key.size());
    }
    // Closing the window finishes what was waiting and leaves the whole key.
    QCOMPARE(m_memorySecrets.get(QStringLiteral("api.openai")), std::optional(key));
}

// ---- The OpenAI-compatible server ----

void TestAIModelsTab::keyOverPlainHTTP_data()
{
    // The warning is about plain http to another host. Loopback, by number or by name, stays on
    // this machine, https is encrypted, and an empty address sends nothing.
    QTest::addColumn<QString>("base");
    QTest::addColumn<bool>("warned");
    QTest::newRow("http to another machine") << QStringLiteral("http://192.168.1.5:11434/v1") << true;
    QTest::newRow("http by name") << QStringLiteral("http://llm.example.com/v1") << true;
    QTest::newRow("http to this machine") << QStringLiteral("http://127.0.0.1:11434/v1") << false;
    QTest::newRow("http localhost") << QStringLiteral("http://localhost:11434/v1") << false;
    QTest::newRow("https") << QStringLiteral("https://api.openai.com/v1") << false;
    QTest::newRow("empty") << QString() << false;
}

void TestAIModelsTab::keyOverPlainHTTP()
{
    QFETCH(QString, base);
    QFETCH(bool, warned);
    AIModelsTab tab(services());
    auto *field = tab.findChild<QLineEdit *>(QStringLiteral("baseURL"));
    // Cleared first, so that the typed address replaces the one the settings started with. In the
    // "empty" row keyClicks() types nothing, and the clearing itself is the edit under test.
    field->clear();
    QTest::keyClicks(field, base);
    QCOMPARE(m_settings->apiBaseURL(), base);
    // No key has been entered, so the warning must follow from the address alone. The tab is not
    // shown, hence isHidden().
    QCOMPARE(!tab.findChild<QLabel *>(QStringLiteral("insecureWarning"))->isHidden(), warned);
}

// A preset overwrites the address in all rows but fills in a model only where none is set:
// "llama3.1" survives the Ollama button, while an empty model becomes "qwen3".
void TestAIModelsTab::presets_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("model");
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("modelAfter");
    QTest::newRow("Ollama, empty model") << "presetOllama" << QString() << "http://127.0.0.1:11434/v1"
                                         << "qwen3";
    QTest::newRow("Ollama keeps a model") << "presetOllama"
                                          << "llama3.1"
                                          << "http://127.0.0.1:11434/v1"
                                          << "llama3.1";
    QTest::newRow("OpenAI, empty model") << "presetOpenAI" << QString() << "https://api.openai.com/v1"
                                         << "gpt-4o-mini";
    QTest::newRow("OpenAI keeps a model") << "presetOpenAI"
                                          << "gpt-4.1"
                                          << "https://api.openai.com/v1"
                                          << "gpt-4.1";
}

void TestAIModelsTab::presets()
{
    QFETCH(QString, button);
    QFETCH(QString, model);
    QFETCH(QString, base);
    QFETCH(QString, modelAfter);
    m_settings->setAPIModel(model);
    AIModelsTab tab(services());
    auto *key = fieldOf(tab, QStringLiteral("openai.apiKey"));
    // Entered before the preset is clicked, so that a preset which cleared or replaced the key
    // would be noticed below.
    QTest::keyClicks(key->edit(), QStringLiteral("k"));
    QTest::mouseClick(tab.findChild<QPushButton *>(button), Qt::LeftButton);
    QCOMPARE(m_settings->apiBaseURL(), base);
    QCOMPARE(m_settings->apiModel(), modelAfter);
    // The fields must follow the settings the button changed; otherwise the user would still see
    // the old address and model.
    QCOMPARE(tab.findChild<QLineEdit *>(QStringLiteral("baseURL"))->text(), base);
    QCOMPARE(tab.findChild<QLineEdit *>(QStringLiteral("apiModel"))->text(), modelAfter);
    QCOMPARE(key->edit()->text(), QStringLiteral("k")); // the key is left alone

    // A hosted section's menu replaces the whole model text.
    auto *openAI = tab.findChild<QGroupBox *>(QStringLiteral("api.openai"));
    auto *menu = openAI->findChild<QToolButton *>(QStringLiteral("presets"))->menu();
    // The two entries services() offers for the OpenAI backend; the one triggered next is the
    // second, "gpt-4.1".
    QCOMPARE(menu->actions().size(), 2);
    menu->actions().at(1)->trigger();
    // The section's own model setting, separate from apiModel() checked above, which belongs to
    // the OpenAI-compatible section.
    QCOMPARE(m_settings->backendModel(AIBackend::OpenAIAPI)->value(), QStringLiteral("gpt-4.1"));
}

void TestAIModelsTab::ollamaPull()
{
    QStringList installed{QStringLiteral("llama3.1:8b")};
    int pulls = 0;
    // Captures by reference: adding a name to installed later changes what the next list request
    // returns, as a finished pull would on a real server.
    m_server->setHandler([&](const LocalHTTPServer::Request &request) {
        if (request.url().path() == u"/api/tags")
            return json(tags(installed));
        if (request.url().path() == u"/api/pull") {
            ++pulls;
            // A pull's answer is one JSON object per line, sent in slices. Three are marked as
            // held, matching the three release() calls below, so the case can look at the tab
            // between the steps.
            return ndjson({{R"({"status":"pulling manifest"})", true},
                           {R"({"status":"pulling 6a07","total":400,"completed":100})", true},
                           {R"({"status":"verifying sha256 digest"})"},
                           {R"({"status":"success"})", true}});
        }
        return json("{}", 404);
    });
    // The base with "/v1/": the pull goes to the server's root.
    m_settings->setAPIBaseURL(m_server->baseURL().toString() + QStringLiteral("/v1/"));
    QWidget window;
    auto *tab = new AIModelsTab(services(), &window);
    window.show();
    auto *status = tab->findChild<QLabel *>(QStringLiteral("ollamaStatus"));
    auto *pullButton = tab->findChild<QPushButton *>(QStringLiteral("pull"));
    // Until the first check has answered, the tab says that Ollama was not found; building the tab
    // does not count as finding it.
    QVERIFY(status->text().endsWith(QStringLiteral("Ollama 未検出")));
    tab->windowAppeared();
    QVERIFY(spinUntil([&] { return tab->ollamaRunning(); }));
    QCOMPARE(tab->ollamaModels(), installed);
    QVERIFY(status->text().endsWith(QStringLiteral("Ollama 起動中")));
    auto *picker = tab->findChild<QComboBox *>(QStringLiteral("installedModels"));
    QVERIFY(!picker->isHidden());
    QCOMPARE(picker->count(), 1);
    QCOMPARE(picker->currentIndex(), -1); // the empty model is none of them

    // No model: the button names none and does nothing.
    QCOMPARE(pullButton->text(), QStringLiteral("「(モデル名未入力)」を取得"));
    QVERIFY(!pullButton->isEnabled());
    // Set through the settings, not the field: the button must follow the stored model name
    // wherever it was changed.
    m_settings->setAPIModel(QStringLiteral("qwen3"));
    QCOMPARE(pullButton->text(), QStringLiteral("「qwen3」を取得"));
    QVERIFY(pullButton->isEnabled());

    QTest::mouseClick(pullButton, Qt::LeftButton);
    QVERIFY(spinUntil([&] { return m_pull->isPulling(); }));
    // The state of a pull is kept apart from that of a check, so a running pull must not look like
    // a check.
    QVERIFY(!tab->isCheckingOllama());
    auto *pullText = tab->findChild<QLabel *>(QStringLiteral("pullText"));
    QVERIFY(pullButton->isHidden());
    QCOMPARE(pullText->text(), QStringLiteral("取得中: qwen3 — 開始中…"));
    // isPulling() turns true before the request has reached the server, so its arrival is waited
    // for separately. Reading last() too early would show the list request.
    QVERIFY(spinUntil([&] { return m_server->requests().last().target == "/api/pull"; }));
    QCOMPARE(m_server->requests().last().body, QByteArray(R"({"name":"qwen3","stream":true})"));
    m_server->release();
    QVERIFY(spinUntil([&] { return pullText->text() == QStringLiteral("取得中: qwen3 — pulling manifest"); }));
    m_server->release();
    // 100 of 400 bytes are completed, which gives 0.25.
    QVERIFY(spinUntil([&] { return m_pull->progress() == 0.25; }));
    // Added before the last release, so the check that follows the end of the pull already finds
    // the new model.
    installed << QStringLiteral("qwen3:latest");
    // Counted while the pull is still held, so that a higher number later proves a new request for
    // the list.
    const qsizetype before = m_server->requests().size();
    m_server->release();
    QVERIFY(spinUntil([&] { return !m_pull->isPulling(); }));
    // When it has ended, the status and the list are read again.
    QVERIFY(spinUntil([&] { return tab->ollamaModels() == installed; }));
    QVERIFY(m_server->requests().size() > before);
    QVERIFY(!pullButton->isHidden());
    QVERIFY(tab->findChild<QLabel *>(QStringLiteral("pullError"))->isHidden());
    QCOMPARE(pulls, 1);

    // Choosing an installed model writes it.
    picker->setCurrentIndex(0);
    // QComboBox emits activated() for a choice by the user, not for setCurrentIndex(), so the
    // signal is sent by hand after the index has been set.
    Q_EMIT picker->activated(0);
    QCOMPARE(m_settings->apiModel(), QStringLiteral("llama3.1:8b"));

    // An emptied base URL leaves the section as the last check showed it; the button does nothing.
    m_settings->setAPIBaseURL(QString());
    QTest::mouseClick(pullButton, Qt::LeftButton);
    // Gives a pull started by mistake the chance to show up before the counter is read.
    QApplication::processEvents();
    QCOMPARE(pulls, 1);
}

AIModelsTab *TestAIModelsTab::tabAfterARefusedPull(QWidget &window, const bool *up)
{
    // Keeps the pointer, not the value, so the caller can take the server down between two
    // requests by changing its own variable. With no pointer the server stays up.
    m_server->setHandler([up](const LocalHTTPServer::Request &request) {
        if (up && !*up)
            return json("<html>gone</html>", 503);
        if (request.url().path() == u"/api/tags")
            return json(tags({}));
        return json(R"({"error":"no space"})", 500);
    });
    m_settings->setAPIBaseURL(m_server->baseURL().toString() + QStringLiteral("/v1"));
    m_settings->setAPIModel(QStringLiteral("qwen3"));
    auto *tab = new AIModelsTab(services(), &window);
    window.show();
    tab->windowAppeared();
    // QVERIFY contains a plain return and cannot stand in a function that returns a value, so a
    // timeout is reported as null for the caller to verify.
    if (!spinUntil([&] { return tab->ollamaRunning(); }))
        return nullptr;
    auto *error = tab->findChild<QLabel *>(QStringLiteral("pullError"));
    QTest::mouseClick(tab->findChild<QPushButton *>(QStringLiteral("pull")), Qt::LeftButton);
    if (!spinUntil([&] { return !error->isHidden(); }))
        return nullptr;
    return tab;
}

void TestAIModelsTab::ollamaFailures()
{
    bool up = true;
    QWidget window;
    AIModelsTab *tab = tabAfterARefusedPull(window, &up);
    QVERIFY(tab);
    auto *error = tab->findChild<QLabel *>(QStringLiteral("pullError"));
    // The message names the server's root without the "/v1" of the setting, and carries both the
    // status code and the reason from the answer's JSON.
    QCOMPARE(error->text(),
             QStringLiteral(
                 "モデル「qwen3」を %1 の Ollama から取得できませんでした(HTTP 500: no space)。Ollama が動いているか、"
                 "モデル名と、「設定 > AI モデル」の「OpenAI 互換 API / ローカル」の接続先を確認してください。")
                 .arg(m_server->baseURL().toDisplayString()));

    // 再確認 keeps the error; a server that stopped answering hides everything but the status.
    auto *recheck = tab->findChild<QPushButton *>(QStringLiteral("recheck"));
    QVERIFY(spinUntil([&] { return !tab->isCheckingOllama(); })); // the check after the pull
    const qsizetype requests = m_server->requests().size();
    QTest::mouseClick(recheck, Qt::LeftButton);
    // Both halves are needed: right after the click the check may not have begun, which would also
    // read as "not checking", and a new request alone does not mean that its answer has been
    // handled.
    QVERIFY(spinUntil([&] { return m_server->requests().size() > requests && !tab->isCheckingOllama(); }));
    QVERIFY(!error->isHidden());
    up = false;
    QTest::mouseClick(recheck, Qt::LeftButton);
    QVERIFY(spinUntil([&] { return !tab->ollamaRunning(); }));
    QVERIFY(tab->findChild<QLabel *>(QStringLiteral("ollamaStatus"))->text().endsWith(QStringLiteral("Ollama 未検出")));
    // Either the label or a widget around it may have been hidden, so visibility is judged
    // relative to the tab.
    QVERIFY(error->isHidden() || !error->isVisibleTo(tab));
    QVERIFY(!tab->findChild<QPushButton *>(QStringLiteral("pull"))->isVisibleTo(tab));
}

void TestAIModelsTab::onlyOllamaCountsAsRunning_data()
{
    QTest::addColumn<QString>("answer"); // what the server at the address answers "api/tags" with
    QTest::addColumn<bool>("english");
    QTest::addColumn<bool>("running");
    QTest::addColumn<QString>("status");
    QTest::newRow("Ollama's list") << QStringLiteral("tags") << false << true << QStringLiteral("✔ Ollama 起動中");
    QTest::newRow("Ollama's list, English")
        << QStringLiteral("tags") << true << true << QStringLiteral("✔ Ollama is running");
    QTest::newRow("a web page") << QStringLiteral("page") << false << false << QStringLiteral("✕ Ollama 未検出");
    QTest::newRow("a web page, English") << QStringLiteral("page") << true << false
                                         << QStringLiteral("✕ Ollama not found");
    QTest::newRow("another API's JSON") << QStringLiteral("other") << false << false
                                        << QStringLiteral("✕ Ollama 未検出");
    // The address replies with a redirect to an HTML page. Following it brings a successful
    // answer, but not a model list.
    QTest::newRow("a redirection to a page")
        << QStringLiteral("moved") << true << false << QStringLiteral("✕ Ollama not found");
    // The list begins correctly and the connection breaks in the middle, so what arrived is not
    // valid JSON.
    QTest::newRow("a cut list") << QStringLiteral("cut") << false << false << QStringLiteral("✕ Ollama 未検出");
}

// Ollama runs when its own API answers in its own form; any other server that answers HTTP at
// the address does not make it so.
void TestAIModelsTab::onlyOllamaCountsAsRunning()
{
    QFETCH(QString, answer);
    QFETCH(bool, english);
    QFETCH(bool, running);
    QFETCH(QString, status);
    // The language is global to the program, so the case sets it back at the end for those that
    // follow.
    QVERIFY(Catalogue::setEnglish(english));
    m_server->setHandler([&](const LocalHTTPServer::Request &request) {
        // Comes before the checks on the answer kind, or the "moved" server would redirect its own
        // target over and over.
        if (request.url().path() == u"/page")
            return html("<html><body><h1>It works!</h1></body></html>");
        if (answer == u"tags")
            return json(tags({QStringLiteral("qwen3:latest")}));
        if (answer == u"other")
            return json(R"({"object":"list","data":[{"id":"gpt-4o"}]})");
        if (answer == u"moved") {
            LocalHTTPServer::Response moved;
            moved.status = 302;
            moved.headers = {{"Location", "/page"}};
            return moved;
        }
        if (answer == u"cut") {
            // Begins as a normal JSON response, then has its body replaced by half a list and its
            // connection set to break off.
            LocalHTTPServer::Response cut = json({});
            cut.slices = {{R"({"models":[{"name":"qw)"}};
            cut.breakOff = true;
            return cut;
        }
        return html("<html><body>It works!</body></html>");
    });
    m_settings->setAPIBaseURL(m_server->baseURL().toString() + QStringLiteral("/v1"));
    QWidget window;
    auto *tab = new AIModelsTab(services(), &window);
    window.show();
    tab->windowAppeared();
    // Waits for the request as well as for the end of the check, since a check that has not begun
    // would pass the second condition at once.
    QVERIFY(spinUntil([&] { return !m_server->requests().isEmpty() && !tab->isCheckingOllama(); }));
    QCOMPARE(tab->ollamaRunning(), running);
    QCOMPARE(tab->findChild<QLabel *>(QStringLiteral("ollamaStatus"))->text(), status);
    QVERIFY(Catalogue::setEnglish(false));
}

void TestAIModelsTab::onlyAWhisperServerCountsAsRunning_data()
{
    QTest::addColumn<QString>("answer"); // what the server at the address answers
    QTest::addColumn<bool>("english");
    QTest::addColumn<bool>("running");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("problem"); // a part of the line under the status
    QTest::newRow("a model list") << QStringLiteral("models") << false << true
                                  << QStringLiteral("✔ Whisper サーバー起動中") << QString();
    QTest::newRow("a model list, English")
        << QStringLiteral("models") << true << true << QStringLiteral("✔ Whisper server is running") << QString();
    // This server knows only the transcription path; its model list gives a 404 page. The check
    // has to go on and send the clip before it decides.
    QTest::newRow("no list, but a transcription")
        << QStringLiteral("transcribes") << false << true << QStringLiteral("✔ Whisper サーバー起動中") << QString();
    QTest::newRow("a web page") << QStringLiteral("page") << false << false
                                << QStringLiteral("✕ Whisper サーバー未検出")
                                << QStringLiteral("の答えは Whisper サーバーのものではありません");
    QTest::newRow("a web page, English") << QStringLiteral("page") << true << false
                                         << QStringLiteral("✕ Whisper server not found")
                                         << QStringLiteral("is not a Whisper server's");
    QTest::newRow("Ollama's list") << QStringLiteral("ollama") << false << false
                                   << QStringLiteral("✕ Whisper サーバー未検出")
                                   << QStringLiteral("の答えは Whisper サーバーのものではありません");
    // Both paths answer 404, so the line under the status reports the refused request and not the
    // foreign answer.
    QTest::newRow("no list and a page for the clip")
        << QStringLiteral("nothing") << false << false << QStringLiteral("✕ Whisper サーバー未検出")
        << QStringLiteral("が要求を断りました(HTTP 404)");
}

// The Whisper server runs when its own API answers in its own form (OpenAI's model list, or a
// transcription of a silent clip); any other server that answers HTTP does not make it so. The
// server's models fill its list and the speech model picker of the role section.
void TestAIModelsTab::onlyAWhisperServerCountsAsRunning()
{
    QFETCH(QString, answer);
    QFETCH(bool, english);
    QFETCH(bool, running);
    QFETCH(QString, status);
    QFETCH(QString, problem);
    QVERIFY(Catalogue::setEnglish(english));
    // The models and transcription answers are bound to their paths and give the 404 page
    // elsewhere, while "ollama" and "page" answer the same on all paths.
    m_server->setHandler([&](const LocalHTTPServer::Request &request) {
        const QString path = request.url().path();
        if (answer == u"models" && path == u"/v1/models")
            return json(R"({"object":"list","data":[{"id":"whisper-1"},{"id":"Systran/faster-whisper-small"}]})");
        // An empty text is a valid transcription of a silent clip, so the form of the answer
        // counts, not its content.
        if (answer == u"transcribes" && path == u"/v1/audio/transcriptions")
            return json(R"({"text":""})");
        if (answer == u"ollama")
            return json(tags({QStringLiteral("qwen3:latest")}));
        if (answer == u"page")
            return html("<html><body><h1>It works!</h1></body></html>");
        return html("<html><body>Not Found</body></html>", 404);
    });
    m_settings->setWhisperServerURL(m_server->baseURL().toString() + QStringLiteral("/v1"));
    m_settings->setEngine(STTEngineKind::Whisper);
    AIModelsTab::Services withPickers = services();
    // Puts the role section's pickers into this tab over the same settings, so that the case can
    // see the server's models reach them.
    withPickers.rolePickers = [this](QWidget *parent) { return rolePickers(*m_settings, parent); };
    QWidget window;
    auto *tab = new AIModelsTab(withPickers, &window);
    window.show();
    tab->windowAppeared();
    QVERIFY(spinUntil([&] { return !m_server->requests().isEmpty() && !tab->isCheckingWhisperServer(); }));
    QCOMPARE(tab->whisperServerRunning(), running);
    QCOMPARE(tab->findChild<QLabel *>(QStringLiteral("whisperServerStatus"))->text(), status);
    auto *why = tab->findChild<QLabel *>(QStringLiteral("whisperServerProblem"));
    // The line is there only when there is something to explain. For running servers the expected
    // part is empty, and the contains() check below then holds for whatever text the label has.
    QCOMPARE(!why->isHidden(), !problem.isEmpty());
    QVERIFY2(why->text().contains(problem), qPrintable(why->text()));
    auto *listed = tab->findChild<QComboBox *>(QStringLiteral("whisperServerModels"));
    auto *picker = tab->findChild<STTModelPicker *>();
    QVERIFY(picker);
    QVERIFY(picker->listsServerModels());
    if (answer == u"models") {
        QVERIFY(!listed->isHidden());
        QCOMPARE(listed->count(), 2);
        // The same two models appear in both lists: the server section's own and the role
        // section's picker.
        QCOMPARE(picker->whisperPicker()->count(), 2);
        // Choosing in the role section's picker writes the server's model, not the local one's.
        const QString local = m_settings->whisperModelID();
        picker->whisperPicker()->setCurrentIndex(1);
        // Sent by hand, because setting the index from code does not emit activated().
        Q_EMIT picker->whisperPicker()->activated(1);
        QCOMPARE(m_settings->whisperServerModel(), QStringLiteral("Systran/faster-whisper-small"));
        QCOMPARE(m_settings->whisperModelID(), local);
        // The server section's list follows the choice made in the other picker, since both show
        // the same setting.
        QCOMPARE(listed->currentText(), QStringLiteral("Systran/faster-whisper-small"));
    } else {
        QVERIFY(listed->isHidden());
        QCOMPARE(picker->whisperPicker()->count(), 1); // the chosen model only
    }
    QVERIFY(Catalogue::setEnglish(false));
}

// The error a failed pull left is of the address it went to: another address takes it away, here
// and in the pull banner's state.
void TestAIModelsTab::pullFailureGoesWithItsAddress()
{
    QWidget window;
    AIModelsTab *tab = tabAfterARefusedPull(window);
    QVERIFY(tab);
    auto *error = tab->findChild<QLabel *>(QStringLiteral("pullError"));
    // Makes sure the shared pull state holds the error to begin with; otherwise the last check
    // would prove nothing.
    QVERIFY(m_pull->error());

    auto *base = tab->findChild<QLineEdit *>(QStringLiteral("baseURL"));
    base->selectAll();
    // Typing over the selection stores an address per keystroke. The error has to be gone right
    // after the last one, so there is no waiting below.
    QTest::keyClicks(base, QStringLiteral("http://localhost:11434/v1"));
    QCOMPARE(m_settings->apiBaseURL(), QStringLiteral("http://localhost:11434/v1"));
    QVERIFY(error->isHidden());
    QCOMPARE(m_pull->error(), std::nullopt);
}

void TestAIModelsTab::probeOutlivedByTheTab_data()
{
    QTest::addColumn<bool>("answered"); // whether the server had the first request before the tab went
    QTest::newRow("gone before the first step") << false;
    QTest::newRow("gone while the request is out") << true;
}

// A probe started through the public operation and left running ends quietly when the tab goes,
// whether its first step has run or not.
void TestAIModelsTab::probeOutlivedByTheTab()
{
    QFETCH(bool, answered);
    m_server->setHandler([](const LocalHTTPServer::Request &) { return json(tags({QStringLiteral("qwen3")})); });
    m_settings->setAPIBaseURL(m_server->baseURL().toString() + QStringLiteral("/v1"));
    auto tab = std::make_unique<AIModelsTab>(services());
    // The handle is kept here and not in the tab, so the probe's end can still be seen once the
    // tab is gone.
    auto probe = startTask(tab->refreshOllama());
    // With false the tab goes before the event loop has run again; with true it goes after the
    // request has reached the server.
    if (answered)
        QVERIFY(spinUntil([&] { return !m_server->requests().isEmpty(); }));
    tab.reset();
    // Being cut short still has to count as finished: a probe that stayed suspended would run into
    // the timeout here.
    QVERIFY(spinUntil([&] { return probe->done; }));
}

void TestAIModelsTab::onDeviceSectionSaysItOnce_data()
{
    QTest::addColumn<bool>("english");
    QTest::newRow("Japanese") << false;
    QTest::newRow("English") << true;
}

// The on-device section's state says that this build's model is not available and what to use
// instead, once.
void TestAIModelsTab::onDeviceSectionSaysItOnce()
{
    QFETCH(bool, english);
    const UnavailableOnDeviceModel model;
    AIModelsTab::Services withModel = services();
    withModel.onDevice = &model;
    // The language is needed only while the tab is being built, when the texts looked at below are
    // set. It is put back at once, so a failing check cannot leave English on for later cases.
    Catalogue::setEnglish(english);
    AIModelsTab tab(withModel);
    Catalogue::setEnglish(false);
    const auto *box = tab.findChild<QWidget *>(QStringLiteral("onDevice"));
    QVERIFY(box);
    QString text;
    for (const QLabel *label : box->findChildren<QLabel *>()) {
        // The state line is recognised by its warning sign. If no label has one, the text stays
        // empty and the first check fails.
        if (label->text().startsWith(u'⚠'))
            text = label->text();
    }
    QVERIFY2(text.contains(english ? QStringLiteral("Not available") : QStringLiteral("利用不可")), qPrintable(text));
    // Counted, not just searched for: the alternative has to be named, but a second mention would
    // be the repetition this case rules out.
    QVERIFY2(text.count(QStringLiteral("Ollama")) == 1, qPrintable(text));
}

// Gives each Whisper row another state for the picture: downloading at 42 percent, incomplete with
// an error, installed but locked by the recording, and not installed. The local model downloads
// with its total unknown, which shows the spinner.
void TestAIModelsTab::shots()
{
    const QList<ModelRowSource::Model> models = m_whisper->list;
    m_whisper->activities.insert(models[0].id, ModelActivity{0.42, 265000000, std::nullopt, false});
    m_whisper->disk.insert(models[1].id, 81200000);
    m_whisper->errors.insert(models[1].id, QStringLiteral("ダウンロードが中断されました(接続が切れました)"));
    m_whisper->disk.insert(models[2].id, 74000000);
    m_whisper->complete.insert(models[2].id);
    m_local->activities.insert(m_local->list[0].id, ModelActivity{std::nullopt, 1200000000, std::nullopt, false});
    m_recording = true;
    m_settings->setEngine(STTEngineKind::Whisper);
    m_settings->setWhisperModelID(models[2].id);
    // Plain http to another machine, so the warning about the key is in the picture.
    m_settings->setAPIBaseURL(QStringLiteral("http://192.168.1.5:11434/v1"));
    m_memorySecrets.set(QStringLiteral("sk-stored"), QStringLiteral("api.openai"));
    m_settings->setWhisperServerURL(m_server->baseURL().toString() + QStringLiteral("/v1"));

    AIModelsTab tab(services());
    tab.resize(540, 520);
    tab.show();
    tab.windowAppeared();
    // The stored key loads in the background; without the wait the picture could show an empty
    // field.
    QVERIFY(spinUntil([&] { return fieldOf(tab, QStringLiteral("api.openai"))->edit()->text() == u"sk-stored"; }));
    // The Whisper server's check has said what it found (no Whisper server at the address).
    QVERIFY(spinUntil([&] { return !m_server->requests().isEmpty() && !tab.isCheckingWhisperServer(); }));
    QVERIFY(saveShots(tab, QStringLiteral("aimodels-tab-top")));
    // The whole content, down to the model lists.
    QWidget *content = tab.findChild<QScrollArea *>()->widget();
    // The scroll area shows only part of the page at 520 high. Growing the page itself to its full
    // height lets the second picture take in all of it.
    content->resize(540, content->sizeHint().height());
    QVERIFY(saveShots(*content, QStringLiteral("aimodels-tab-full")));

    // This build: no runtime for either list, in both languages.
    for (const bool english : {false, true}) {
        // Switched on before the reasons are translated and the tab is built, and off right after,
        // so both come out in the same language.
        Catalogue::setEnglish(english);
        m_whisper->setCannotRun(Tr::tr("このビルドには Whisper ランタイムが含まれていません"));
        m_local->setCannotRun(Tr::tr("このビルドにはローカルモデルのランタイムが含まれていません"));
        // The downloads set up above would show progress in place of the reason, so they are
        // dropped. The copies on disk stay.
        m_whisper->activities.clear();
        m_local->activities.clear();
        AIModelsTab build(services());
        Catalogue::setEnglish(false);
        build.show();
        QWidget *page = build.findChild<QScrollArea *>()->widget();
        // Makes the window tall enough for the page at a width of 540, with 40 to spare, and never
        // narrower than the tab's minimum, which may differ between the languages.
        build.resize(std::max(560, build.minimumSizeHint().width()), page->heightForWidth(540) + 40);
        QApplication::processEvents();
        QVERIFY(saveShots(
            *page, english ? QStringLiteral("aimodels-tab-no-runtime-en") : QStringLiteral("aimodels-tab-no-runtime")));
    }
}

// Supplies main() with a QApplication, which the widgets need. The moc include after it is
// required because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(TestAIModelsTab)
#include "tst_aimodelstab.moc"
