/*
 * Checks two application services without a GUI: the values read from an appinfo.json, and the
 * order of steps in a relaunch. The value tests write a file into a temporary folder and parse it
 * directly, while the built-info test goes through defaultPath() and current() with TOVRA_APPINFO
 * unset. The relaunch test records its three callbacks in a list and moves a VirtualClock by hand,
 * so the delay before the exit costs no real time.
 */
#include "core/settings/appinfo.h"
#include "core/settings/apprelaunch.h"

#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>

using namespace std::chrono_literals;
using namespace tovra;

class TestAppServices : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void appInfoValues_data();
    void appInfoValues();
    void builtAppInfoHasVersionsAndNoCredentials();
    void relaunchOrder_data();
    void relaunchOrder();
};

void TestAppServices::appInfoValues_data()
{
    QTest::addColumn<QByteArray>("file"); // empty: no file
    QTest::addColumn<QString>("shortVersion");
    QTest::addColumn<QString>("build");
    QTest::addColumn<QString>("endpoint");
    QTest::newRow("complete") << QByteArray(R"({"CFBundleShortVersionString": "2.1", "CFBundleVersion": "417",
                                              "AnalyticsEndpoint": "http://127.0.0.1:9"})")
                              << "2.1"
                              << "417"
                              << "http://127.0.0.1:9";
    QTest::newRow("no short version") << QByteArray(R"({"CFBundleVersion": "417"})") << ""
                                      << "417"
                                      << "https://www.google-analytics.com";
    // Here the version is a JSON number, not a string. It has to come back empty instead of being
    // converted to "2.1".
    QTest::newRow("version not text") << QByteArray(R"({"CFBundleShortVersionString": 2.1})") << ""
                                      << ""
                                      << "https://www.google-analytics.com";
    QTest::newRow("not JSON") << QByteArray("CFBundleVersion=1") << ""
                              << ""
                              << "https://www.google-analytics.com";
    QTest::newRow("no file") << QByteArray() << ""
                             << ""
                             << "https://www.google-analytics.com";
}

void TestAppServices::appInfoValues()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, shortVersion);
    QFETCH(QString, build);
    QFETCH(QString, endpoint);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("appinfo.json"));
    // The "no file" row leaves the path uncreated, so fromFile() is also tried on a file that does
    // not exist. In the other rows the block's end closes the file and flushes it before it is
    // read.
    if (!file.isEmpty()) {
        QFile out(path);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(file);
    }
    const AppInfo info = AppInfo::fromFile(path);
    QCOMPARE(info.shortVersion(), shortVersion);
    QCOMPARE(info.build(), build);
    QCOMPARE(info.analyticsEndpoint(), endpoint);
    QCOMPARE(info.googleOAuthClientSecret(), QString());
}

void TestAppServices::builtAppInfoHasVersionsAndNoCredentials()
{
    // The file the build puts beside the programs, found as the program finds it.
    qunsetenv("TOVRA_APPINFO");
    QVERIFY(QFile::exists(AppInfo::defaultPath()));
    const AppInfo &info = AppInfo::current();
    QCOMPARE(info.shortVersion(), QStringLiteral(TOVRA_EXPECTED_VERSION));
    QVERIFY(!info.build().isEmpty());
    QCOMPARE(info.analyticsEndpoint(), QStringLiteral("https://www.google-analytics.com"));

    // The variable's value is returned as it stands; nothing has to exist at that path.
    qputenv("TOVRA_APPINFO", "/elsewhere/appinfo.json");
    QCOMPARE(AppInfo::defaultPath(), QStringLiteral("/elsewhere/appinfo.json"));
    // Unset again, because the environment is shared by the tests that run later in this process.
    qunsetenv("TOVRA_APPINFO");
}

void TestAppServices::relaunchOrder_data()
{
    // Both rows expect the same steps: the application still terminates and exits when the new
    // instance could not be started.
    QTest::addColumn<bool>("started");
    QTest::newRow("new instance started") << true;
    QTest::newRow("new instance failed") << false;
}

void TestAppServices::relaunchOrder()
{
    QFETCH(bool, started);
    VirtualClock clock;
    QStringList steps;
    AppRelaunch::now({[&] {
                          steps << QStringLiteral("start");
                          return started;
                      },
                      [&] { steps << QStringLiteral("terminate"); }, [&] { steps << QStringLiteral("exit"); }},
                     clock);
    QCOMPARE(steps, QStringList{QStringLiteral("start")}); // the quit waits for the main thread
    clock.settle();
    QCOMPARE(steps, (QStringList{QStringLiteral("start"), QStringLiteral("terminate")}));
    // Stopping at 299 ms and then adding 1 ms pins the exit to exactly 300 ms after the terminate
    // step.
    clock.advance(299ms);
    QCOMPARE(steps.size(), 2);
    clock.advance(1ms);
    QCOMPARE(steps, (QStringList{QStringLiteral("start"), QStringLiteral("terminate"), QStringLiteral("exit")}));
}

QTEST_GUILESS_MAIN(TestAppServices)
#include "tst_appservices.moc"
