// Local language models: the manager's folders, disk scan, loads from a local model hub through a
// fake runtime (progress, joined loads, failures, cancellation), deletion and refused
// identifiers; the local provider with its reasoning-block filter; the runtime this build ships.

#include "core/settings/settingsstore.h"
#include "core/text/catalogue.h"
#include "fakelocalruntime.h"
#include "fakeondevicemodel.h"
#include "llm/devicebackends.h"
#include "llm/localmodelmanager.h"
#include "llm/localmodelprovider.h"
#include "llm/ondeviceprovider.h"
#include "llm/thinkstripper.h"
#include "localhttpserver.h"
#include "platform/unavailablelocalmodelruntime.h"
#include "providertesting.h"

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
using tovra::test::Collected;
using tovra::test::FakeLocalRuntime;
using tovra::test::LocalHTTPServer;
using tovra::test::spinUntil;
using tovra::test::startCollecting;
using tovra::test::startTask;

using Activity = LocalModelManager::Activity;
using ContainerProbe = std::shared_ptr<test::Probe<std::shared_ptr<LocalModelContainer>>>;

namespace {

// The fake hub serves the same file list under any repository name, so this identifier decides the
// folder and the records, not the content.
const QString kTiny = QStringLiteral("mlx-community/Tiny-4bit");

// One file of the repository served by answer(): its path appears in the listing and is matched
// against requests, and the length of its content is the size that the listing states.
struct HubFile
{
    QString path;
    QByteArray content;
};

QString containerModel(const std::shared_ptr<LocalModelContainer> &container)
{
    // A null container and one of another class both give a null pointer from the cast, and the
    // function then returns a null text.
    const auto *fake = dynamic_cast<const FakeLocalRuntime::Container *>(container.get());
    return fake ? fake->modelID : QString();
}

} // namespace

// Drives the manager and the provider against a fake hub on this machine, a fake runtime and a
// clock moved by hand. The hub, the home folder and the clock serve the whole run; settings,
// runtime, file list and statuses are renewed in init() for each test and each data row. Managers
// hold references to these members, so a test keeps its managers local and they are gone before
// init() replaces the settings.
class TestLocalModels : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    // the manager
    void folderNames_data();
    void folderNames();
    void modelIdentifiers_data();
    void modelIdentifiers();
    void measuredActivity_data();
    void measuredActivity();
    void diskScanAndStates();
    void loadWithProgress();
    void failedLoads_data();
    void failedLoads();
    void cancelledLoadKeepsFiles();
    void refusedIdentifiersTouchNothing();
    void deletion();
    void downloadOfADownloadedModelLoadsIt();
    void shippedRuntimeFailsAtOnce();

    // the provider
    void instructions_data();
    void instructions();
    void trimLeadingWS_data();
    void trimLeadingWS();
    void thinkStripper_data();
    void thinkStripper();
    void providerStreamsWithoutReasoning();
    void providerFailures();
    void stoppedStreamLeavesTheLoadRunning();
    void deviceBackends();

private:
    LocalHTTPServer::Response answer(const LocalHTTPServer::Request &request);
    std::unique_ptr<LocalModelManager> makeManager();
    ContainerProbe ensure(LocalModelManager &manager, const QString &id);
    QString folder(const QString &id) const { return LocalModelManager::modelDirectory(id); }
    QStringList fileRequests() const;
    static void write(const QString &path, qsizetype bytes);
    // Streams through the provider and waits for the end.
    std::shared_ptr<Collected> streamed(const LocalModelProvider &provider, const QString &system, const QString &user);

    QTemporaryDir m_home;
    LocalHTTPServer m_hub;
    QNetworkAccessManager m_network;
    // Time for the managers' progress measurements; loadWithProgress advances it step by step, so
    // no test depends on real delays.
    VirtualClock m_clock;
    std::unique_ptr<SettingsStore> m_defaults;
    std::shared_ptr<FakeLocalRuntime> m_runtime;
    QList<HubFile> m_files;
    QStringList m_held; // files whose request is held
    // Status of the listing answer. The file requests are not affected by it, so a test can fail
    // the listing alone.
    int m_listingStatus = 200;
    test::SystemLogCapture m_log;
};

void TestLocalModels::initTestCase()
{
    QVERIFY(m_home.isValid());
    QVERIFY(test::usePrivateHome(m_home.path()));
    // More than a check of the path: init() deletes this folder with all its content, so it must
    // lie in the temporary home before any test runs. Qt Test runs no test function when
    // initTestCase fails.
    QCOMPARE(LocalModelManager::cacheDirectory(), m_home.filePath(QStringLiteral("data/huggingface")));
    QVERIFY(m_hub.listen());
    m_hub.setHandler([this](const LocalHTTPServer::Request &request) { return answer(request); });
}

void TestLocalModels::init()
{
    QDir(LocalModelManager::cacheDirectory()).removeRecursively();
    // Files in the temporary folder can count as transfers in progress, as loadWithProgress shows,
    // so leftovers of an earlier test could distort the measured bytes.
    const QDir tmp(QDir::tempPath());
    for (const QString &name : tmp.entryList(QDir::Files))
        QFile::remove(tmp.filePath(name));
    // The sizes are chosen to add up: 200 + 300 + 499 = 999 bytes are downloaded, and with the one
    // byte of README.md the listing totals 1000. A complete folder therefore measures 99.9 %, and
    // the two small files alone measure 50 %.
    m_files = {
        {QStringLiteral("config.json"), QByteArray(200, 'c')},
        {QStringLiteral("tokenizer.json"), QByteArray(300, 't')},
        {QStringLiteral("README.md"), QByteArray(1, 'r')}, // listed, but no pattern asks for it
        {QStringLiteral("model.safetensors"), QByteArray(499, 'w')},
    };
    m_held.clear();
    m_listingStatus = 200;
    m_hub.clearRequests();
    m_defaults = SettingsStore::inMemory();
    // A new fake also resets its counters, its prepared failures and its hold flags, so the counts
    // in a test start at zero.
    m_runtime = std::make_shared<FakeLocalRuntime>();
    // Throws away what earlier tests logged.
    m_log.take();
}

void TestLocalModels::cleanup()
{
    // shippedRuntimeFailsAtOnce switches to English, while other tests compare Japanese messages.
    Catalogue::setEnglish(false);
    // A test that stopped early may leave requests waiting at the hub; they are answered here so
    // that they do not count as held in the next test.
    m_hub.releaseHeld({404, {}, {}});
}

LocalHTTPServer::Response TestLocalModels::answer(const LocalHTTPServer::Request &request)
{
    LocalHTTPServer::Response response;
    response.status = 404;
    const QString path = request.url().path();
    const QStringList parts = path.split(u'/');
    // "/api/models/org/name" splits into five parts, the first of them empty because of the
    // leading slash.
    if (path.startsWith(u"/api/models/") && parts.size() == 5) {
        QJsonArray siblings;
        for (const HubFile &file : std::as_const(m_files))
            siblings.append(
                QJsonObject{{QStringLiteral("rfilename"), file.path}, {QStringLiteral("size"), file.content.size()}});
        // The list is sent along even with a failing status, so failedLoads checks that the status
        // is what counts.
        response.status = m_listingStatus;
        response.body =
            QJsonDocument(QJsonObject{{QStringLiteral("siblings"), siblings}}).toJson(QJsonDocument::Compact);
    } else if (parts.size() >= 6 && parts[3] == u"resolve" && parts[4] == u"main") {
        // For "/org/name/resolve/main/config.json" the parts from index 5 on are the file. Joining
        // them again keeps a path that has subfolders.
        const QString file = parts.mid(5).join(u'/');
        for (const HubFile &entry : std::as_const(m_files)) {
            if (entry.path == file) {
                response.status = 200;
                response.body = entry.content;
            }
        }
        // A held request is left unanswered until releaseHeld() or until the client gives up,
        // which stops a download at a chosen file.
        response.hold = m_held.contains(file);
    }
    return response;
}

// Each call makes a new manager over the same settings, runtime and hub. Calling it twice in one
// test stands for a new start of the program.
std::unique_ptr<LocalModelManager> TestLocalModels::makeManager()
{
    return std::make_unique<LocalModelManager>(*m_defaults, m_runtime, m_network, m_hub.baseURL(), m_clock);
}

ContainerProbe TestLocalModels::ensure(LocalModelManager &manager, const QString &id)
{
    return startTask(manager.ensureContainer(id));
}

// The files asked for, in the order of the requests. Listing requests have no "/resolve/" in their
// path and are left out, so an empty result can still mean that the listing was fetched.
QStringList TestLocalModels::fileRequests() const
{
    QStringList files;
    for (const auto &request : m_hub.requests()) {
        const QString path = request.url().path();
        // Section 5 runs to the end of the path: in "/org/name/resolve/main/config.json" section 0
        // is the empty text before the first slash and section 4 is "main".
        if (path.contains(u"/resolve/"))
            files << path.section(u'/', 5);
    }
    return files;
}

void TestLocalModels::write(const QString &path, qsizetype bytes)
{
    // The parent folders are created first, so tests can write straight into a model folder that
    // does not exist yet.
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(QByteArray(bytes, 'x')), qint64(bytes));
}

std::shared_ptr<Collected> TestLocalModels::streamed(const LocalModelProvider &provider, const QString &system,
                                                     const QString &user)
{
    auto collected = std::make_shared<Collected>();
    auto reading = startCollecting(provider.stream(system, user), collected);
    // A stream that does not end in time produces just a warning here; the caller still gets
    // whatever was collected and has to judge it.
    if (!spinUntil([&] { return reading->done; }))
        qWarning("the stream did not end");
    return collected;
}

// ---- The manager ----------------------------------------------------------------------------

void TestLocalModels::folderNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("identifier"); // null: not a model folder

    QTest::newRow("a model") << QStringLiteral("models--mlx-community--Qwen3.5-4B-MLX-4bit")
                             << QStringLiteral("mlx-community/Qwen3.5-4B-MLX-4bit");
    // "models--a--b--c" is read as namespace "a" and name "b--c". A name may contain the
    // separator, a namespace may not; modelIdentifiers refuses "a--b/c" for that reason.
    QTest::newRow("only the first -- separates") << QStringLiteral("models--a--b--c") << QStringLiteral("a/b--c");
    QTest::newRow("no second --") << QStringLiteral("models--solo") << QString();
    QTest::newRow("another folder") << QStringLiteral("datasets--a--b") << QString();
    QTest::newRow("a file of the cache") << QStringLiteral("README") << QString();
}

void TestLocalModels::folderNames()
{
    QFETCH(QString, name);
    QFETCH(QString, identifier);
    const std::optional<QString> found = LocalModelManager::identifierOfFolder(name);
    QCOMPARE(found.value_or(QString()), identifier);
    // Compares null, not empty: a row with QString() expects that no identifier is found at all.
    QCOMPARE(found.has_value(), !identifier.isNull());
    // The way back, from identifier to folder, is compared as well, except for an identifier that
    // itself contains the separator.
    if (found && !identifier.contains(u"--"))
        QCOMPARE(LocalModelManager::modelDirectory(identifier), LocalModelManager::cacheDirectory() + u'/' + name);
}

// An identifier becomes both a folder name in the cache and a part of the hub's addresses. The
// refused rows are the ones that would leave the folder, change the address or be ambiguous there.
void TestLocalModels::modelIdentifiers_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<bool>("accepted");

    QTest::newRow("a hub repository") << QStringLiteral("mlx-community/Qwen3.5-4B-MLX-4bit") << true;
    QTest::newRow("dots and underscores") << QStringLiteral("some_org/model.v2_q4") << true;
    QTest::newRow("no namespace") << QStringLiteral("Qwen3.5-4B") << false;
    QTest::newRow("empty") << QString() << false;
    QTest::newRow("empty name") << QStringLiteral("org/") << false;
    QTest::newRow("three parts") << QStringLiteral("a/b/c") << false;
    QTest::newRow("parent folder") << QStringLiteral("../etc") << false;
    QTest::newRow("parent as name") << QStringLiteral("org/..") << false;
    QTest::newRow("current folder") << QStringLiteral("./model") << false;
    // Its folder would be "models--a--b--c", which the disk scan reads as "a/b--c", so two
    // identifiers would share one folder.
    QTest::newRow("the folder separator of the cache") << QStringLiteral("a--b/c") << false;
    QTest::newRow("a space") << QStringLiteral("org/my model") << false;
    QTest::newRow("a query") << QStringLiteral("org/model?x=1") << false;
    QTest::newRow("a backslash") << QStringLiteral("org/a\\b") << false;
    QTest::newRow("not ASCII") << QStringLiteral("org/モデル") << false;
}

void TestLocalModels::modelIdentifiers()
{
    QFETCH(QString, id);
    QFETCH(bool, accepted);
    const Result<void> checked = LocalModelManager::checkModelID(id);
    QCOMPARE(checked.ok(), accepted);
    // The message must name the refused identifier, since it is also what the manager shows and
    // logs for a failed load.
    if (!accepted)
        QVERIFY(checked.error().message.contains(id));
}

void TestLocalModels::measuredActivity_data()
{
    QTest::addColumn<double>("previousFraction"); // -1: none
    QTest::addColumn<qint64>("expected"); // -1: unknown
    QTest::addColumn<qint64>("folderBytes");
    QTest::addColumn<qint64>("liveBytes");
    QTest::addColumn<double>("fraction"); // -1: none
    QTest::addColumn<bool>("loading");

    // (400 + 100) / 1000 = 0.5: finished files in the folder and transfers still being written are
    // added together.
    QTest::newRow("folder and live files count") << -1.0 << qint64(1000) << qint64(400) << qint64(100) << 0.5 << false;
    // 300 / 1000 would be 0.3, but the previous 0.5 is kept, so a progress bar does not run
    // backwards.
    QTest::newRow("and the share does not fall") << 0.5 << qint64(1000) << qint64(300) << qint64(0) << 0.5 << false;
    // 999 / 1000 = 0.999 is cut to 0.99, which leaves the last step to the load itself. The folder
    // has reached 99.9 % of the listed size, and that turns `loading` on.
    QTest::newRow("99.9 % in the folder: loading, and at most 0.99")
        << 0.5 << qint64(1000) << qint64(999) << qint64(0) << 0.99 << true;
    // 900 + 500 exceeds the listed 1000, so the share is capped at 0.99. `loading` looks at the
    // folder alone, and 90 % is not enough for it.
    QTest::newRow("live files do not make it loading")
        << 0.5 << qint64(1000) << qint64(900) << qint64(500) << 0.99 << false;
    QTest::newRow("unknown size: no share") << -1.0 << qint64(-1) << qint64(5000) << qint64(10) << -1.0 << false;
    // There is nothing to divide by, so the share is left as it was, while the byte count is still
    // updated.
    QTest::newRow("a listed size of 0: unchanged") << 0.25 << qint64(0) << qint64(10) << qint64(0) << 0.25 << false;
}

void TestLocalModels::measuredActivity()
{
    QFETCH(double, previousFraction);
    QFETCH(qint64, expected);
    QFETCH(qint64, folderBytes);
    QFETCH(qint64, liveBytes);
    QFETCH(double, fraction);
    QFETCH(bool, loading);

    const auto optionalFraction = [](double value) { return value < 0 ? std::nullopt : std::optional<double>(value); };
    const std::optional<qint64> size = expected < 0 ? std::nullopt : std::optional<qint64>(expected);
    // The 7 bytes are a value that must not survive: the result has to carry folderBytes +
    // liveBytes and not something built on the previous count.
    const Activity previous{optionalFraction(previousFraction), 7, size, false};
    const Activity next = LocalModelManager::measuredActivity(previous, folderBytes, liveBytes);
    QCOMPARE(next, (Activity{optionalFraction(fraction), folderBytes + liveBytes, size, loading}));
}

void TestLocalModels::diskScanAndStates()
{
    const QString cache = LocalModelManager::cacheDirectory();
    const QString qwen = QStringLiteral("mlx-community/Qwen3.5-4B-MLX-4bit");
    // 2.5 GB of weights, as sparse files.
    for (const auto &[name, size] :
         {std::pair{"model-1.safetensors", 2000000000LL}, {"model-2.safetensors", 499999000LL}}) {
        QVERIFY(QDir().mkpath(folder(qwen) + QStringLiteral("/snapshots")));
        QFile weights(folder(qwen) + QStringLiteral("/snapshots/") + QLatin1String(name));
        QVERIFY(weights.open(QIODevice::WriteOnly));
        // resize() sets the length without writing data. The expected total shows that the scan
        // adds up file lengths, not occupied disk blocks.
        QVERIFY(weights.resize(size));
    }
    // Completes the sum: 2000000000 + 499999000 + 1000 = 2500000000 bytes.
    write(folder(qwen) + QStringLiteral("/config.json"), 1000);
    // This file and the folder "models--solo" are no model folders and must not appear in the
    // scan's result.
    write(cache + QStringLiteral("/README"), 10);
    write(cache + QStringLiteral("/models--solo/file"), 10);
    QVERIFY(QDir().mkpath(folder(QStringLiteral("org/empty"))));
    write(folder(QStringLiteral("org/partial")) + QStringLiteral("/config.json"), 5);
    // Three records for three cases: files present, an empty folder, and no folder at all.
    // "org/partial" is the opposite case, with files but no record.
    m_defaults->setStringList(QString::fromLatin1(LocalModelManager::downloadedModelsKey),
                              {qwen, QStringLiteral("org/empty"), QStringLiteral("org/gone")});

    // The folders and the record have to be in place before this line, because the manager reads
    // both while it is constructed; no refresh is called before the checks.
    const auto manager = makeManager();
    // 1073741824 is 1024 * 1024 * 1024 bytes, one GiB. The manager sets it on the runtime at
    // construction, before any load.
    QCOMPARE(m_runtime->cacheLimit, std::optional<qint64>(1073741824));
    const QMap<QString, qint64> expected{
        {qwen, 2500000000LL}, {QStringLiteral("org/empty"), 0}, {QStringLiteral("org/partial"), 5}};
    QCOMPARE(manager->diskBytes(), expected);
    QCOMPARE(manager->completedIDs().size(), 3);

    // Downloaded needs both a record and bytes on disk. Partial means bytes without a record. A
    // record alone gives neither.
    const QList<std::tuple<QString, bool, bool>> states{
        {qwen, true, false},
        {QStringLiteral("org/empty"), false, false}, // completed once, but nothing on disk
        {QStringLiteral("org/gone"), false, false},
        {QStringLiteral("org/partial"), false, true},
        {QStringLiteral("org/unknown"), false, false},
    };
    for (const auto &[id, downloaded, partial] : states) {
        QVERIFY2(manager->isDownloaded(id) == downloaded, qPrintable(id));
        QVERIFY2(manager->hasPartialData(id) == partial, qPrintable(id));
    }

    QSignalSpy changes(manager.get(), &LocalModelManager::diskBytesChanged);
    manager->refreshDisk();
    QCOMPARE(changes.count(), 0); // the same map again does not notify
    QDir(folder(qwen)).removeRecursively();
    manager->refreshDisk();
    QCOMPARE(changes.count(), 1);
    QVERIFY(!manager->isDownloaded(qwen));
    QVERIFY(manager->completedIDs().contains(qwen)); // the record stays

    // A record that is not a list of texts counts as empty; so does a cache that is not there.
    QDir(cache).removeRecursively();
    // Writes a plain text where a list is expected, to see that the manager starts with no records
    // instead of failing.
    m_defaults->setString(QString::fromLatin1(LocalModelManager::downloadedModelsKey), qwen);
    const auto fresh = makeManager();
    QVERIFY(fresh->completedIDs().isEmpty());
    QVERIFY(fresh->diskBytes().isEmpty());
}

void TestLocalModels::loadWithProgress()
{
    // Holding the weights freezes the download at 200 + 300 = 500 bytes, so that the measurements
    // below have exact values.
    m_held = {QStringLiteral("model.safetensors")};
    // The fake runtime then stays inside its load until released() is emitted, which keeps the
    // loading phase open for inspection.
    m_runtime->holdLoad = true;
    const auto manager = makeManager();
    QSignalSpy activityChanges(manager.get(), &LocalModelManager::activitiesChanged);

    auto first = ensure(*manager, kTiny);
    m_clock.settle();
    // The entry exists from the start, before anything is known: no share, no bytes, no listed
    // size.
    QCOMPARE(manager->activities().value(kTiny), (Activity{std::nullopt, 0, std::nullopt, false}));
    QVERIFY(manager->isLoadRunning(kTiny));

    // Two files are in, the weights are on their way; each step below is one measurement.
    QVERIFY(spinUntil([&] { return m_hub.heldCount() == 1 && m_clock.pendingTimers() == 1; }));
    const auto measured = [&](const Activity &expected) {
        // One interval of the progress loop. Advancing makes sense only when the loop has its
        // timer set, so the condition below waits for the next timer as well as for the expected
        // value.
        m_clock.advance(std::chrono::milliseconds(500));
        return spinUntil([&] {
            const auto current = manager->activities().constFind(kTiny);
            return current != manager->activities().constEnd() && *current == expected && m_clock.pendingTimers() == 1;
        });
    };
    QVERIFY(measured({0.5, 500, 1000, false}));
    const QString other = QDir::tempPath() + QStringLiteral("/tovra-download_other.tmp");
    write(other, 100); // a transfer still being written counts
    // 500 + 100 bytes of 1000. The file lies in the temporary folder, not in the model's folder,
    // and still counts.
    QVERIFY(measured({0.6, 600, 1000, false}));
    QVERIFY(QFile::remove(other));
    QVERIFY(measured({0.6, 500, 1000, false})); // and the share does not fall when it goes

    // A second caller joins the load; deleting the model meanwhile is refused.
    auto second = ensure(*manager, kTiny);
    // Refused because a load is running: the files would otherwise vanish under it. The config
    // file must still be there afterwards.
    const Result<void> deleted = manager->deleteModel(kTiny);
    QVERIFY(!deleted.ok());
    QVERIFY(QFileInfo::exists(folder(kTiny) + QStringLiteral("/config.json")));

    // The weights arrive; the runtime is loading them.
    m_hub.releaseHeld({200, {}, QByteArray(499, 'w')});
    QVERIFY(spinUntil([&] { return m_runtime->downloadedFolders.size() == 1; }));
    // All 999 wanted bytes are in the folder: 0.999 is shown as 0.99, and `loading` becomes true
    // while the runtime is held.
    QVERIFY(measured({0.99, 999, 1000, true}));
    QCOMPARE(m_runtime->downloadedFolders, QStringList{folder(kTiny)});
    // README.md is listed but not asked for, and each of the other files is fetched once although
    // two callers wait for the model.
    QCOMPARE(fileRequests(),
             (QStringList{QStringLiteral("config.json"), QStringLiteral("tokenizer.json"),
                          QStringLiteral("model.safetensors")}));

    Q_EMIT m_runtime->released();
    QVERIFY(spinUntil([&] { return first->done && second->done; }));
    QVERIFY(!first->error);
    QVERIFY(!second->error);
    QCOMPARE(containerModel(*first->value), kTiny);
    // Compares the pointers: both callers share one container, not two equal ones.
    QCOMPARE(*first->value, *second->value);
    QCOMPARE(m_runtime->loads, QStringList{kTiny}); // one load for both callers
    QCOMPARE(manager->container(), *first->value);
    QCOMPARE(manager->loadedModelID(), std::optional<QString>(kTiny));
    QVERIFY(manager->activities().isEmpty());
    QVERIFY(!manager->isLoadRunning(kTiny));
    QVERIFY(manager->errors().isEmpty());
    QCOMPARE(manager->diskBytes().value(kTiny), qint64(999));
    QVERIFY(manager->isDownloaded(kTiny));
    QCOMPARE(m_defaults->stringList(QString::fromLatin1(LocalModelManager::downloadedModelsKey)), QStringList{kTiny});
    QVERIFY(!QFileInfo::exists(folder(kTiny) + QStringLiteral("/README.md")));
    QCOMPARE(m_clock.pendingTimers(), 0); // the progress loop has ended

    // Asked again: at once, the same container, nothing touched.
    activityChanges.clear();
    QSignalSpy errorChanges(manager.get(), &LocalModelManager::errorsChanged);
    // Remembered so that the check at the end proves that a loaded model is returned without even
    // a listing request.
    const qsizetype requests = m_hub.requests().size();
    auto again = ensure(*manager, kTiny);
    m_clock.settle();
    QVERIFY(again->done);
    QCOMPARE(*again->value, *first->value);
    QCOMPARE(activityChanges.count(), 0);
    QCOMPARE(errorChanges.count(), 0);
    QCOMPARE(m_hub.requests().size(), requests);
}

void TestLocalModels::failedLoads_data()
{
    QTest::addColumn<int>("listingStatus");
    QTest::addColumn<bool>("runtimeFails");
    // Compared as a beginning, so a row need not spell out what may follow it in the full text.
    QTest::addColumn<QString>("message"); // what the error entry begins with
    // A refused listing stops before any file arrives. A runtime that cannot load the model fails
    // after the download, and the files are kept for a later attempt.
    QTest::addColumn<bool>("partial"); // files stayed behind

    QTest::newRow("the hub refuses the listing")
        << 500 << false << QStringLiteral("モデル mlx-community/Tiny-4bit のファイル一覧を取得できませんでした")
        << false;
    QTest::newRow("the runtime cannot load the model")
        << 200 << true << QStringLiteral("このモデルにはチャットテンプレートがありません") << true;
}

void TestLocalModels::failedLoads()
{
    QFETCH(int, listingStatus);
    QFETCH(bool, runtimeFails);
    QFETCH(QString, message);
    QFETCH(bool, partial);

    m_listingStatus = listingStatus;
    if (runtimeFails)
        m_runtime->loadFailure =
            LocalModelRuntimeError(QStringLiteral("このモデルにはチャットテンプレートがありません"));
    const auto manager = makeManager();

    auto first = ensure(*manager, kTiny);
    auto second = ensure(*manager, kTiny);
    QVERIFY(spinUntil([&] { return first->done && second->done; }));
    QVERIFY(first->error && second->error);
    // Two exception pointers are equal when they refer to the same exception object, so this shows
    // one shared failure and not two alike.
    QCOMPARE(first->error, second->error); // the same error for both callers
    // The runtime is entered once even in the row where the listing fails.
    QCOMPARE(m_runtime->loads.size(), 1);
    QVERIFY(manager->errors().value(kTiny).startsWith(message));
    QVERIFY(manager->activities().isEmpty());
    QVERIFY(!manager->isLoadRunning(kTiny));
    QVERIFY(!manager->container());
    QVERIFY(!manager->completedIDs().contains(kTiny));
    QCOMPARE(manager->hasPartialData(kTiny), partial);
    QVERIFY(m_log.take().contains(QStringLiteral("OVDBG ローカルモデル取得失敗 ") + kTiny + QStringLiteral(": ")
                                  + manager->errors().value(kTiny)));

    // A new load clears the error; this one succeeds.
    m_listingStatus = 200;
    m_runtime->loadFailure.reset();
    QSignalSpy errorChanges(manager.get(), &LocalModelManager::errorsChanged);
    auto retry = ensure(*manager, kTiny);
    // The check comes before the load is finished: the old error must go when the new attempt
    // starts, not when it succeeds.
    m_clock.settle();
    QVERIFY(manager->errors().isEmpty());
    QCOMPARE(errorChanges.count(), 1);
    QVERIFY(spinUntil([&] { return retry->done; }));
    QVERIFY(!retry->error);
    QVERIFY(manager->isDownloaded(kTiny));
}

void TestLocalModels::cancelledLoadKeepsFiles()
{
    m_held = {QStringLiteral("model.safetensors")};
    const auto manager = makeManager();
    manager->cancel(kTiny); // nothing runs: nothing happens

    auto load = ensure(*manager, kTiny);
    // The weights are the last file asked for, so when their request is held, config.json and
    // tokenizer.json are already in.
    QVERIFY(spinUntil([&] { return m_hub.heldCount() == 1; }));
    manager->cancel(QStringLiteral("org/other")); // another model: left alone
    QVERIFY(manager->isLoadRunning(kTiny));

    manager->cancel(kTiny);
    QVERIFY(spinUntil([&] { return load->done; }));
    // The waiting caller does get the cancellation as an error. The manager, however, neither
    // keeps it in errors() nor logs it as a failure, since the user wanted it.
    QVERIFY(load->failedWith<CancellationError>());
    QVERIFY(manager->errors().isEmpty());
    QVERIFY(manager->activities().isEmpty());
    QVERIFY(!manager->isLoadRunning(kTiny));
    QVERIFY(!manager->completedIDs().contains(kTiny));
    QVERIFY(manager->hasPartialData(kTiny)); // the two files that arrived stay
    // 200 + 300 bytes of the two finished files. Without a completion record they count as partial
    // data.
    QCOMPARE(manager->diskBytes().value(kTiny), qint64(500));
    const QStringList log = m_log.take();
    QVERIFY(std::none_of(log.begin(), log.end(),
                         [](const QString &line) { return line.contains(u"ローカルモデル取得失敗"); }));
    QVERIFY(spinUntil([&] { return m_hub.heldCount() == 0; })); // the transfer was given up
}

void TestLocalModels::refusedIdentifiersTouchNothing()
{
    const QString bad = QStringLiteral("../../outside");
    // A neighbour of the cache folder inside the same home. It must survive every refused call
    // below.
    const QString outside = m_home.filePath(QStringLiteral("data/keep/file"));
    write(outside, 3);
    const auto manager = makeManager();

    auto load = ensure(*manager, bad);
    QVERIFY(spinUntil([&] { return load->done; }));
    const auto error = test::errorAs<LocalModelRuntimeError>(load->error);
    QVERIFY(error);
    QCOMPARE(error->message(), LocalModelManager::checkModelID(bad).error().message);
    QCOMPARE(manager->errors().value(bad), error->message());
    QVERIFY(manager->activities().isEmpty());
    // The identifier is checked before the runtime or the hub is involved, unlike a failing
    // listing, which comes after the runtime has been entered.
    QVERIFY(m_runtime->loads.isEmpty());
    QVERIFY(m_hub.requests().isEmpty());
    QVERIFY(m_log.take().contains(QStringLiteral("OVDBG ローカルモデル取得失敗 ") + bad + QStringLiteral(": ")
                                  + error->message()));

    QVERIFY(!manager->deleteModel(bad).ok());
    // Looks harmless because it has the form of a namespace and a name, but the name is the parent
    // folder.
    QVERIFY(!manager->deleteModel(QStringLiteral("keep/..")).ok());
    QVERIFY(QFileInfo::exists(outside));
    QVERIFY(manager->errors().contains(bad)); // a refused delete clears nothing
}

void TestLocalModels::deletion()
{
    const auto manager = makeManager();
    auto load = ensure(*manager, kTiny);
    QVERIFY(spinUntil([&] { return load->done; }));
    QVERIFY(manager->isDownloaded(kTiny));

    // While an answer is being generated on the model, it stays.
    m_runtime->holdGeneration = true;
    m_runtime->chunks = {QStringLiteral("Hi")};
    const LocalModelProvider provider(kTiny, manager.get());
    auto collected = std::make_shared<Collected>();
    auto reading = startCollecting(provider.stream(QString(), QStringLiteral("u")), collected);
    // Waits for the generation itself. Before that point the model would be loaded but idle, and
    // the refusal below would not be put to the test.
    QVERIFY(spinUntil([&] { return m_runtime->generations.size() == 1; }));
    const Result<void> refused = manager->deleteModel(kTiny);
    QVERIFY(!refused.ok());
    QVERIFY(refused.error().message.contains(kTiny));
    QVERIFY(manager->container());
    QVERIFY(QFileInfo::exists(folder(kTiny) + QStringLiteral("/model.safetensors")));
    Q_EMIT m_runtime->released();
    QVERIFY(spinUntil([&] { return reading->done; }));
    QCOMPARE(collected->texts, QStringList{QStringLiteral("Hi")});
    // Drops the lines so far, so the deletion line looked for below can only come from the
    // deletion that succeeds.
    m_log.take();

    // Idle again: deleting the loaded model releases it and removes its files and records.
    QSignalSpy loadedChanges(manager.get(), &LocalModelManager::loadedModelIDChanged);
    // The provider still exists at this point. It knows the model by its identifier, and having
    // one around does not block the deletion.
    QVERIFY(manager->deleteModel(kTiny).ok());
    QVERIFY(!manager->container());
    QCOMPARE(manager->loadedModelID(), std::nullopt);
    QCOMPARE(loadedChanges.count(), 1);
    QVERIFY(!QFileInfo::exists(folder(kTiny)));
    QVERIFY(!manager->completedIDs().contains(kTiny));
    QCOMPARE(m_defaults->stringList(QString::fromLatin1(LocalModelManager::downloadedModelsKey)), QStringList());
    QVERIFY(!manager->diskBytes().contains(kTiny));
    QVERIFY(m_log.take().contains(QStringLiteral("OVDBG ローカルモデル削除: ") + kTiny));

    // A model that is not there: the records are cleared and the line written all the same.
    QVERIFY(manager->deleteModel(QStringLiteral("org/never")).ok());
    QVERIFY(m_log.take().contains(QStringLiteral("OVDBG ローカルモデル削除: org/never")));
}

void TestLocalModels::downloadOfADownloadedModelLoadsIt()
{
    {
        // The inner scope ends this manager, so the next one can know the model just from the disk
        // and from the saved record.
        const auto first = makeManager();
        auto load = ensure(*first, kTiny);
        QVERIFY(spinUntil([&] { return load->done; }));
    }
    m_hub.clearRequests();
    const auto manager = makeManager(); // a new start: on disk, recorded, not in memory
    QVERIFY(manager->isDownloaded(kTiny));
    QVERIFY(!manager->container());

    manager->download(kTiny);
    // download() gives the caller nothing to wait for, so the test watches the manager's state.
    QVERIFY(spinUntil([&] { return manager->loadedModelID() == kTiny; }));
    QCOMPARE(containerModel(manager->container()), kTiny);
    // A listing request would not show here; what matters is that no file is transferred a second
    // time.
    QCOMPARE(fileRequests(), QStringList()); // the files on disk were kept

    // A download that fails keeps its error with the manager only.
    manager->download(QStringLiteral("bad id"));
    QVERIFY(spinUntil([&] { return manager->errors().contains(QStringLiteral("bad id")); }));
    QCOMPARE(manager->loadedModelID(), std::optional<QString>(kTiny));
}

void TestLocalModels::shippedRuntimeFailsAtOnce()
{
    // Uses the real runtime class of this build in place of the fake, with the same hub, so a
    // needless download would be seen.
    LocalModelManager manager(*m_defaults, std::make_shared<UnavailableLocalModelRuntime>(), m_network, m_hub.baseURL(),
                              m_clock);
    auto load = ensure(manager, kTiny);
    QVERIFY(spinUntil([&] { return load->done; }));
    const auto error = test::errorAs<LocalModelRuntimeError>(load->error);
    QVERIFY(error);
    QCOMPARE(error->message(), UnavailableLocalModelRuntime::message());
    QCOMPARE(manager.errors().value(kTiny), UnavailableLocalModelRuntime::message());
    QCOMPARE(fileRequests(), QStringList()); // nothing downloaded for a model that cannot run
    // The message is looked up at each call, so after the switch the same function returns the
    // English text. cleanup() switches back.
    QVERIFY(Catalogue::setEnglish(true));
    QCOMPARE(UnavailableLocalModelRuntime::message(), QStringLiteral("No local model runtime in this build"));
}

// ---- The provider ---------------------------------------------------------------------------

void TestLocalModels::instructions_data()
{
    QTest::addColumn<QString>("system");
    QTest::addColumn<QString>("instructions");

    // The blank line is a separator between two texts, so it is missing when there is no system
    // text.
    QTest::newRow("empty") << QString() << QStringLiteral("/no_think");
    QTest::newRow("a text") << QStringLiteral("Be brief.") << QStringLiteral("Be brief.\n\n/no_think");
    // The rule asks whether the text is empty, not whether it is blank; two spaces are kept and
    // get the separator.
    QTest::newRow("spaces are a text") << QStringLiteral("  ") << QStringLiteral("  \n\n/no_think");
}

void TestLocalModels::instructions()
{
    QFETCH(QString, system);
    QFETCH(QString, instructions);
    QCOMPARE(LocalModelProvider::instructions(system), instructions);
}

void TestLocalModels::trimLeadingWS_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("trimmed");

    // Only the front is trimmed, so the blank after "y" stays. The line feed comes before the
    // carriage return here, which makes them two separate characters.
    QTest::newRow("spaces, tabs, line feeds, carriage returns")
        << QStringLiteral(" \t\n\r x y ") << QStringLiteral("x y ");
    QTest::newRow("only blanks") << QStringLiteral(" \n ") << QString();
    // The blank goes, then trimming stops, because the pair is none of the four single characters
    // that are removed.
    QTest::newRow("a carriage return with a line feed is one character")
        << QStringLiteral(" \r\n<think>") << QStringLiteral("\r\n<think>");
    QTest::newRow("other white space stays") << QStringLiteral("\u00a0\u3000a") << QStringLiteral("\u00a0\u3000a");
    QTest::newRow("empty") << QString() << QString();
}

void TestLocalModels::trimLeadingWS()
{
    QFETCH(QString, text);
    QFETCH(QString, trimmed);
    QCOMPARE(ThinkStripper::trimLeadingWS(text), trimmed);
}

void TestLocalModels::thinkStripper_data()
{
    QTest::addColumn<QStringList>("chunks");
    QTest::addColumn<QStringList>("passed"); // what feed returned (not empty), then what finish returned

    // The block is dropped over three chunks. What follows the closing tag in the same chunk is
    // "\n\nHello" and loses its line feeds; " world" comes later and keeps its blank.
    QTest::newRow("line feeds behind the closing tag are trimmed")
        << QStringList{QStringLiteral("<think>"), QStringLiteral("\n\n"), QStringLiteral("</think>\n\nHello"),
                       QStringLiteral(" world")}
        << QStringList{QStringLiteral("Hello"), QStringLiteral(" world")};
    QTest::newRow("the opening tag across chunks")
        << QStringList{QStringLiteral("<th"), QStringLiteral("ink>plan</think>Answer")}
        << QStringList{QStringLiteral("Answer")};
    // The closing chunk has nothing behind the tag, so trimming has nothing to do. The next chunk
    // comes after the decision and keeps its line feeds.
    QTest::newRow("after the decision chunks pass untouched")
        << QStringList{QStringLiteral("<think>"), QStringLiteral("x</think>"), QStringLiteral("\n\nHi")}
        << QStringList{QStringLiteral("\n\nHi")};
    // Blanks cannot be judged alone, because a block may still follow them. When text follows
    // instead, they are given back with it, untrimmed.
    QTest::newRow("white space is held, then released with the text")
        << QStringList{QStringLiteral("  "), QStringLiteral("Hi")} << QStringList{QStringLiteral("  Hi")};
    QTest::newRow("a possible tag is held")
        << QStringList{QStringLiteral("<"), QStringLiteral("b>bold")} << QStringList{QStringLiteral("<b>bold")};
    QTest::newRow("a block that never closes is dropped")
        << QStringList{QStringLiteral("<think>"), QStringLiteral("still thinking")} << QStringList();
    // "<th" could still become a tag, so feed() returns nothing. finish() settles that it was text
    // and hands it out.
    QTest::newRow("the start of a tag at the end is released")
        << QStringList{QStringLiteral("<th")} << QStringList{QStringLiteral("<th")};
    QTest::newRow("only white space is released at the end")
        << QStringList{QStringLiteral(" \n")} << QStringList{QStringLiteral(" \n")};
    QTest::newRow("a block later in the text is text") << QStringList{QStringLiteral("Answer <think>x</think>")}
                                                       << QStringList{QStringLiteral("Answer <think>x</think>")};
    // "<thin" is held as a possible tag. With "king>" the text reads "<thinki", which differs from
    // "<think>" at the seventh character, so everything held is released at once.
    QTest::newRow("<thinking> is no reasoning block")
        << QStringList{QStringLiteral("<thin"), QStringLiteral("king>"), QStringLiteral(" more")}
        << QStringList{QStringLiteral("<thinking>"), QStringLiteral(" more")};
    // Follows from the trimming rule: the pair stays in front, so the text does not start with the
    // tag and the whole chunk passes as text.
    QTest::newRow("a carriage return with a line feed is not trimmed")
        << QStringList{QStringLiteral("\r\n<think>a</think>b")} << QStringList{QStringLiteral("\r\n<think>a</think>b")};
    QTest::newRow("tags are case-sensitive")
        << QStringList{QStringLiteral("<THINK>a</THINK>b")} << QStringList{QStringLiteral("<THINK>a</THINK>b")};
    QTest::newRow("leading white space before the block")
        << QStringList{QStringLiteral(" \n<think>a</think> b")} << QStringList{QStringLiteral("b")};
    QTest::newRow("nothing") << QStringList() << QStringList();
}

void TestLocalModels::thinkStripper()
{
    QFETCH(QStringList, chunks);
    QFETCH(QStringList, passed);

    ThinkStripper stripper;
    QStringList out;
    for (const QString &chunk : std::as_const(chunks)) {
        const QString text = stripper.feed(chunk);
        // An empty return means that the stripper is holding or dropping text, not that the stream
        // has ended.
        if (!text.isEmpty())
            out << text;
    }
    const QString rest = stripper.finish();
    if (!rest.isEmpty())
        out << rest;
    QCOMPARE(out, passed);
    QCOMPARE(stripper.finish(), QString()); // finishing twice gives nothing more
}

void TestLocalModels::providerStreamsWithoutReasoning()
{
    const auto manager = makeManager();
    m_runtime->chunks = {QStringLiteral("<think>"), QStringLiteral("plan"), QStringLiteral("</think>\n\nHello"),
                         QStringLiteral(" world")};
    const LocalModelProvider provider(kTiny, manager.get());

    // The first answer loads the model.
    const auto collected = streamed(provider, QStringLiteral("Be brief."), QStringLiteral("Say hi"));
    QVERIFY(!collected->error);
    QCOMPARE(collected->texts, (QStringList{QStringLiteral("Hello"), QStringLiteral(" world")}));
    // The loading is part of the first answer: no container existed before, and one generation ran
    // on the one that the manager now holds.
    QCOMPARE(m_runtime->generations.size(), size_t(1));
    const FakeLocalRuntime::Generation &generation = m_runtime->generations[0];
    QCOMPARE(generation.instructions, QStringLiteral("Be brief.\n\n/no_think"));
    QCOMPARE(generation.user, QStringLiteral("Say hi"));
    QCOMPARE(generation.container, manager->container());
    const LocalGenerationParameters &p = generation.parameters;
    // These numbers are the parameters that the provider hands to the runtime. They are pinned
    // here so that a changed default shows up as a failing test.
    QCOMPARE(p.temperature, 0.6);
    QCOMPARE(p.topP, 1.0);
    QCOMPARE(p.topK, 0);
    QCOMPARE(p.minP, 0.0);
    QVERIFY(!p.maxTokens && !p.maxKVSize && !p.kvBits && !p.kvScheme && !p.repetitionPenalty && !p.presencePenalty
            && !p.frequencyPenalty && !p.seed);
    QCOMPARE(p.prefillStepSize, 512);
    QCOMPARE(p.repetitionContextSize, 20);
    QCOMPARE(m_runtime->cacheClears, 1);

    // The whole reply is the pieces as they came, untrimmed; the loaded model serves it.
    m_runtime->chunks = {QStringLiteral(" \n"), QStringLiteral("Sure. "), QStringLiteral("<think>x</think>")};
    auto whole = startTask(provider.complete(QString(), QStringLiteral("again")));
    QVERIFY(spinUntil([&] { return whole->done; }));
    QVERIFY(!whole->error);
    QCOMPARE(*whole->value, QStringLiteral(" \nSure. <think>x</think>"));
    QCOMPARE(m_runtime->generations[1].instructions, QStringLiteral("/no_think"));
    QCOMPARE(m_runtime->loads.size(), 1);
    // One clearing for each answer, whichever way it was requested.
    QCOMPARE(m_runtime->cacheClears, 2);
}

void TestLocalModels::providerFailures()
{
    const auto manager = makeManager();
    const LocalModelProvider provider(kTiny, manager.get());

    // The model cannot be loaded: the manager's error, before any piece.
    m_runtime->loadFailure = LocalModelRuntimeError(QStringLiteral("unsupported model"));
    auto collected = streamed(provider, QString(), QStringLiteral("u"));
    QCOMPARE(collected->texts, QStringList());
    auto error = test::errorAs<LocalModelRuntimeError>(collected->error);
    QVERIFY(error);
    QCOMPARE(error->message(), QStringLiteral("unsupported model"));
    // The cache is cleared after a failed load as well, although no generation ever ran.
    QCOMPARE(m_runtime->cacheClears, 1);
    QVERIFY(m_runtime->generations.empty());
    m_runtime->loadFailure.reset();

    // The runtime fails while generating: the pieces so far stay, held text is dropped.
    m_runtime->chunks = {QStringLiteral("Part"), QStringLiteral("ial")};
    m_runtime->generationFailure = LocalModelRuntimeError(QStringLiteral("GPU lost"));
    collected = streamed(provider, QString(), QStringLiteral("u"));
    QCOMPARE(collected->texts, (QStringList{QStringLiteral("Part"), QStringLiteral("ial")}));
    error = test::errorAs<LocalModelRuntimeError>(collected->error);
    QVERIFY(error);
    QCOMPARE(error->message(), QStringLiteral("GPU lost"));
    QCOMPARE(m_runtime->cacheClears, 2);

    // A possible tag is held when the runtime fails. finish() would release it on a normal end, as
    // in thinkStripper, but after an error it is not delivered.
    m_runtime->chunks = {QStringLiteral("<th")};
    collected = streamed(provider, QString(), QStringLiteral("u"));
    QCOMPARE(collected->texts, QStringList());
    QVERIFY(collected->error);

    // complete drops the partial text with the error.
    m_runtime->chunks = {QStringLiteral("Part")};
    auto whole = startTask(provider.complete(QString(), QStringLiteral("u")));
    QVERIFY(spinUntil([&] { return whole->done; }));
    QVERIFY(whole->failedWith<LocalModelRuntimeError>());
    m_runtime->generationFailure.reset();

    // Only an unfinished reasoning block: nothing, and the empty reply.
    m_runtime->chunks = {QStringLiteral("<think>"), QStringLiteral("still thinking")};
    collected = streamed(provider, QString(), QStringLiteral("u"));
    QVERIFY(!collected->error);
    QCOMPARE(collected->texts, QStringList());
    whole = startTask(provider.complete(QString(), QStringLiteral("u")));
    QVERIFY(spinUntil([&] { return whole->done; }));
    // An empty text is a result: the optional has a value, which tells this case apart from a
    // failed task.
    QCOMPARE(whole->value, std::optional<QString>(QString()));
}

void TestLocalModels::stoppedStreamLeavesTheLoadRunning()
{
    m_runtime->holdLoad = true;
    m_runtime->chunks = {QStringLiteral("never read")};
    const auto manager = makeManager();
    const LocalModelProvider provider(kTiny, manager.get());
    {
        TextStream stream = provider.stream(QString(), QStringLiteral("u"));
        // Waits until the load has reached the runtime, which then holds it, so that the reader
        // leaves in the middle of a load and not before it.
        QVERIFY(spinUntil([&] { return m_runtime->downloadedFolders.size() == 1; }));
    } // the reader goes away while the model loads
    // The clearing marks the end of the provider's work on the abandoned answer. After it the load
    // must still be running: a reader who leaves gives up the answer, not the download.
    QVERIFY(spinUntil([&] { return m_runtime->cacheClears == 1; }));
    QVERIFY(manager->isLoadRunning(kTiny));

    Q_EMIT m_runtime->released();
    QVERIFY(spinUntil([&] { return manager->loadedModelID() == kTiny; }));
    // The load completes for the manager alone; the abandoned request must not start generating
    // afterwards.
    QVERIFY(m_runtime->generations.empty());
    QVERIFY(manager->isDownloaded(kTiny));
    QVERIFY(manager->deleteModel(kTiny).ok()); // nothing holds the model
}

void TestLocalModels::deviceBackends()
{
    const auto manager = makeManager();
    // Takes the manager by reference, so the manager is created first and is destroyed last.
    DeviceBackends backends(std::make_shared<test::FakeOnDeviceModel>(), *manager);
    QVERIFY(dynamic_cast<OnDeviceProvider *>(backends.onDeviceProvider().get()));
    const std::unique_ptr<LLMProvider> local = backends.localProvider(kTiny);
    // The casts pin which provider class stands behind each interface, since both are handed out
    // as base class pointers.
    const auto *mlx = dynamic_cast<const LocalModelProvider *>(local.get());
    QVERIFY(mlx);
    QCOMPARE(mlx->modelID(), kTiny);
    QCOMPARE(backends.modelCacheDirectory(), LocalModelManager::cacheDirectory());

    auto started = startTask(backends.download(kTiny));
    // Waits for the task and for the loaded model separately, because the end of the one need not
    // coincide with the other.
    QVERIFY(spinUntil([&] { return started->done && manager->loadedModelID() == kTiny; }));
    QVERIFY(!started->error);
}

// The event loop comes from a core application, which is enough for the local server, the signals
// and the coroutines.
QTEST_GUILESS_MAIN(TestLocalModels)
#include "tst_localmodels.moc"
