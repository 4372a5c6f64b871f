/*
 * Runs the window title lister against a real X server started for the test, and checks which
 * title it gives for a list of process ids. One helper starts the server and learns its display
 * number; another is a separate client that writes window owners, titles and the root's client
 * lists. Each data row sets up its windows through that client, waits for a round trip, then asks
 * the lister, which reads the server over its own connection. The server is found through DISPLAY,
 * so the variable must be set before a lister is first asked, and cleanup puts it back after tests
 * that change it.
 */
#include "platform/x11windowtitlelister.h"
#include "testsupport.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTest>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

using namespace tovra;

namespace {

// A private X server: Xvfb on a display number it picks itself (-displayfd writes the number
// once the server accepts clients, so there is nothing to wait for by time).
class Xvfb
{
public:
    Xvfb()
    {
        // Standard output has to carry the display number and nothing else, because the loop below
        // parses it as a whole; error output is thrown away.
        m_process.setProcessChannelMode(QProcess::SeparateChannels);
        m_process.setStandardErrorFile(QProcess::nullDevice());
        m_process.start(QStringLiteral("Xvfb"),
                        {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-nolisten"),
                         QStringLiteral("tcp"), QStringLiteral("-noreset"), QStringLiteral("-screen"),
                         QStringLiteral("0"), QStringLiteral("320x240x24")});
        // On an early return the display stays empty, which is how callers see the failure;
        // error() then gives the process's reason.
        if (!m_process.waitForStarted(10000))
            return;
        QByteArray line;
        // One read may bring only part of the number, so pieces are gathered until the newline.
        // The loop also ends when ten seconds pass without output or the process exits.
        while (!line.endsWith('\n') && m_process.waitForReadyRead(10000))
            line += m_process.readAllStandardOutput();
        bool ok = false;
        // "99\n" is trimmed to 99 and becomes ":99"; an empty or cut-off read with no digits
        // leaves ok false and the display empty.
        const int number = line.trimmed().toInt(&ok);
        if (ok)
            m_display = QStringLiteral(":%1").arg(number);
    }
    Xvfb(const Xvfb &) = delete;
    Xvfb &operator=(const Xvfb &) = delete;
    ~Xvfb() { stop(); }

    // Can be called more than once: the destructor calls it again after a test has stopped the
    // server itself, and then finds nothing running.
    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.kill();
        // Waiting for the exit means the server is gone when stop() returns, so a caller can test
        // the lost connection at once.
        m_process.waitForFinished(10000);
    }

    // ":N" once the server is up; empty when it did not start.
    QString display() const { return m_display; }
    QString error() const { return m_process.errorString(); }

private:
    QProcess m_process;
    QString m_display;
};

struct FreeDeleter
{
    // XCB hands out replies allocated with malloc, so they must go back through free, not delete.
    void operator()(void *p) const { std::free(p); }
};

// The test's own client of the server: it plays the window manager (the root window's client
// lists) and the applications (windows with an owner and a title).
class XClient
{
public:
    explicit XClient(const QString &display)
    {
        // xcb_connect gives a connection object even when it fails, with the error stored in it.
        // That is why the destructor disconnects without a check.
        m_connection = xcb_connect(display.toLocal8Bit().constData(), nullptr);
        if (xcb_connection_has_error(m_connection))
            return;
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
    }
    XClient(const XClient &) = delete;
    XClient &operator=(const XClient &) = delete;
    ~XClient() { xcb_disconnect(m_connection); }

    // The root stays unset if connecting failed in the constructor; the second check notices a
    // connection lost later.
    bool isConnected() const { return m_root != XCB_WINDOW_NONE && !xcb_connection_has_error(m_connection); }
    xcb_window_t root() const { return m_root; }

    xcb_atom_t atom(const char *name)
    {
        // The 0 asks the server to create the atom if it does not exist yet, so names that no
        // client has used still get a value.
        const auto cookie = xcb_intern_atom(m_connection, 0, uint16_t(strlen(name)), name);
        std::unique_ptr<xcb_intern_atom_reply_t, FreeDeleter> reply(
            xcb_intern_atom_reply(m_connection, cookie, nullptr));
        return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    }

    xcb_window_t createWindow()
    {
        // The id is made on the client's side, so it can be used in further requests at once,
        // before the server has seen the window.
        const xcb_window_t window = xcb_generate_id(m_connection);
        // The window is not mapped: it matters only through its properties and its place in the
        // root's lists.
        xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, window, m_root, 0, 0, 10, 10, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
        return window;
    }

    void destroyWindow(xcb_window_t window) { xcb_destroy_window(m_connection, window); }

    void setWindows(xcb_atom_t property, const QList<xcb_window_t> &windows)
    {
        // With format 32 the length counts elements, not bytes, and replace mode drops the list
        // that was there before.
        xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, m_root, property, XCB_ATOM_WINDOW, 32,
                            uint32_t(windows.size()), windows.constData());
    }

    void setCardinal(xcb_window_t window, xcb_atom_t property, uint32_t value)
    {
        xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, window, property, XCB_ATOM_CARDINAL, 32, 1, &value);
    }

    void setText(xcb_window_t window, xcb_atom_t property, xcb_atom_t type, const QByteArray &bytes)
    {
        xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, window, property, type, 8, uint32_t(bytes.size()),
                            bytes.constData());
    }

    void deleteProperty(xcb_window_t window, xcb_atom_t property)
    {
        xcb_delete_property(m_connection, window, property);
    }

    // A round trip: every request before it has been carried out by the server.
    bool sync()
    {
        std::unique_ptr<xcb_get_input_focus_reply_t, FreeDeleter> reply(
            xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
        return bool(reply);
    }

private:
    xcb_connection_t *m_connection = nullptr;
    xcb_window_t m_root = XCB_WINDOW_NONE;
};

// A window the test shows to the lister.
struct TestWindow
{
    uint32_t pid;
    // No value leaves the property off the window, while a null or empty string sets it with zero
    // bytes; the rows use both cases.
    std::optional<QString> netName; // _NET_WM_NAME, UTF-8
    std::optional<QByteArray> wmName = std::nullopt; // WM_NAME, Latin-1
};

TestWindow titled(uint32_t pid, const QString &title)
{
    return TestWindow{pid, title};
}

} // namespace

Q_DECLARE_METATYPE(QList<TestWindow>)
Q_DECLARE_METATYPE(std::optional<QString>)

namespace QTest {

// QCOMPARE prints values through this when they differ. The quotes keep an empty title ("") apart
// from none, and both branches return a new char array because the test library releases it with
// delete[].
template<>
char *toString(const std::optional<QString> &value)
{
    return value ? toString(QStringLiteral("\"%1\"").arg(*value)) : qstrdup("none");
}

} // namespace QTest

class TestX11WindowTitleLister : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();

    void frontWindowTitle_data();
    void frontWindowTitle();
    void noDisplay_data();
    void noDisplay();
    void serverGoesAway();

private:
    // Sets up windows of the given owners and titles and the root's client lists (indices into
    // windows, bottom to top for the stacking list; empty: the list is not set).
    bool showWindows(const QList<TestWindow> &windows, const QList<int> &stacking, const QList<int> &clients);

    // Declared before the client, so that even without cleanupTestCase the client is destroyed
    // first and disconnects from a running server.
    std::unique_ptr<Xvfb> m_server;
    std::unique_ptr<XClient> m_client;
    // Windows of the current row, in the order of its window list, so that a row's indices can be
    // looked up here; cleanup empties it for the next row.
    QList<xcb_window_t> m_windows;
    // Built along with the test object, before initTestCase sets DISPLAY, so the rows depend on it
    // connecting when asked, not when constructed.
    X11WindowTitleLister m_lister; // one for the whole test: it keeps its connection
};

void TestX11WindowTitleLister::initTestCase()
{
    // A missing server program skips the whole test on a developer's machine but fails it under
    // CI, where a skip could go unnoticed.
    if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty()) {
        const char *why = "Xvfb is not installed (scripts/install-deps.sh installs it)";
        if (test::underCi())
            QFAIL(why);
        QSKIP(why);
    }
    m_server = std::make_unique<Xvfb>();
    QVERIFY2(!m_server->display().isEmpty(), qPrintable(QStringLiteral("Xvfb did not start: ") + m_server->error()));
    test::setEnv("DISPLAY", m_server->display());
    m_client = std::make_unique<XClient>(m_server->display());
    QVERIFY(m_client->isConnected());
}

void TestX11WindowTitleLister::cleanupTestCase()
{
    m_client.reset();
    m_server.reset();
}

void TestX11WindowTitleLister::cleanup()
{
    // There is no client when initTestCase was skipped or failed before making one.
    if (!m_client)
        return;
    for (const xcb_window_t window : std::as_const(m_windows))
        m_client->destroyWindow(window);
    m_windows.clear();
    // Both lists are removed, not just overwritten by the next row: a row that sets no stacking
    // list must find none, or it would be answered from the destroyed windows of an earlier row.
    m_client->deleteProperty(m_client->root(), m_client->atom("_NET_CLIENT_LIST_STACKING"));
    m_client->deleteProperty(m_client->root(), m_client->atom("_NET_CLIENT_LIST"));
    QVERIFY(m_client->sync());
    // Tests that point DISPLAY elsewhere or unset it rely on this to leave the shared server in
    // place for what runs next.
    if (m_server)
        test::setEnv("DISPLAY", m_server->display());
}

// Creates the windows first and the lists after, since the lists need the window ids. Expects
// m_windows to be empty at the start, and returns false if the server did not answer.
bool TestX11WindowTitleLister::showWindows(const QList<TestWindow> &windows, const QList<int> &stacking,
                                           const QList<int> &clients)
{
    XClient &x = *m_client;
    const xcb_atom_t pidAtom = x.atom("_NET_WM_PID");
    const xcb_atom_t nameAtom = x.atom("_NET_WM_NAME");
    const xcb_atom_t utf8 = x.atom("UTF8_STRING");
    for (const TestWindow &shown : windows) {
        const xcb_window_t window = x.createWindow();
        m_windows.append(window);
        x.setCardinal(window, pidAtom, shown.pid);
        if (shown.netName)
            x.setText(window, nameAtom, utf8, shown.netName->toUtf8());
        if (shown.wmName)
            x.setText(window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, *shown.wmName);
    }
    const auto ids = [this](const QList<int> &indices) {
        QList<xcb_window_t> result;
        for (const int i : indices)
            result.append(m_windows.at(i));
        return result;
    };
    // An empty index list leaves the property absent, which is a different case from a property
    // holding no windows.
    if (!stacking.isEmpty())
        x.setWindows(x.atom("_NET_CLIENT_LIST_STACKING"), ids(stacking));
    if (!clients.isEmpty())
        x.setWindows(x.atom("_NET_CLIENT_LIST"), ids(clients));
    // The lister asks over another connection, and the server keeps no order between connections;
    // without this round trip it could look before the windows are there.
    return x.sync();
}

void TestX11WindowTitleLister::frontWindowTitle_data()
{
    QTest::addColumn<QList<TestWindow>>("windows");
    QTest::addColumn<QList<int>>("stacking");
    QTest::addColumn<QList<int>>("clients");
    QTest::addColumn<QList<qint64>>("pids");
    QTest::addColumn<std::optional<QString>>("title");

    using Title = std::optional<QString>;
    const QString meet = QStringLiteral("Weekly - Google Meet - Chromium");
    QTest::newRow("the process's window")
        << QList{titled(100, meet)} << QList{0} << QList{0} << QList<qint64>{100} << Title(meet);
    // The two lists disagree on purpose: the stacking list ends with Front and the client list
    // with Back, so the expected title shows that stacking decides.
    QTest::newRow("its front-most window")
        << QList{titled(100, QStringLiteral("Back")), titled(100, QStringLiteral("Front"))} << QList{0, 1}
        << QList{1, 0} << QList<qint64>{100} << Title(QStringLiteral("Front"));
    QTest::newRow("other processes' windows in front are passed over")
        << QList{titled(100, QStringLiteral("Mine")), titled(200, QStringLiteral("Theirs"))} << QList{0, 1}
        << QList{0, 1} << QList<qint64>{100} << Title(QStringLiteral("Mine"));
    // Window 0 is on top, yet its process 100 comes last in the ids and its window first in the
    // client list, so neither of those orders could give Browser.
    QTest::newRow("the front-most of any of the processes")
        << QList{titled(100, QStringLiteral("Browser")), titled(101, QStringLiteral("Helper"))} << QList{1, 0}
        << QList{0, 1} << QList<qint64>{101, 100} << Title(QStringLiteral("Browser"));
    // From the top down, window 2 has no title property and window 1 an empty one; both are
    // skipped and window 0 answers.
    QTest::newRow("an untitled window in front is passed over")
        << QList{titled(100, QStringLiteral("Titled")), TestWindow{100, QString()}, TestWindow{100, std::nullopt}}
        << QList{0, 1, 2} << QList{0, 1, 2} << QList<qint64>{100} << Title(QStringLiteral("Titled"));
    // The byte E9 is é in Latin-1 and would not be valid UTF-8 here, so the row passes only if
    // WM_NAME is decoded as Latin-1.
    QTest::newRow("old-style title") << QList{TestWindow{100, std::nullopt, QByteArray("Caf\xe9")}} << QList{0}
                                     << QList{0} << QList<qint64>{100} << Title(QStringLiteral("Café"));
    QTest::newRow("UTF-8 title first") << QList{TestWindow{100, QStringLiteral("ニコニコ動画 — Mozilla Firefox"),
                                                           QByteArray("old")}}
                                       << QList{0} << QList{0} << QList<qint64>{100}
                                       << Title(QStringLiteral("ニコニコ動画 — Mozilla Firefox"));
    // Without the stacking order, the newest window is taken to be in front.
    QTest::newRow("client list only") << QList{titled(100, QStringLiteral("Older")),
                                               titled(100, QStringLiteral("Newer"))}
                                      << QList<int>{} << QList{0, 1} << QList<qint64>{100}
                                      << Title(QStringLiteral("Newer"));
    QTest::newRow("no window of the process")
        << QList{titled(200, QStringLiteral("Theirs"))} << QList{0} << QList{0} << QList<qint64>{100} << Title();
    // The window exists with a matching owner and title, but no list names it, so no title is
    // expected.
    QTest::newRow("no client list (no window manager)")
        << QList{titled(100, QStringLiteral("Unlisted"))} << QList<int>{} << QList<int>{} << QList<qint64>{100}
        << Title();
    QTest::newRow("no processes") << QList{titled(100, meet)} << QList{0} << QList{0} << QList<qint64>{} << Title();
}

void TestX11WindowTitleLister::frontWindowTitle()
{
    QFETCH(QList<TestWindow>, windows);
    QFETCH(QList<int>, stacking);
    QFETCH(QList<int>, clients);
    QFETCH(QList<qint64>, pids);
    QFETCH(std::optional<QString>, title);

    QVERIFY(showWindows(windows, stacking, clients));

    QCOMPARE(m_lister.frontWindowTitle(pids), title);
}

void TestX11WindowTitleLister::noDisplay_data()
{
    QTest::addColumn<QString>("display"); // empty: DISPLAY unset

    QTest::newRow("no DISPLAY") << QString();
    QTest::newRow("no server at DISPLAY") << QStringLiteral(":%1").arg(std::numeric_limits<uint16_t>::max() - 1);
}

void TestX11WindowTitleLister::noDisplay()
{
    QFETCH(QString, display);
    // A matching window is shown on the shared server first, so a lister that reached that server
    // anyway would answer "Somewhere" and fail the test.
    QVERIFY(showWindows({titled(100, QStringLiteral("Somewhere"))}, {0}, {0}));
    if (display.isEmpty())
        qunsetenv("DISPLAY");
    else
        test::setEnv("DISPLAY", display);
    // A new lister is needed because the shared one may already hold a connection and would not
    // look at DISPLAY.
    X11WindowTitleLister lister;

    QCOMPARE(lister.frontWindowTitle({100}), std::optional<QString>());
    // Asked twice, since the call after a failed connection must give the same result as the
    // first.
    QCOMPARE(lister.frontWindowTitle({100}), std::optional<QString>());
}

void TestX11WindowTitleLister::serverGoesAway()
{
    // A second server of its own, so that stopping it leaves the shared one running for the end of
    // this test and for others.
    auto server = std::make_unique<Xvfb>();
    QVERIFY(!server->display().isEmpty());
    test::setEnv("DISPLAY", server->display());
    X11WindowTitleLister lister;
    {
        XClient client(server->display());
        QVERIFY(client.isConnected());
        const xcb_window_t window = client.createWindow();
        client.setCardinal(window, client.atom("_NET_WM_PID"), 300);
        client.setText(window, client.atom("_NET_WM_NAME"), client.atom("UTF8_STRING"), "First server");
        client.setWindows(client.atom("_NET_CLIENT_LIST"), {window});
        QVERIFY(client.sync());
        QCOMPARE(lister.frontWindowTitle({300}), std::optional<QString>(QStringLiteral("First server")));

        // Gone while the lister holds its connection: no title, and the process lives on.
        server->stop();
        QCOMPARE(lister.frontWindowTitle({300}), std::optional<QString>());
        // DISPLAY still names the stopped server here, so a new attempt to connect finds nothing
        // either.
        QCOMPARE(lister.frontWindowTitle({300}), std::optional<QString>());
    }

    // A server at DISPLAY again: the next call connects to it.
    test::setEnv("DISPLAY", m_server->display());
    // The same process id with another title: the answer tells which server was read, and an old
    // title kept by the lister would show.
    QVERIFY(showWindows({titled(300, QStringLiteral("Second server"))}, {0}, {0}));
    QCOMPARE(lister.frontWindowTitle({300}), std::optional<QString>(QStringLiteral("Second server")));
}

// The guiless main makes a QCoreApplication, so the test program itself needs no display to start.
QTEST_GUILESS_MAIN(TestX11WindowTitleLister)
#include "tst_x11windowtitlelister.moc"
