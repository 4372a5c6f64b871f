// The check before the application object: which platform plugin Qt would choose and whether a
// folder holds it, over folders of the test's own (an empty one stands for a machine without
// qt6-wayland; Qt's own plugin folder is never one of them).

#include "shell/displaycheck.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <initializer_list>

using namespace tovra;

namespace {

QStringList texts(std::initializer_list<const char *> items)
{
    QStringList list;
    for (const char *item : items)
        list << QString::fromLatin1(item);
    return list;
}

} // namespace

class TestDisplayCheck : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void missingPackage_data();
    void missingPackage();
    void pluginFolders();
};

void TestDisplayCheck::missingPackage_data()
{
    // Each row is one run of missingPackage(). An empty "missing" means that nothing has to be
    // installed, and the comparison treats a null and an empty string alike.
    QTest::addColumn<QStringList>("environment"); // NAME=value
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("pluginThere");
    QTest::addColumn<QString>("missing");

    const QStringList program = texts({"tovra"});
    const QString wayland = QStringLiteral("qt6-wayland");
    QTest::newRow("wayland session, no plugin, no X display")
        << texts({"WAYLAND_DISPLAY=wayland-0"}) << program << false << wayland;
    QTest::newRow("wayland session type, no plugin, no X display")
        << texts({"XDG_SESSION_TYPE=wayland"}) << program << false << wayland;
    // With no platform asked for, an X display is enough: DISPLAY=:1 turns the first row's
    // qt6-wayland into an empty answer.
    QTest::newRow("wayland session, no plugin, X display to fall back to")
        << texts({"WAYLAND_DISPLAY=wayland-0", "DISPLAY=:1"}) << program << false << QString();
    QTest::newRow("wayland session with its plugin")
        << texts({"WAYLAND_DISPLAY=wayland-0"}) << program << true << QString();
    // A platform asked for by name gets no such fallback, so the package is reported although
    // DISPLAY is set.
    QTest::newRow("wayland asked for, no plugin, X display")
        << texts({"QT_QPA_PLATFORM=wayland", "DISPLAY=:1"}) << program << false << wayland;
    // The part after the colon holds options for the plugin and must not hide the name wayland.
    QTest::newRow("wayland with options asked for, no plugin")
        << texts({"QT_QPA_PLATFORM=wayland:nodecorations"}) << program << false << wayland;
    // A list separated by semicolons is itself a fallback: xcb can still be used, so nothing is
    // missing.
    QTest::newRow("wayland then xcb asked for, no plugin, X display")
        << texts({"QT_QPA_PLATFORM=wayland;xcb", "DISPLAY=:1"}) << program << false << QString();
    // The -platform argument wins over QT_QPA_PLATFORM, here wayland over xcb.
    QTest::newRow("wayland argument, no plugin")
        << texts({"QT_QPA_PLATFORM=xcb", "DISPLAY=:1"}) << texts({"tovra", "-platform", "wayland"}) << false << wayland;
    QTest::newRow("offscreen argument in a wayland session")
        << texts({"WAYLAND_DISPLAY=wayland-0"}) << texts({"tovra", "-platform", "offscreen"}) << false << QString();
    // The session type outweighs the socket: x11 means no Wayland plugin is needed, even with
    // WAYLAND_DISPLAY set.
    QTest::newRow("x11 session type with a wayland socket")
        << texts({"XDG_SESSION_TYPE=x11", "WAYLAND_DISPLAY=wayland-0"}) << program << false << QString();
    QTest::newRow("no session at all") << texts({}) << program << false << QString();
}

void TestDisplayCheck::missingPackage()
{
    QFETCH(QStringList, environment);
    QFETCH(QStringList, arguments);
    QFETCH(bool, pluginThere);
    QFETCH(QString, missing);

    QTemporaryDir empty;
    QTemporaryDir withPlugin;
    QVERIFY(empty.isValid() && withPlugin.isValid());
    // An empty file is enough, since the check looks for the plugin by file name and does not load
    // it.
    QFile plugin(withPlugin.filePath(QStringLiteral("libqwayland-generic.so")));
    QVERIFY(plugin.open(QIODevice::WriteOnly));
    plugin.close();

    QProcessEnvironment values;
    // Splits at the first equals sign only, so "DISPLAY=:1" gives DISPLAY and ":1", and a value
    // may hold further equals signs.
    for (const QString &entry : environment)
        values.insert(entry.section(u'=', 0, 0), entry.section(u'=', 1));
    // The empty folder comes first in every row, so a plugin in the second is found only if the
    // search goes on past a folder without one.
    QStringList folders{empty.path()};
    if (pluginThere)
        folders << withPlugin.path();
    QCOMPARE(DisplayCheck::missingPackage(values, arguments, folders), missing);
}

void TestDisplayCheck::pluginFolders()
{
    QProcessEnvironment values;
    values.insert(QStringLiteral("QT_QPA_PLATFORM_PLUGIN_PATH"), QStringLiteral("/direct"));
    values.insert(QStringLiteral("QT_PLUGIN_PATH"), QStringLiteral("/one:/two"));
    const QStringList folders = DisplayCheck::pluginFolders(values);
    // The direct path is taken as it stands and comes first, while each entry of QT_PLUGIN_PATH
    // gets "/platforms" appended. The folders are listed without having to exist.
    QCOMPARE(folders.mid(0, 3), texts({"/direct", "/one/platforms", "/two/platforms"}));
    QCOMPARE(folders.size(), 4); // Qt's own folder last
}

// Runs without a GUI application, so the test itself needs neither a display nor a platform
// plugin.
QTEST_GUILESS_MAIN(TestDisplayCheck)
#include "tst_displaycheck.moc"
