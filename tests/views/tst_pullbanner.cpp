// The model-pull banner over a real pull against a local server playing Ollama.

#include "core/settings/appsettings.h"
#include "core/settings/settingsstore.h"
#include "llm/ollamapullstate.h"
#include "localhttpserver.h"
#include "testsupport.h"
#include "views/ollamapullbanner.h"
#include "viewshots.h"

#include <QApplication>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QTest>
#include <QVBoxLayout>

using namespace tovra;
using namespace tovra::test;

namespace {

// Ends the stream of a pull that succeeds; the failing reply further down ends with an error line
// instead.
const QByteArray success = R"({"status":"success"})";

} // namespace

// Each test function sets the server's handler if it needs one, builds the pull state, puts a
// banner on it through Host and starts a pull. The reply is then let out step by step with
// release(), so that each banner state can be checked while the stream stands still.
class TestPullBanner : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void hiddenWithoutPull();
    void showsProgressThenNothing();
    void failedPullStaysUntilTheNext();

private:
    // The banner above a transcript stand-in, as a timeline holds it.
    struct Host
    {
        // The window is shown here because isVisible() is false for any child of an unshown
        // window, which would make the checks for a hidden banner pass for the wrong reason.
        explicit Host(const OllamaPullState &pull, const AppSettings &settings)
        {
            auto *layout = new QVBoxLayout(&window);
            // Without margins and spacing the label sits at y 0 exactly when the banner takes no
            // room, which hiddenWithoutPull() relies on.
            layout->setContentsMargins(0, 0, 0, 0);
            layout->setSpacing(0);
            // Created without a parent; addWidget() hands the banner to the window, which deletes
            // it.
            banner = new OllamaPullBanner(pull, settings);
            below = new QLabel(QStringLiteral("文字起こし"));
            layout->addWidget(banner);
            layout->addWidget(below);
            layout->addStretch();
            window.resize(420, 120);
            window.show();
        }
        QWidget window;
        OllamaPullBanner *banner;
        QLabel *below;
    };

    std::unique_ptr<LocalHTTPServer> m_server;
    QNetworkAccessManager m_network;
    // Declared before m_settings, which is built on it and has to be destroyed first.
    std::unique_ptr<SettingsStore> m_store = SettingsStore::inMemory();
    AppSettings m_settings{*m_store};
};

void TestPullBanner::init()
{
    m_server = std::make_unique<LocalHTTPServer>();
    // A failure here makes Qt Test skip the test function, so none runs without a server.
    QVERIFY(m_server->listen());
}

void TestPullBanner::cleanup()
{
    m_server.reset();
}

void TestPullBanner::hiddenWithoutPull()
{
    OllamaPullState pull(m_network);
    Host host(pull, m_settings);
    QApplication::processEvents();
    QCOMPARE(host.banner->mode(), OllamaPullBanner::Mode::Hidden);
    QVERIFY(!host.banner->isVisible());
    QCOMPARE(host.below->y(), 0); // no gap above the transcript
}

void TestPullBanner::showsProgressThenNothing()
{
    // A line marked true waits for release() before it is sent. The first release lets out the
    // manifest line and 100 of 400; the second lets out 300 of 400 and the success.
    m_server->setHandler([](const LocalHTTPServer::Request &) {
        return ndjson({{R"({"status":"pulling manifest"})", true},
                       {R"({"status":"pulling 6a07","total":400,"completed":100})"},
                       {R"({"status":"pulling 6a07","total":400,"completed":300})", true},
                       {success}});
    });
    OllamaPullState pull(m_network);
    Host host(pull, m_settings);
    auto probe = startTask(pull.pull(QStringLiteral("qwen3:4b"), m_server->baseURL()));
    QVERIFY(spinUntil([&] { return pull.isPulling(); }));
    QCOMPARE(host.banner->mode(), OllamaPullBanner::Mode::Pulling);
    QVERIFY(host.banner->isVisible());
    // Just started: the pull's own status words, an empty bar.
    QCOMPARE(host.banner->text(), QStringLiteral("モデル qwen3:4b を取得中… 開始中…"));
    QCOMPARE(host.banner->progressValue(), 0);

    m_server->release();
    // 100 / 400 is exactly 0.25 in binary, so == is enough, and the held third line keeps the
    // value from moving on.
    QVERIFY(spinUntil([&] { return pull.progress() == 0.25; }));
    QCOMPARE(host.banner->text(), QStringLiteral("モデル qwen3:4b を取得中… pulling 6a07"));
    // The bar counts in thousandths: 0.25 becomes 250.
    QCOMPARE(host.banner->progressValue(), 250);
    // The layout moves the label when events are processed, so its position is read after that.
    QApplication::processEvents();
    QVERIFY(host.below->y() > 0);
    QVERIFY(saveShots(host.window, QStringLiteral("pull-banner-pulling")));

    m_server->release();
    QVERIFY(spinUntil([&] { return probe->done; }));
    QCOMPARE(host.banner->mode(), OllamaPullBanner::Mode::Hidden);
    QVERIFY(!host.banner->isVisible());
}

void TestPullBanner::failedPullStaysUntilTheNext()
{
    int pulls = 0;
    m_server->setHandler([&pulls](const LocalHTTPServer::Request &) {
        // The first request fails without waiting for release(); the next one is held at its first
        // line.
        if (++pulls == 1)
            return ndjson(
                {{R"({"status":"pulling manifest"})"}, {R"({"error":"pull model manifest: file does not exist"})"}});
        return ndjson({{R"({"status":"pulling manifest"})", true}, {success}});
    });
    OllamaPullState pull(m_network);
    // Two banners watch one pull state, so both have to show the error and both have to drop it.
    Host live(pull, m_settings);
    Host saved(pull, m_settings);
    auto first = startTask(pull.pull(QStringLiteral("nosuch"), m_server->baseURL()));
    QVERIFY(spinUntil([&] { return first->done; }));
    for (Host *host : {&live, &saved}) {
        QCOMPARE(host->banner->mode(), OllamaPullBanner::Mode::Failed);
        QVERIFY(host->banner->isVisible());
        QCOMPARE(host->banner->text(), QStringLiteral("モデル取得エラー: pull model manifest: file does not exist"));
    }
    QVERIFY(saveShots(live.window, QStringLiteral("pull-banner-error")));

    // A new pull replaces the error at once, and the old error does not come back after it.
    auto second = startTask(pull.pull(QStringLiteral("qwen3"), m_server->baseURL()));
    // The manifest line is still held, so the banner is seen before the new pull has reported
    // anything.
    QVERIFY(spinUntil([&] { return pull.isPulling(); }));
    QCOMPARE(live.banner->mode(), OllamaPullBanner::Mode::Pulling);
    QCOMPARE(live.banner->progressValue(), 0);
    m_server->release();
    QVERIFY(spinUntil([&] { return second->done; }));
    QVERIFY(!pull.error());
    QCOMPARE(live.banner->mode(), OllamaPullBanner::Mode::Hidden);
    QCOMPARE(saved.banner->mode(), OllamaPullBanner::Mode::Hidden);
}

// Widgets need a QApplication before the test object is built; qExec() returns nonzero when a test
// fails.
int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    TestPullBanner test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_pullbanner.moc"
