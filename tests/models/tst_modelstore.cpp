// The model store on its own, with a small kind of model over a temporary folder: when it
// notifies, how one model's runs follow each other (start, cancel, removal, settling), and
// that runs outliving the store leave it alone.

#include "localhttpserver.h"
#include "models/modelstore.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace tovra;
using tovra::test::LocalHTTPServer;
using tovra::test::spinUntil;

namespace {

// Opens when the test says so; a run's job waits for it.
class Gate : public QObject
{
    Q_OBJECT

Q_SIGNALS:
    void opened();
};

// Qt doesn't keep a signal for later listeners, so the gate has to open after the job has reached
// this wait. With fail set, the throw comes after the wait, so the error ends a run that is
// already under way rather than its start.
Task<void> waitFor(Gate *gate, bool fail)
{
    co_await nextSignal(gate, &Gate::opened);
    if (fail)
        throw HubDownloadError(QStringLiteral("the hub went away"));
}

// Models are folders of one root; completeness is the owner's record.
class FolderKind final : public ModelKind
{
public:
    explicit FolderKind(QString root)
        : m_root(std::move(root))
    {}
    // The error text carries the identifier, so a refusal of ".." can be recognised later as
    // "refused: .." in the store's errors.
    Result<void> checkID(const QString &modelID) const override
    {
        if (!ModelStore::isPlainName(modelID))
            return Error{QStringLiteral("refused: ") + modelID};
        return {};
    }
    // Joins without a check of its own. It is checkID that keeps an identifier such as ".." from
    // naming the folder above the root.
    std::optional<QString> folder(const QString &modelID) const override { return m_root + u'/' + modelID; }
    // Sizes are keyed by folder name, which here is also the model identifier. Loose files
    // directly under the root are not counted, and a missing or empty root gives an empty map.
    QMap<QString, qint64> scanDisk() const override
    {
        QMap<QString, qint64> sizes;
        for (const QString &name : QDir(m_root).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
            sizes.insert(name, ModelDisk::directorySize(m_root + u'/' + name));
        return sizes;
    }
    HubModelSource source(const QString &modelID) const override { return {QStringLiteral("org/") + modelID, {}}; }

private:
    QString m_root;
};

// The model's activity, when it has one.
std::optional<ModelActivity> activityOf(const ModelStore &store, const QString &modelID)
{
    const auto found = store.activities().constFind(modelID);
    if (found == store.activities().constEnd())
        return std::nullopt;
    return *found;
}

} // namespace

// The hub, clock and gate are shared by the tests, while each store is a local of one test and so
// is gone before the members it refers to. Nothing sleeps on real time: the progress loop wakes
// only when a test advances m_clock.
class TestModelStore : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void notifiesOnlyRealChanges();
    void runsOfOneModel_data();
    void runsOfOneModel();
    void runsOutlivingTheStore();

private:
    std::unique_ptr<ModelStore> makeStore(QSet<QString> completed = {});
    void write(const QString &path, qsizetype bytes);

    QTemporaryDir m_home;
    QString m_root;
    LocalHTTPServer m_hub;
    QNetworkAccessManager m_network;
    VirtualClock m_clock;
    Gate m_gate;
};

void TestModelStore::initTestCase()
{
    QVERIFY(m_home.isValid());
    // The folder has to exist before TMPDIR points to it, since Qt and other libraries expect to
    // create files there directly.
    QVERIFY(QDir().mkpath(m_home.filePath(QStringLiteral("tmp"))));
    qputenv("TMPDIR", m_home.filePath(QStringLiteral("tmp")).toUtf8());
    m_root = m_home.filePath(QStringLiteral("models"));
    QVERIFY(m_hub.listen());
    // The same answer goes to any request, whatever model it names: one file of 1000 bytes. That
    // total is what a run's share is worked out from, so 250 bytes on disk give 0.25.
    m_hub.setHandler([](const LocalHTTPServer::Request &) {
        LocalHTTPServer::Response response;
        response.status = 200;
        response.body = R"({"siblings":[{"rfilename":"weights.bin","size":1000}]})";
        return response;
    });
}

void TestModelStore::init()
{
    // Runs before each data row too, so a folder left by one row can't add to the sizes the next
    // one measures.
    QDir(m_root).removeRecursively();
    QVERIFY(QDir().mkpath(m_root));
}

std::unique_ptr<ModelStore> TestModelStore::makeStore(QSet<QString> completed)
{
    return std::make_unique<ModelStore>(std::make_unique<FolderKind>(m_root), HubClient(&m_network, m_hub.baseURL()),
                                        m_clock, std::move(completed));
}

void TestModelStore::write(const QString &path, qsizetype bytes)
{
    // The parent is created as well, so writing "/tiny/weights.bin" is also what brings the model
    // folder "tiny" into being.
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(QByteArray(bytes, 'x')), qint64(bytes));
}

void TestModelStore::notifiesOnlyRealChanges()
{
    // The spies are attached before the start, because the first activity signal comes from within
    // start itself.
    const auto store = makeStore();
    QSignalSpy activities(store.get(), &ModelStore::activitiesChanged);
    QSignalSpy errors(store.get(), &ModelStore::errorsChanged);
    QSignalSpy disk(store.get(), &ModelStore::diskBytesChanged);
    QSignalSpy completed(store.get(), &ModelStore::completedIDsChanged);

    QVERIFY(store->start(QStringLiteral("tiny"), waitFor(&m_gate, false), [](std::exception_ptr) {}).value());
    QCOMPARE(activities.count(), 1);
    // Waits for both halves of the first round: the hub has been asked for the total, and the
    // progress loop has gone to sleep on the clock.
    QVERIFY(spinUntil([&] { return m_hub.requests().size() == 1 && m_clock.pendingTimers() == 1; }));
    // Wakes the loop once and waits until it sleeps again. Without the timer condition the next
    // advance could come before the loop has set its timer, and that round would be lost. A model
    // with no activity gives nullopt, which compares unequal to the expected figures.
    const auto measured = [&](const ModelActivity &expected) {
        m_clock.advance(ModelDisk::progressInterval);
        return spinUntil(
            [&] { return activityOf(*store, QStringLiteral("tiny")) == expected && m_clock.pendingTimers() == 1; });
    };
    // The first measurement brings the share; the same figures again bring no signal.
    QCOMPARE(activities.count(), 2);
    QVERIFY(activityOf(*store, QStringLiteral("tiny")) == (ModelActivity{0.0, 0, std::nullopt, false}));
    QVERIFY(measured({0.0, 0, std::nullopt, false}));
    QVERIFY(measured({0.0, 0, std::nullopt, false}));
    QCOMPARE(activities.count(), 2);
    // 250 of the 1000 bytes the hub announced, so the next measurement has to give a share of 0.25
    // and one more signal.
    write(m_root + QStringLiteral("/tiny/weights.bin"), 250);
    QVERIFY(measured({0.25, 250, std::nullopt, false}));
    QCOMPARE(activities.count(), 3);

    // Three calls, one signal: the second sets the same text again, and the third clears an error
    // that was not there. The completed flags below follow the same rule.
    store->setError(QStringLiteral("other"), QStringLiteral("failed"));
    store->setError(QStringLiteral("other"), QStringLiteral("failed"));
    store->setError(QStringLiteral("never"), std::nullopt);
    QCOMPARE(errors.count(), 1);
    store->setCompleted(QStringLiteral("other"), true);
    store->setCompleted(QStringLiteral("other"), true);
    store->setCompleted(QStringLiteral("never"), false);
    QCOMPARE(completed.count(), 1);
    store->refreshDisk();
    store->refreshDisk();
    QCOMPARE(disk.count(), 1); // the folder written above

    Q_EMIT m_gate.opened();
    QVERIFY(spinUntil([&] { return store->activities().isEmpty(); }));
    // The four are the start, the first measurement, the 250 bytes and the removal of the activity
    // at the end.
    QCOMPARE(activities.count(), 4);
    QCOMPARE(disk.count(), 1); // the scan at the end found nothing new
    // A timer left here would mean the progress loop went on after its run had ended.
    QCOMPARE(m_clock.pendingTimers(), 0);
}

void TestModelStore::runsOfOneModel_data()
{
    QTest::addColumn<QString>("ending"); // "success", "failure", "cancel"

    QTest::newRow("success") << QStringLiteral("success");
    QTest::newRow("failure") << QStringLiteral("failure");
    QTest::newRow("cancelled") << QStringLiteral("cancel");
}

void TestModelStore::runsOfOneModel()
{
    QFETCH(QString, ending);

    // Written before the store exists, so the run starts over a folder that already holds 10
    // bytes.
    write(m_root + QStringLiteral("/tiny/weights.bin"), 10);
    const auto store = makeStore({QStringLiteral("tiny")});
    QSignalSpy ended(store.get(), &ModelStore::runEnded);
    QStringList settled;
    // Turns the way a run ended into text. A null pointer means success and must not reach
    // rethrow_exception, which requires a real exception. Only the hub's failure is recorded as an
    // error; a cancellation is not one.
    const auto settle = [&](std::exception_ptr error) {
        try {
            if (error)
                std::rethrow_exception(error);
            settled << QStringLiteral("done");
        } catch (const CancellationError &) {
            settled << QStringLiteral("cancelled");
        } catch (const HubDownloadError &e) {
            settled << e.message();
            store->setError(QStringLiteral("tiny"), e.message());
        }
        // Notes whether the store still counts the run as active while this callback is being
        // called.
        settled << (store->isRunning(QStringLiteral("tiny")) ? QStringLiteral("running") : QStringLiteral("ended"));
    };

    // A refused identifier: an error, kept; nothing runs.
    const Result<bool> refused = store->start(QStringLiteral(".."), waitFor(&m_gate, false), settle);
    QVERIFY(!refused);
    QCOMPARE(store->errors().value(QStringLiteral("..")), QStringLiteral("refused: .."));
    // Joined to the root, ".." would be the folder that holds all of this test's files, so removal
    // has to check the identifier as well.
    QVERIFY(!store->remove(QStringLiteral("..")));

    store->setError(QStringLiteral("tiny"), QStringLiteral("an earlier failure"));
    QVERIFY(store->start(QStringLiteral("tiny"), waitFor(&m_gate, ending == u"failure"), settle).value());
    QVERIFY(!store->errors().contains(QStringLiteral("tiny"))); // cleared at the start
    // The 10 bytes are known at once, but the share is absent because the hub has not given a
    // total yet.
    QVERIFY(activityOf(*store, QStringLiteral("tiny")) == (ModelActivity{std::nullopt, 10, std::nullopt, false}));
    // A second start is answered with false, not with an error. It passes the same settle
    // callback, so the two entries compared below also show that the turned-away jobs did not call
    // it.
    QCOMPARE(store->start(QStringLiteral("tiny"), waitFor(&m_gate, false), settle).value(), false); // one at a time
    QCOMPARE(store->remove(QStringLiteral("tiny")).value(), ModelStore::Removal::Running);
    QVERIFY(QFile::exists(m_root + QStringLiteral("/tiny/weights.bin")));

    // Lets the job get as far as waiting for the gate; opened earlier, the signal would find no
    // listener and the run would not end.
    m_clock.settle();
    if (ending == u"cancel")
        store->cancel(QStringLiteral("tiny"));
    else
        Q_EMIT m_gate.opened();
    QVERIFY(spinUntil([&] { return ended.count() == 1; }));
    const QString outcome = ending == u"success" ? QStringLiteral("done")
        : ending == u"failure"                   ? QStringLiteral("the hub went away")
                                                 : QStringLiteral("cancelled");
    QCOMPARE(settled, (QStringList{outcome, QStringLiteral("running")})); // settled before the run ends
    QVERIFY(!store->isRunning(QStringLiteral("tiny")));
    QVERIFY(store->activities().isEmpty());
    // The error set inside settle outlasts the end of the run; success and cancellation leave
    // none.
    QCOMPARE(store->errors().contains(QStringLiteral("tiny")), ending == u"failure");

    // Now the model may go: its folder, error and completion with it.
    QCOMPARE(store->remove(QStringLiteral("tiny")).value(), ModelStore::Removal::Removed);
    QVERIFY(!QFileInfo::exists(m_root + QStringLiteral("/tiny")));
    QVERIFY(store->errors().value(QStringLiteral("tiny")).isNull());
    QVERIFY(store->completedIDs().isEmpty());
    // The test doesn't ask for a new scan, so the removal itself has to bring the sizes up to
    // date.
    QVERIFY(store->diskBytes().isEmpty());
}

void TestModelStore::runsOutlivingTheStore()
{
    int settled = 0;
    auto store = makeStore();
    QVERIFY(
        store->start(QStringLiteral("tiny"), waitFor(&m_gate, false), [&](std::exception_ptr) { ++settled; }).value());
    QVERIFY(spinUntil([&] { return m_clock.pendingTimers() == 1; })); // the progress loop sleeps
    store.reset(); // cancels the run; its tasks end on their own later
    // The virtual time has not moved, so the sleep ends through the cancellation and not because
    // its interval ran out.
    QVERIFY(spinUntil([&] { return m_clock.pendingTimers() == 0; }));
    // Gives whatever might be left of the run both of its chances to go on, first the time and
    // then the gate. The callback belongs to the store's owner and must not be called once the
    // store is gone.
    m_clock.advance(std::chrono::seconds(5));
    Q_EMIT m_gate.opened();
    m_clock.settle();
    QCOMPARE(settled, 0);
}

// Supplies a QCoreApplication, whose event loop the tasks run on. The moc file is included after
// it because Gate and the test class are declared with Q_OBJECT in a source file.
QTEST_GUILESS_MAIN(TestModelStore)
#include "tst_modelstore.moc"
