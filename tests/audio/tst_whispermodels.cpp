// Whisper models on disk and their download from a local model hub over HTTP: the disk scan,
// progress, failures, cancellation, deletion and the model names that are refused.

#include "audio/whisperengine.h"
#include "audio/whispermodelmanager.h"
#include "core/settings/options.h"
#include "localhttpserver.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace tovra;
using tovra::test::LocalHTTPServer;
using tovra::test::spinUntil;
using tovra::test::startTask;

namespace {

const QString kTiny = QStringLiteral("openai_whisper-tiny");

struct HubFile
{
    QString path;
    QByteArray content;
    qint64 listedSize = -1; // -1: the size of the content
};

} // namespace

// Runs a WhisperModelManager against a hub served on a local port, with the home and temporary
// directories moved into m_home. A test sets m_files, m_held and m_status to say how the hub
// behaves, builds its own manager, and then looks at the disk, the manager's state, the log and
// the requests received. The hub, network manager, clock and log are shared between tests, so
// init() has to bring the shared state back to a known start.
class TestWhisperModels : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();

    void diskScan();
    void downloadWithProgress();
    void cancelEndsAsInterrupted();
    void failedDownloads_data();
    void failedDownloads();
    void aFailedDownloadResumes();
    void deletion();
    void refusedModelNames_data();
    void refusedModelNames();

private:
    QByteArray listing() const;
    LocalHTTPServer::Response answer(const LocalHTTPServer::Request &request);
    // Asked of the manager at each call instead of being built here, so that the checks look in
    // the directory the manager itself uses.
    QString root() const { return *WhisperModelManager::modelsRoot(); }
    QString folder(const QString &id) const { return root() + u'/' + id; }
    QStringList leftoverTempFiles() const;
    QStringList fileRequests() const;
    static void write(const QString &path, qsizetype bytes);
    static QList<HubFile> standardFiles();

    // Declared first and so destroyed last: the directory outlives the hub and the other members.
    QTemporaryDir m_home;
    LocalHTTPServer m_hub;
    QNetworkAccessManager m_network;
    // Shared by the managers of all tests, so a progress loop that outlived its download would
    // show up in the next test's pendingTimers().
    VirtualClock m_clock;
    QList<HubFile> m_files;
    // Paths here and in m_status are relative to the repository, as in HubFile::path, without the
    // URL prefix that answer() strips.
    QStringList m_held; // paths whose request is held
    QMap<QString, int> m_status; // paths answered with this status
    test::SystemLogCapture m_log;
};

// The four files of kTiny add up to 700 + 300 + 600 + 400 = 2000 bytes, the total behind the
// progress fractions. The order matters: the tests rely on files being fetched in listing order,
// and failedDownloads() changes the decoder by its index, 2.
QList<HubFile> TestWhisperModels::standardFiles()
{
    return {
        {kTiny + QStringLiteral("/AudioEncoder.mlmodelc/coremldata.bin"), QByteArray(700, 'a')},
        {kTiny + QStringLiteral("/MelSpectrogram.mlmodelc/coremldata.bin"), QByteArray(300, 'm')},
        {kTiny + QStringLiteral("/TextDecoder.mlmodelc/coremldata.bin"), QByteArray(600, 't')},
        {kTiny + QStringLiteral("/config.json"), QByteArray(400, 'c')},
        // A model whose name begins with the same characters, and a file of the repository.
        {QStringLiteral("openai_whisper-tiny.en/AudioEncoder.mlmodelc/coremldata.bin"), QByteArray(5000, 'e')},
        {QStringLiteral("README.md"), QByteArray(50, 'r')},
    };
}

// The environment has to be set before the first manager exists, because the paths of the models
// and temporary files follow from it.
void TestWhisperModels::initTestCase()
{
    QVERIFY(m_home.isValid());
    qputenv("HOME", m_home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", m_home.filePath(QStringLiteral("config")).toUtf8());
    qputenv("XDG_RUNTIME_DIR", m_home.path().toUtf8());
    QVERIFY(QDir().mkpath(m_home.filePath(QStringLiteral("tmp"))));
    qputenv("TMPDIR", m_home.filePath(QStringLiteral("tmp")).toUtf8());
    // init() deletes the files in QDir::tempPath(), so this must hold before a test runs. If it
    // fails, Qt Test does not go on to the test functions, and the real temporary directory is
    // left alone.
    QCOMPARE(QDir::tempPath(), m_home.filePath(QStringLiteral("tmp")));
    QVERIFY(m_hub.listen());
    // The handler goes through this at each request, so changes to m_files, m_held and m_status
    // take effect without installing it again.
    m_hub.setHandler([this](const LocalHTTPServer::Request &request) { return answer(request); });
}

// Removes the models and temporary files of the previous test. Otherwise a new manager would count
// them in its disk scan, and the checks for leftover files would see them.
void TestWhisperModels::init()
{
    QDir(m_home.filePath(QStringLiteral("Documents"))).removeRecursively();
    const QDir tmp(QDir::tempPath());
    for (const QString &name : tmp.entryList(QDir::Files))
        QFile::remove(tmp.filePath(name));
    m_files = standardFiles();
    m_held.clear();
    m_status.clear();
    m_hub.clearRequests();
    m_log.take();
}

// Builds the hub's JSON description from m_files, keeping their order. The size is the advertised
// one, which can differ from the body that answer() sends: with listedSize 601 and 600 bytes of
// content, the hub promises one byte more than it delivers.
QByteArray TestWhisperModels::listing() const
{
    QJsonArray siblings;
    for (const HubFile &file : m_files) {
        const qint64 size = file.listedSize < 0 ? file.content.size() : file.listedSize;
        siblings.append(QJsonObject{{QStringLiteral("rfilename"), file.path}, {QStringLiteral("size"), size}});
    }
    return QJsonDocument(QJsonObject{{QStringLiteral("siblings"), siblings}}).toJson(QJsonDocument::Compact);
}

// Plays the hub: one path gives the listing, paths below the file prefix give contents, and the
// rest get 404. It reads the test's settings afresh for each request.
LocalHTTPServer::Response TestWhisperModels::answer(const LocalHTTPServer::Request &request)
{
    LocalHTTPServer::Response response;
    const QString path = request.url().path();
    const QString filePrefix = QStringLiteral("/argmaxinc/whisperkit-coreml/resolve/main/");
    if (path == u"/api/models/argmaxinc/whisperkit-coreml") {
        response.status = 200;
        response.headers = {{"Content-Type", "application/json"}};
        response.body = listing();
    } else if (path.startsWith(filePrefix)) {
        // For example, "/argmaxinc/whisperkit-coreml/resolve/main/README.md" becomes "README.md",
        // the form used in m_files, m_held and m_status.
        const QString file = path.mid(filePrefix.size());
        response.status = 404;
        for (const HubFile &entry : m_files) {
            if (entry.path == file) {
                response.status = 200;
                response.body = entry.content;
            }
        }
        // A status set by the test wins over the 200 or 404 found above; without one, the default
        // argument leaves that result as it is. The body is not cleared, so a file answered with
        // 500 still carries its content.
        response.status = m_status.value(file, response.status);
        response.hold = m_held.contains(file);
    } else {
        response.status = 404;
    }
    return response;
}

QStringList TestWhisperModels::leftoverTempFiles() const
{
    return QDir(QDir::tempPath()).entryList({QStringLiteral("tovra-download*")}, QDir::Files);
}

// Lists the files asked for, in order of arrival and with repeats, and leaves out the request for
// the listing. section() from field 1 on returns what follows the separator, which is the path
// within the repository.
QStringList TestWhisperModels::fileRequests() const
{
    QStringList paths;
    for (const auto &request : m_hub.requests()) {
        const QString path = request.url().path();
        if (path.contains(u"/resolve/main/"))
            paths << path.section(QStringLiteral("/resolve/main/"), 1);
    }
    return paths;
}

// Creates the missing parent folders and replaces an existing file. A failed check returns from
// this helper only: the test is marked as failed, but its next statements still run. The file is
// closed on return, so a following disk scan sees its full size.
void TestWhisperModels::write(const QString &path, qsizetype bytes)
{
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(QByteArray(bytes, 'x')), qint64(bytes));
}

// ---- The manager ----------------------------------------------------------------------------

void TestWhisperModels::diskScan()
{
    const QString base = QStringLiteral("openai_whisper-base");
    {
        // Lives in its own block so that the manager below starts with a fresh scan of the files
        // written in between.
        WhisperModelManager manager(m_network, m_hub.baseURL(), m_clock);
        QStringList presets;
        for (const auto &preset : WhisperModelOption::presets())
            presets << preset.id;
        // Compares the keys as well as the values: a preset with nothing on disk must still have
        // an entry, and value() would hide a missing one by returning 0.
        QCOMPARE(QSet<QString>(manager.diskBytes().keyBegin(), manager.diskBytes().keyEnd()),
                 QSet<QString>(presets.begin(), presets.end()));
        for (const qint64 bytes : manager.diskBytes())
            QCOMPARE(bytes, qint64(0));
    }

    // Two of the three marker files: partial data, counted but not complete.
    write(folder(base) + QStringLiteral("/AudioEncoder.mlmodelc/coremldata.bin"), 100);
    // 100 + 23 gives the 123 bytes expected below; the third marker then adds 7 to make 130.
    write(folder(base) + QStringLiteral("/TextDecoder.mlmodelc/coremldata.bin"), 23);
    WhisperModelManager manager(m_network, m_hub.baseURL(), m_clock);
    QCOMPARE(manager.diskBytes().value(base), qint64(123));
    QCOMPARE(WhisperEngine::localModelFolder(base), std::nullopt);
    QVERIFY(manager.completedIDs().isEmpty());

    QSignalSpy changes(&manager, &WhisperModelManager::diskBytesChanged);
    QSignalSpy completions(&manager, &WhisperModelManager::completedIDsChanged);
    manager.refreshDisk();
    QCOMPARE(changes.count(), 0); // nothing changed on disk
    write(folder(base) + QStringLiteral("/MelSpectrogram.mlmodelc/coremldata.bin"), 7);
    manager.refreshDisk();
    QCOMPARE(changes.count(), 1);
    QCOMPARE(manager.diskBytes().value(base), qint64(130));
    QCOMPARE(WhisperEngine::localModelFolder(base), std::optional<QString>(folder(base)));
    QCOMPARE(manager.completedIDs(), QSet<QString>{base}); // the third marker completes it
    QCOMPARE(completions.count(), 1);
}

void TestWhisperModels::downloadWithProgress()
{
    const QString heldFile = kTiny + QStringLiteral("/TextDecoder.mlmodelc/coremldata.bin");
    // Holding the third file stops the download at a known point: the encoder and the spectrogram
    // are stored, 700 + 300 = 1000 bytes, and the configuration has not been asked for.
    m_held = {heldFile};
    WhisperModelManager manager(m_network, m_hub.baseURL(), m_clock);
    QSignalSpy activityChanges(&manager, &WhisperModelManager::activitiesChanged);

    QVERIFY(manager.download(kTiny));
    // download() returns before anything has been fetched. The activity is there at once, but its
    // fraction is unset because the total is not known until the listing has arrived.
    QCOMPARE(manager.activities().value(kTiny), (WhisperModelManager::Activity{std::nullopt, 0}));
    QCOMPARE(activityChanges.count(), 1);

    // The first two files are in; the third is on its way. The progress loop sleeps between its
    // measurements on the virtual clock; each step below is one measurement.
    QVERIFY(spinUntil([&] { return m_hub.heldCount() == 1 && m_clock.pendingTimers() == 1; }));
    // Takes one step of the progress loop and waits until the expected activity is there and the
    // loop sleeps again, so that the next step can begin from the same state.
    const auto measured = [&](std::optional<double> fraction, qint64 bytes) {
        m_clock.advance(std::chrono::milliseconds(500));
        const WhisperModelManager::Activity expected{fraction, bytes};
        return spinUntil([&] { return manager.activities().value(kTiny) == expected && m_clock.pendingTimers() == 1; });
    };
    // The total of 2000 covers the files of kTiny alone. Had the 5000 bytes of
    // openai_whisper-tiny.en been counted as well, the fraction would be far below 0.5.
    QVERIFY(measured(0.5, 1000)); // 1000 of 2000 bytes in the folder; the held file's temporary is empty

    // What is still being written counts (another transfer of this process, too).
    const QString other = QDir::tempPath() + QStringLiteral("/tovra-download_other.tmp");
    write(other, 500);
    // (1000 + 500) / 2000 = 0.75.
    QVERIFY(measured(0.75, 1500));
    // A temporary file that goes away (moved into place) does not make the share fall.
    QVERIFY(QFile::remove(other));
    // The byte count follows the disk back down to 1000, while the fraction keeps its highest
    // value so far instead of returning to 0.5.
    QVERIFY(measured(0.75, 1000));
    write(other, 5000);
    // 6000 / 2000 would be 3, so the fraction is capped at 0.99.
    QVERIFY(measured(0.99, 6000)); // and it stays below 1 until the end
    QVERIFY(QFile::remove(other));

    // Meanwhile a second download and a deletion of the same model change nothing.
    const qsizetype requests = m_hub.requests().size();
    activityChanges.clear();
    QVERIFY(manager.download(kTiny));
    // Reports success although nothing is deleted: while a download of the model runs, the call
    // leaves the folder, the revision and the activity untouched.
    QVERIFY(manager.deleteModel(kTiny));
    QVERIFY(QFileInfo::exists(folder(kTiny) + QStringLiteral("/AudioEncoder.mlmodelc/coremldata.bin")));
    QCOMPARE(activityChanges.count(), 0);
    QCOMPARE(manager.revision(), 0);
    QCOMPARE(m_hub.requests().size(), requests);

    // The held request gets the body given here. It has to match the listed 600 bytes, or the
    // download would fail as cut off. The configuration file then follows without being held.
    m_hub.releaseHeld({200, {}, QByteArray(600, 't')});
    QVERIFY(spinUntil([&] { return manager.activities().isEmpty(); }));
    QCOMPARE(manager.revision(), 1);
    QVERIFY(manager.errors().isEmpty());
    QCOMPARE(manager.diskBytes().value(kTiny), qint64(2000));
    QCOMPARE(WhisperEngine::localModelFolder(kTiny), std::optional<QString>(folder(kTiny)));
    QFile decoder(folder(kTiny) + QStringLiteral("/TextDecoder.mlmodelc/coremldata.bin"));
    QVERIFY(decoder.open(QIODevice::ReadOnly));
    QCOMPARE(decoder.readAll(), QByteArray(600, 't'));
    // The model's files must be selected by folder and not by bare prefix, since
    // "openai_whisper-tiny.en" also begins with "openai_whisper-tiny".
    QVERIFY(!QFileInfo::exists(root() + QStringLiteral("/openai_whisper-tiny.en")));
    QCOMPARE(leftoverTempFiles(), QStringList());
    QVERIFY(m_log.take().contains(QStringLiteral("OVDBG Whisper モデルDL完了: openai_whisper-tiny")));
    QCOMPARE(m_clock.pendingTimers(), 0); // the progress loop has ended
}

void TestWhisperModels::cancelEndsAsInterrupted()
{
    // Holds the very first file, so the cancellation hits a transfer in progress with its
    // temporary file already created.
    m_held = {kTiny + QStringLiteral("/AudioEncoder.mlmodelc/coremldata.bin")};
    WhisperModelManager manager(m_network, m_hub.baseURL(), m_clock);
    QSignalSpy activityChanges(&manager, &WhisperModelManager::activitiesChanged);
    manager.cancel(kTiny); // nothing runs: nothing happens
    QCOMPARE(activityChanges.count(), 0);

    QVERIFY(manager.download(kTiny));
    QVERIFY(spinUntil([&] { return m_hub.heldCount() == 1; }));
    QCOMPARE(leftoverTempFiles().size(), 1);
    manager.cancel(QStringLiteral("openai_whisper-base")); // another model: left alone
    QVERIFY(manager.activities().contains(kTiny));

    manager.cancel(kTiny);
    // Cancelling takes effect through the event loop, hence the wait. The attempt counts as
    // finished, so the revision rises, but an interruption is not recorded as an error.
    QVERIFY(spinUntil([&] { return manager.activities().isEmpty(); }));
    QVERIFY(manager.errors().isEmpty());
    QCOMPARE(manager.revision(), 1);
    QCOMPARE(leftoverTempFiles(), QStringList());
    const QStringList log = m_log.take();
    QVERIFY(log.contains(QStringLiteral("OVDBG Whisper モデルDL中断: openai_whisper-tiny")));
    // The hub notices the dropped connection only once events are processed. Waiting for it also
    // keeps a stale held request from satisfying heldCount() == 1 in the next test.
    QVERIFY(spinUntil([&] { return m_hub.heldCount() == 0; })); // the request was given up
}

// The kind chooses the fault that failedDownloads() sets up in the hub; "none" needs no setup
// because no listed file belongs to openai_whisper-small. The message is a prefix, as the server
// error goes on with details after its colon.
void TestWhisperModels::failedDownloads_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("modelID");
    QTest::addColumn<QString>("message"); // after "<model>: "

    QTest::newRow("server error") << QStringLiteral("status") << kTiny
                                  << QStringLiteral("ファイル ") + kTiny
            + QStringLiteral("/TextDecoder.mlmodelc/coremldata.bin をダウンロードできませんでした: ");
    QTest::newRow("cut-off file") << QStringLiteral("short") << kTiny
                                  << QStringLiteral("ファイル ") + kTiny
            + QStringLiteral("/TextDecoder.mlmodelc/coremldata.bin が途中で途切れました");
    QTest::newRow("model not in the repository")
        << QStringLiteral("none") << QStringLiteral("openai_whisper-small")
        << QStringLiteral("モデル openai_whisper-small はリポジトリ argmaxinc/whisperkit-coreml にありません");
    QTest::newRow("file name that leaves the folder")
        << QStringLiteral("escape") << kTiny
        << QStringLiteral("リポジトリのファイル名 ") + kTiny + QStringLiteral("/../../escaped.bin は使えません");
}

void TestWhisperModels::failedDownloads()
{
    QFETCH(QString, kind);
    QFETCH(QString, modelID);
    QFETCH(QString, message);

    const QString decoder = kTiny + QStringLiteral("/TextDecoder.mlmodelc/coremldata.bin");
    if (kind == u"status")
        m_status.insert(decoder, 500);
    // Index 2 is the decoder in standardFiles(). One byte more than its 600 is promised, so the
    // complete body looks cut off.
    if (kind == u"short")
        m_files[2].listedSize = 601;
    // The two ".." steps lead out of the model's folder and then out of root(), to the escaped.bin
    // whose absence is checked below.
    if (kind == u"escape")
        m_files.append({kTiny + QStringLiteral("/../../escaped.bin"), QByteArray(3, 'x')});

    WhisperModelManager manager(m_network, m_hub.baseURL(), m_clock);
    QVERIFY(manager.download(modelID));
    QVERIFY(spinUntil([&] { return manager.activities().isEmpty(); }));
    // A failed attempt raises the revision once, just as a finished or cancelled one does.
    QCOMPARE(manager.revision(), 1);
    const QString error = manager.errors().value(modelID);
    QVERIFY2(error.startsWith(modelID + QStringLiteral(": ") + message), qPrintable(error));
    const QStringList log = m_log.take();
    // The log line has a space between model and message where the error text has a colon, so the
    // two need separate checks.
    QVERIFY(std::any_of(log.begin(), log.end(), [&](const QString &line) {
        return line.startsWith(QStringLiteral("OVDBG Whisper モデルDL失敗: ") + modelID + u' ' + message);
    }));
    QCOMPARE(WhisperEngine::localModelFolder(modelID), std::nullopt);
    QCOMPARE(leftoverTempFiles(), QStringList());
    QVERIFY(!QFileInfo::exists(m_home.filePath(QStringLiteral("Documents/huggingface/models/argmaxinc/escaped.bin"))));
    // For "escape" the listing also holds the ordinary files of kTiny, ahead of the bad name. That
    // none of them was requested shows that the names are checked before the first fetch.
    if (kind == u"escape" || kind == u"none")
        QCOMPARE(fileRequests(), QStringList()); // refused before anything was fetched
}

void TestWhisperModels::aFailedDownloadResumes()
{
    const QString decoder = kTiny + QStringLiteral("/TextDecoder.mlmodelc/coremldata.bin");
    m_status.insert(decoder, 500);
    WhisperModelManager manager(m_network, m_hub.baseURL(), m_clock);
    QVERIFY(manager.download(kTiny));
    QVERIFY(spinUntil([&] { return manager.activities().isEmpty(); }));
    QVERIFY(manager.errors().contains(kTiny));
    // 700 + 300: the download stops at the failing decoder, so the 400 bytes of the configuration
    // behind it are not there.
    QCOMPARE(manager.diskBytes().value(kTiny), qint64(1000)); // what came is kept, and counted

    // The next attempt clears the error at once and fetches only what is missing.
    m_status.clear();
    // Holding the decoder keeps the second attempt running until releaseHeld(), so it can be
    // completed with a chosen body.
    m_held = {decoder};
    m_hub.clearRequests();
    QVERIFY(manager.download(kTiny));
    QVERIFY(!manager.errors().contains(kTiny));
    QVERIFY(spinUntil([&] { return m_hub.heldCount() == 1; }));
    m_hub.releaseHeld({200, {}, QByteArray(600, 't')});
    QVERIFY(spinUntil([&] { return manager.activities().isEmpty(); }));
    QVERIFY(manager.errors().isEmpty());
    // The encoder and the spectrogram are absent from the requests because their files from the
    // first attempt are reused.
    QCOMPARE(fileRequests(), (QStringList{decoder, kTiny + QStringLiteral("/config.json")}));
    QCOMPARE(manager.revision(), 2);
    QCOMPARE(WhisperEngine::localModelFolder(kTiny), std::optional<QString>(folder(kTiny)));
}

void TestWhisperModels::deletion()
{
    write(folder(kTiny) + QStringLiteral("/AudioEncoder.mlmodelc/coremldata.bin"), 100);
    // Lies two folders deep to show that the size is summed recursively, 100 + 100 = 200, and that
    // deletion removes the whole tree.
    write(folder(kTiny) + QStringLiteral("/Nested/deeper/file.bin"), 100);
    write(folder(QStringLiteral("openai_whisper-base")) + QStringLiteral("/config.json"), 10);
    WhisperModelManager manager(m_network, m_hub.baseURL(), m_clock);
    QCOMPARE(manager.diskBytes().value(kTiny), qint64(200));

    QVERIFY(manager.deleteModel(kTiny));
    QVERIFY(!QFileInfo::exists(folder(kTiny)));
    // Deleting one model must leave its neighbours under the same root in place.
    QVERIFY(QFileInfo::exists(folder(QStringLiteral("openai_whisper-base")) + QStringLiteral("/config.json")));
    QCOMPARE(manager.diskBytes().value(kTiny), qint64(0));
    QCOMPARE(manager.revision(), 1);
    QVERIFY(m_log.take().contains(QStringLiteral("OVDBG Whisper モデル削除: openai_whisper-tiny")));
}

void TestWhisperModels::refusedModelNames_data()
{
    QTest::addColumn<QString>("modelID");
    QTest::newRow("empty") << QString();
    QTest::newRow("dot") << QStringLiteral(".");
    QTest::newRow("dot dot") << QStringLiteral("..");
    QTest::newRow("the parent's sibling") << QStringLiteral("../whisperkit-coreml");
    QTest::newRow("two components") << QStringLiteral("openai/whisper");
    QTest::newRow("absolute") << QStringLiteral("/tmp");
    QTest::newRow("space") << QStringLiteral("openai whisper");
    // A pattern ending in "$" would let this name through, because "$" also matches just before a
    // final line break.
    QTest::newRow("line break at the end") << QStringLiteral("openai_whisper-tiny\n");
    QTest::newRow("backslash") << QStringLiteral("openai\\whisper");
    // These are letters in the Unicode sense, so a check based on QChar::isLetter() would accept
    // them; the rule allows ASCII only.
    QTest::newRow("not ASCII") << QStringLiteral("モデル");
}

void TestWhisperModels::refusedModelNames()
{
    QFETCH(QString, modelID);
    // A valid name must pass, or a check that refused everything would satisfy the rest of this
    // test.
    QVERIFY(WhisperModelManager::checkModelID(QStringLiteral("openai_whisper-large-v3-v20240930_turbo_632MB")));

    const Result<void> checked = WhisperModelManager::checkModelID(modelID);
    QVERIFY(!checked);
    QCOMPARE(checked.error().message,
             QStringLiteral("Whisper モデル名「%1」は使えません。英数字と「.」「_」「-」だけの名前にしてください。")
                 .arg(modelID));
    // The lookups of the manager and of the engine must refuse the name themselves, without
    // relying on the caller to have run checkModelID() first.
    QCOMPARE(WhisperModelManager::modelDirectory(modelID), std::nullopt);
    QCOMPARE(WhisperEngine::localModelFolder(modelID), std::nullopt);

    // Folders that a refused name could reach.
    write(root() + QStringLiteral("/keep.bin"), 10);
    write(m_home.filePath(QStringLiteral("Documents/huggingface/models/argmaxinc/keep.bin")), 10);
    WhisperModelManager manager(m_network, m_hub.baseURL(), m_clock);
    const Result<void> removed = manager.deleteModel(modelID);
    QVERIFY(!removed);
    QCOMPARE(removed.error().message, checked.error().message);
    QVERIFY(QFile::exists(root() + QStringLiteral("/keep.bin")));
    QVERIFY(QFile::exists(m_home.filePath(QStringLiteral("Documents/huggingface/models/argmaxinc/keep.bin"))));
    QCOMPARE(manager.revision(), 0);

    const Result<void> downloaded = manager.download(modelID);
    QVERIFY(!downloaded);
    // The refusal is returned and also kept in errors() under the refused name, with the same text
    // as checkModelID() gives.
    QCOMPARE(manager.errors().value(modelID), checked.error().message);
    QVERIFY(manager.activities().isEmpty());
    // Not even the listing was requested, so the name is refused before the network is touched.
    QCOMPARE(m_hub.requests().size(), 0);
}

QTEST_GUILESS_MAIN(TestWhisperModels)
#include "tst_whispermodels.moc"
