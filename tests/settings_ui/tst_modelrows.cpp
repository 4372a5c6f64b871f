// The AI models tab over the program's own model managers: a Whisper model fetched from a local
// model hub through the row's "取得", shown while it downloads, installed, then deleted through
// the confirmation; and a local language model, which this build cannot load, reporting so
// under its row.

#include "audio/whispermodelmanager.h"
#include "core/settings/appsettings.h"
#include "llm/localmodelmanager.h"
#include "llm/ollamapullstate.h"
#include "platform/unavailablelocalmodelruntime.h"
#include "settings_ui/aimodelstab.h"
#include "settings_ui/modelrowsource.h"
#include "settings_ui/modelsection.h"

#include "localhttpserver.h"
#include "testsupport.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

using namespace tovra;
using namespace tovra::test;

namespace {

// One string serves as folder on the hub, suffix of the row's object name, and key for
// modelDirectory() and diskBytes(), so all of these have to agree.
const QString kTiny = QStringLiteral("openai_whisper-tiny");

// A file offered by the hub. The path is relative to the repository root, and the listed size is
// taken from content, so listing and download cannot disagree.
struct HubFile
{
    QString path;
    QByteArray content;
};

} // namespace

// Both tests share the hub and the network manager, while settings, model manager, row source and
// window are built anew in each. Widgets are found by object name, so renaming one in the tab
// breaks the lookup here.
class TestModelRows : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void whisperDownloadAndDelete();
    void localModelThatCannotLoad();

private:
    LocalHTTPServer::Response answer(const LocalHTTPServer::Request &request);
    // The AI models tab over the given row sources, shown in the window.
    AIModelsTab *showTab(QWidget &window, AppSettings &settings, OllamaPullState &pull, ModelRowSource *whisper,
                         ModelRowSource *local);

    QTemporaryDir m_home;
    LocalHTTPServer m_hub;
    QNetworkAccessManager m_network;
    QList<HubFile> m_files;
    // Paths from m_files whose answers are marked to be held, which freezes a download midway
    // until the test releases it.
    QStringList m_held;
};

void TestModelRows::initTestCase()
{
    QVERIFY(m_home.isValid());
    // Has to come before a model manager is used, so that downloads land in the temporary
    // directory and not in the user's own data.
    QVERIFY(test::usePrivateHome(m_home.path()));
    QVERIFY(m_hub.listen());
    m_hub.setHandler([this](const LocalHTTPServer::Request &request) { return answer(request); });
    // Three model folders and a config, 7000 + 3000 + 6000 + 2 = 16002 bytes in total.
    m_files = {
        {kTiny + QStringLiteral("/AudioEncoder.mlmodelc/coremldata.bin"), QByteArray(7000, 'a')},
        {kTiny + QStringLiteral("/MelSpectrogram.mlmodelc/coremldata.bin"), QByteArray(3000, 'm')},
        {kTiny + QStringLiteral("/TextDecoder.mlmodelc/coremldata.bin"), QByteArray(6000, 't')},
        {kTiny + QStringLiteral("/config.json"), QByteArray("{}")},
    };
}

// Serves two kinds of request from m_files: the repository listing as JSON, and single files below
// resolve/main/. The status starts at 404, so an unknown path or a file not in the list needs no
// branch of its own.
LocalHTTPServer::Response TestModelRows::answer(const LocalHTTPServer::Request &request)
{
    LocalHTTPServer::Response response;
    response.status = 404;
    const QString path = request.url().path();
    const QString filePrefix = QStringLiteral("/argmaxinc/whisperkit-coreml/resolve/main/");
    if (path == u"/api/models/argmaxinc/whisperkit-coreml") {
        QJsonArray siblings;
        for (const HubFile &file : std::as_const(m_files))
            siblings.append(
                QJsonObject{{QStringLiteral("rfilename"), file.path}, {QStringLiteral("size"), file.content.size()}});
        response.status = 200;
        response.headers = {{"Content-Type", "application/json"}};
        response.body =
            QJsonDocument(QJsonObject{{QStringLiteral("siblings"), siblings}}).toJson(QJsonDocument::Compact);
    } else if (path.startsWith(filePrefix)) {
        // For ".../resolve/main/openai_whisper-tiny/config.json" this leaves
        // "openai_whisper-tiny/config.json", the form used in both m_files and m_held.
        const QString file = path.mid(filePrefix.size());
        for (const HubFile &entry : std::as_const(m_files)) {
            if (entry.path == file) {
                response.status = 200;
                response.body = entry.content;
            }
        }
        response.hold = m_held.contains(file);
    }
    return response;
}

// Either row source may be null, and each test passes only the one it exercises. The tab belongs
// to the window but is given pointers to the caller's objects, so the tests declare the window
// last: it is then destroyed first, taking the tab with it.
AIModelsTab *TestModelRows::showTab(QWidget &window, AppSettings &settings, OllamaPullState &pull,
                                    ModelRowSource *whisper, ModelRowSource *local)
{
    AIModelsTab::Services services;
    services.settings = &settings;
    services.network = &m_network;
    services.pull = &pull;
    services.whisperModels = whisper;
    services.localModels = local;
    auto *tab = new AIModelsTab(services, &window);
    window.show();
    return tab;
}

void TestModelRows::whisperDownloadAndDelete()
{
    auto store = SettingsStore::inMemory();
    AppSettings settings(*store);
    OllamaPullState pull(m_network);
    WhisperModelManager manager(m_network, m_hub.baseURL());
    WhisperRowSource source(manager);
    QWidget window;
    AIModelsTab *tab = showTab(window, settings, pull, &source, nullptr);
    // The inner names such as "get" and "size" carry no model id, so they are looked up inside
    // this row and not in the whole tab.
    QWidget *row = tab->findChild<QWidget *>(QStringLiteral("row:") + kTiny);
    QVERIFY(row);
    auto *get = row->findChild<QPushButton *>(QStringLiteral("get"));
    QVERIFY(!get->isHidden());

    // Set before the click, because otherwise the small files could all arrive before the
    // downloading state is checked.
    m_held = {kTiny + QStringLiteral("/TextDecoder.mlmodelc/coremldata.bin")};
    QTest::mouseClick(get, Qt::LeftButton);
    // Checked without spinning the event loop, so the row has to switch to its downloading state
    // within the click itself.
    QVERIFY(get->isHidden());
    QVERIFY(!row->findChild<QToolButton *>(QStringLiteral("cancel"))->isHidden());
    // One held request shows that the download has reached the decoder file and is waiting there.
    QVERIFY(spinUntil([&] { return m_hub.heldCount() == 1; }));
    // The held request gets its body from here, not from m_files, so it repeats the 6000 bytes the
    // listing announced.
    m_hub.releaseHeld([&] { return LocalHTTPServer::answer(200, {}, QByteArray(6000, 't')); }());
    auto *installed = row->findChild<QLabel *>(QStringLiteral("installed"));
    QVERIFY(spinUntil([&] { return !installed->isHidden(); }));
    // modelDirectory() returns an optional, so it is checked before the next line dereferences it.
    QVERIFY(WhisperModelManager::modelDirectory(kTiny));
    QVERIFY(QDir(*WhisperModelManager::modelDirectory(kTiny)).exists());
    // The expected text is formatted from the manager's own disk figure, so the check does not
    // depend on a fixed byte count.
    QCOMPARE(row->findChild<QLabel *>(QStringLiteral("size"))->text(), sizeText(manager.diskBytes().value(kTiny)));

    auto *section = tab->findChild<ModelSection *>(QStringLiteral("whisperModels"));
    QTest::mouseClick(row->findChild<QToolButton *>(QStringLiteral("delete")), Qt::LeftButton);
    // The delete button only brings up the confirmation; the removal starts with the click on
    // confirmDelete.
    QVERIFY(section->confirmation());
    section->confirmation()->findChild<QPushButton *>(QStringLiteral("confirmDelete"))->click();
    // The get button coming back marks the end of the deletion, so the directory is looked at only
    // after that.
    QVERIFY(spinUntil([&] { return !get->isHidden(); }));
    QVERIFY(!QDir(*WhisperModelManager::modelDirectory(kTiny)).exists());
    QCOMPARE(section->statusText(), QString());
}

void TestModelRows::localModelThatCannotLoad()
{
    auto store = SettingsStore::inMemory();
    AppSettings settings(*store);
    OllamaPullState pull(m_network);
    LocalModelManager manager(*store, std::make_shared<UnavailableLocalModelRuntime>(), m_network, m_hub.baseURL());
    LocalModelRowSource source(manager);
    QWidget window;
    AIModelsTab *tab = showTab(window, settings, pull, nullptr, &source);
    // Taken from the presets so that the test follows changes to the list, which must not be empty
    // because first() requires an element.
    const QString id = LocalModelOption::presets().first().id;
    QWidget *row = tab->findChild<QWidget *>(QStringLiteral("row:") + id);
    QVERIFY(row);
    QTest::mouseClick(row->findChild<QPushButton *>(QStringLiteral("get")), Qt::LeftButton);
    auto *error = row->findChild<QLabel *>(QStringLiteral("error"));
    // The failure may be reported after the click returns, so the event loop runs until the label
    // appears.
    QVERIFY(spinUntil([&] { return !error->isHidden(); }));
    QCOMPARE(error->text(), QStringLiteral("このビルドにはローカルモデルのランタイムが含まれていません"));
    // After the failure the row still offers the model, so the user can try again.
    QVERIFY(!row->findChild<QPushButton *>(QStringLiteral("get"))->isHidden());
}

QTEST_MAIN(TestModelRows)
#include "tst_modelrows.moc"
