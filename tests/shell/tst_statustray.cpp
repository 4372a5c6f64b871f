// The tray item under a StatusNotifierItem host, as Debian's status-notifier-watcher and
// gtk-sni-tray-standalone make one on a private session bus and X server: the item registers with
// the watcher, exports the status menu through DBusMenu, and answers the host's calls (the menu's
// "clicked" events, Activate, SecondaryActivate, ContextMenu) as the README says.

#include "shell/statusitem.h"
#include "shelltesting.h"
#include "testsupport.h"

#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTest>

using namespace tovra;
using namespace tovra::test;

namespace {

const QString watcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString itemInterface = QStringLiteral("org.kde.StatusNotifierItem");
const QString menuInterface = QStringLiteral("com.canonical.dbusmenu");

// A call as the host makes it, answered while the test's event loop turns: the item lives in this
// process, so a blocking call would wait on the loop that has to answer it.
QDBusMessage call(const QString &service, const QString &path, const QString &interface, const QString &method,
                  const QVariantList &arguments = {})
{
    QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
    message.setArguments(arguments);
    QDBusPendingCallWatcher watcher(QDBusConnection::sessionBus().asyncCall(message, 20000));
    if (!QTest::qWaitFor([&] { return watcher.isFinished(); }, 25000))
        return QDBusMessage::createError(QStringLiteral("test.Timeout"), QStringLiteral("no answer"));
    return watcher.reply();
}

QVariant dbusProperty(const QString &service, const QString &path, const QString &interface, const QString &name)
{
    const QDBusMessage reply = call(service, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                    QStringLiteral("Get"), {interface, name});
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    return reply.arguments().constFirst().value<QDBusVariant>().variant();
}

// The service of this process's item among the watcher's items, which name it by its bus name
// (well-known or unique), with or without its path.
QString registeredItem()
{
    const QStringList items = dbusProperty(watcherService, QStringLiteral("/StatusNotifierWatcher"), watcherService,
                                           QStringLiteral("RegisteredStatusNotifierItems"))
                                  .toStringList();
    for (const QString &item : items) {
        const QString service = item.section(u'/', 0, 0);
        const QDBusMessage pid =
            call(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                 QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetConnectionUnixProcessID"), {service});
        if (pid.type() == QDBusMessage::ReplyMessage && !pid.arguments().isEmpty()
            && pid.arguments().constFirst().toLongLong() == QCoreApplication::applicationPid())
            return service;
    }
    return {};
}

struct MenuItem
{
    int id = 0;
    QString label;
    bool enabled = true;
    bool separator = false;
};

// One node of GetLayout's tree, (ia{sv}av), its children after it.
void readLayout(const QDBusArgument &argument, QList<MenuItem> &items, bool root)
{
    int id = 0;
    QVariantMap properties;
    argument.beginStructure();
    argument >> id >> properties;
    if (!root)
        items << MenuItem{id, properties.value(QStringLiteral("label")).toString(),
                          properties.value(QStringLiteral("enabled"), true).toBool(),
                          properties.value(QStringLiteral("type")).toString() == u"separator"};
    argument.beginArray();
    while (!argument.atEnd()) {
        QDBusVariant child;
        argument >> child;
        readLayout(qvariant_cast<QDBusArgument>(child.variant()), items, false);
    }
    argument.endArray();
    argument.endStructure();
}

// The menu as a host reads it before showing it: AboutToShow, then the whole layout.
QList<MenuItem> layout(const QString &service, const QString &path)
{
    call(service, path, menuInterface, QStringLiteral("AboutToShow"), {0});
    const QDBusMessage reply = call(service, path, menuInterface, QStringLiteral("GetLayout"), {0, -1, QStringList()});
    QList<MenuItem> items;
    if (reply.type() == QDBusMessage::ReplyMessage && reply.arguments().size() == 2)
        readLayout(qvariant_cast<QDBusArgument>(reply.arguments().at(1)), items, true);
    return items;
}

QStringList labels(const QList<MenuItem> &items)
{
    QStringList out;
    for (const MenuItem &item : items) {
        if (!item.separator)
            out << item.label;
    }
    return out;
}

} // namespace

class TestStatusTray : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void menuAndClicksOnTheHost();
};

void TestStatusTray::initTestCase()
{
    if (qEnvironmentVariableIsEmpty("TOVRA_TEST_SNI"))
        QSKIP("no StatusNotifierItem tray (status-notifier-watcher, gtk-sni-tray-standalone)");
    QVERIFY(QSystemTrayIcon::isSystemTrayAvailable());
}

void TestStatusTray::menuAndClicksOnTheHost()
{
    RecordingShellRig shell;
    TranscriptStore &store = shell.store();
    int shown = 0;
    StatusItem item(*shell.rig.state, {[&] { ++shown; }, [] { return false; }, {}});
    item.install();
    QVERIFY(item.exportedMenu());

    QString service;
    QVERIFY(QTest::qWaitFor([&] { return !(service = registeredItem()).isEmpty(); }, 20000));
    const QString itemPath = QStringLiteral("/StatusNotifierItem");
    const QString menuPath =
        dbusProperty(service, itemPath, itemInterface, QStringLiteral("Menu")).value<QDBusObjectPath>().path();
    QVERIFY2(!menuPath.isEmpty() && menuPath != u"/NO_DBUSMENU", qPrintable(menuPath));

    // The status menu, the toggle first, as the host lists it.
    QList<MenuItem> items = layout(service, menuPath);
    QStringList expected;
    for (const StatusMenuEntry &entry : statusMenuEntries(
             StatusMenuState{false, false, false, false, QStringLiteral("1.2.0"), QStringLiteral("45")})) {
        if (!entry.separator)
            expected << entry.title;
    }
    QCOMPARE(labels(items), expected);
    QCOMPARE(items.first().label, QStringLiteral("録音を開始"));
    QVERIFY(items.first().enabled);
    QCOMPARE(std::count_if(items.cbegin(), items.cend(), [](const MenuItem &i) { return i.separator; }), 2);

    // Its "clicked" event starts recording; the menu then offers the stop.
    const QVariantList clicked{items.first().id, QStringLiteral("clicked"), QVariant::fromValue(QDBusVariant(0)), 0u};
    QCOMPARE(call(service, menuPath, menuInterface, QStringLiteral("Event"), clicked).type(),
             QDBusMessage::ReplyMessage);
    QVERIFY(QTest::qWaitFor([&] { return store.isStarting() || store.isRunning(); }, 20000));
    shell.rig.clock.settle();
    QVERIFY(store.isRunning());
    item.tick();
    items = layout(service, menuPath);
    QVERIFY(!items.isEmpty());
    QCOMPARE(items.first().label, QStringLiteral("録音を停止"));
    QCOMPARE(call(service, menuPath, menuInterface, QStringLiteral("Event"), clicked).type(),
             QDBusMessage::ReplyMessage);
    QVERIFY(QTest::qWaitFor(
        [&] {
            shell.rig.clock.settle();
            return !store.isRunning();
        },
        20000));

    // The host's secondary activation (a middle click) and its context menu call (a host that
    // shows no menu of its own) start and stop; its activation (a left click) opens the menu.
    struct Click
    {
        const char *method;
        bool runningAfter;
    };
    for (const Click &click : {Click{"SecondaryActivate", true}, Click{"SecondaryActivate", false},
                               Click{"ContextMenu", true}, Click{"ContextMenu", false}}) {
        QCOMPARE(call(service, itemPath, itemInterface, QString::fromLatin1(click.method), {0, 0}).type(),
                 QDBusMessage::ReplyMessage);
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         shell.rig.clock.settle();
                         return store.isRunning() == click.runningAfter;
                     },
                     20000),
                 click.method);
    }
    QCOMPARE(call(service, itemPath, itemInterface, QStringLiteral("Activate"), {0, 0}).type(),
             QDBusMessage::ReplyMessage);
    QVERIFY(QTest::qWaitFor(
        [] {
            QWidget *popup = QApplication::activePopupWidget();
            return popup && popup->objectName() == u"statusMenu";
        },
        20000));
    QApplication::activePopupWidget()->close();
    shell.rig.clock.settle();
    QVERIFY(!store.isRunning());
    QCOMPARE(shown, 0);
}

QTEST_MAIN(TestStatusTray)
#include "tst_statustray.moc"
