// The program's windows under a real window manager (openbox on a private X server): at every
// launch the first-run onboarding ends up in front of the main window and focused, a click on the
// blocked main window brings it forward again, and the settings window opens centred on the main
// window. What the window manager did is read from the X server (the EWMH stacking list and the
// active window) and compared with what Qt believes.

#include "core/settings/appsettings.h"
#include "settings_ui/settingswindow.h"
#include "shell/applaunch.h"
#include "shell/appwindows.h"
#include "shell/mainwindow.h"
#include "shelltesting.h"
#include "testsupport.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QDialog>
#include <QTest>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>

using namespace tovra;
using namespace tovra::test;

namespace {

// A connection of the test's own to the X server the application runs on, for what the window
// manager decided and for clicks that reach the server as a user's do (the X test extension).
class X11Desk
{
public:
    X11Desk()
    {
        m_connection = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(m_connection))
            return;
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
        m_stacking = atom("_NET_CLIENT_LIST_STACKING");
        m_active = atom("_NET_ACTIVE_WINDOW");
        m_requestExtents = atom("_NET_REQUEST_FRAME_EXTENTS");
        m_frameExtents = atom("_NET_FRAME_EXTENTS");
    }
    ~X11Desk()
    {
        if (m_connection)
            xcb_disconnect(m_connection);
    }
    X11Desk(const X11Desk &) = delete;
    X11Desk &operator=(const X11Desk &) = delete;

    bool isOpen() const { return m_connection && !xcb_connection_has_error(m_connection) && m_root; }

    // The managed windows from the bottom of the stack to the top.
    QList<xcb_window_t> stacking() const { return windows(m_root, m_stacking); }
    xcb_window_t active() const
    {
        const QList<xcb_window_t> list = windows(m_root, m_active);
        return list.isEmpty() ? 0 : list.first();
    }
    // Whether the window lies above the other one in the window manager's stack.
    bool above(xcb_window_t upper, xcb_window_t lower) const
    {
        const QList<xcb_window_t> list = stacking();
        return list.contains(upper) && list.contains(lower) && list.indexOf(upper) > list.indexOf(lower);
    }
    // The window's frame on the screen, the decoration included.
    QRect frame(xcb_window_t window) const
    {
        const auto geometry =
            reply(xcb_get_geometry_reply(m_connection, xcb_get_geometry(m_connection, window), nullptr));
        const auto origin = reply(xcb_translate_coordinates_reply(
            m_connection, xcb_translate_coordinates(m_connection, window, m_root, 0, 0), nullptr));
        if (!geometry || !origin)
            return {};
        const QList<quint32> extents = cardinals(window, m_frameExtents); // left, right, top, bottom
        const QMargins margins = extents.size() == 4
            ? QMargins(int(extents[0]), int(extents[2]), int(extents[1]), int(extents[3]))
            : QMargins();
        return QRect(origin->dst_x, origin->dst_y, geometry->width, geometry->height).marginsAdded(margins);
    }

    // A press and release of the first button at a point of the screen.
    void click(QPoint at)
    {
        xcb_test_fake_input(m_connection, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, m_root, qint16(at.x()),
                            qint16(at.y()), 0);
        xcb_test_fake_input(m_connection, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, m_root, 0, 0, 0);
        xcb_test_fake_input(m_connection, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, m_root, 0, 0, 0);
        xcb_flush(m_connection);
    }

    // A press and release of the key that types the keysym.
    bool typeKey(quint32 keysym)
    {
        const xcb_setup_t *setup = xcb_get_setup(m_connection);
        const int count = setup->max_keycode - setup->min_keycode + 1;
        const auto mapping = reply(xcb_get_keyboard_mapping_reply(
            m_connection, xcb_get_keyboard_mapping(m_connection, setup->min_keycode, uint8_t(count)), nullptr));
        if (!mapping)
            return false;
        const xcb_keysym_t *syms = xcb_get_keyboard_mapping_keysyms(mapping.get());
        for (int code = 0; code < count; ++code) {
            for (int column = 0; column < mapping->keysyms_per_keycode; ++column) {
                if (syms[code * mapping->keysyms_per_keycode + column] != keysym)
                    continue;
                const auto keycode = uint8_t(setup->min_keycode + code);
                xcb_test_fake_input(m_connection, XCB_KEY_PRESS, keycode, XCB_CURRENT_TIME, m_root, 0, 0, 0);
                xcb_test_fake_input(m_connection, XCB_KEY_RELEASE, keycode, XCB_CURRENT_TIME, m_root, 0, 0, 0);
                xcb_flush(m_connection);
                return true;
            }
        }
        return false;
    }

    // Asks the window manager to activate the window as a pager does (no focus-stealing rule
    // applies to such a request).
    void activateAsPager(xcb_window_t window)
    {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = m_active;
        event.data.data32[0] = 2; // the request comes from a pager
        event.data.data32[1] = XCB_CURRENT_TIME;
        sendToRoot(event);
        xcb_flush(m_connection);
    }

    // Returns once the window manager has handled everything sent to it before the call: it
    // answers a frame-extents request of a new window only after the events queued before it.
    bool syncWithWindowManager()
    {
        const xcb_window_t probe = xcb_generate_id(m_connection);
        xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, probe, m_root, 0, 0, 10, 10, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = probe;
        event.type = m_requestExtents;
        sendToRoot(event);
        xcb_flush(m_connection);
        const bool answered = spinUntil([&] { return cardinals(probe, m_frameExtents).size() == 4; });
        xcb_destroy_window(m_connection, probe);
        xcb_flush(m_connection);
        return answered;
    }

private:
    template<class T>
    static std::unique_ptr<T, decltype(&std::free)> reply(T *value)
    {
        return {value, &std::free};
    }

    xcb_atom_t atom(const char *name) const
    {
        const auto answer = reply(xcb_intern_atom_reply(
            m_connection, xcb_intern_atom(m_connection, 0, uint16_t(std::strlen(name)), name), nullptr));
        return answer ? answer->atom : xcb_atom_t(XCB_ATOM_NONE);
    }

    QList<quint32> cardinals(xcb_window_t window, xcb_atom_t property) const
    {
        const auto answer = reply(xcb_get_property_reply(
            m_connection, xcb_get_property(m_connection, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024),
            nullptr));
        QList<quint32> values;
        if (!answer || answer->format != 32)
            return values;
        const auto *data = static_cast<const quint32 *>(xcb_get_property_value(answer.get()));
        const int count = xcb_get_property_value_length(answer.get()) / 4;
        for (int i = 0; i < count; ++i)
            values << data[i];
        return values;
    }

    QList<xcb_window_t> windows(xcb_window_t window, xcb_atom_t property) const
    {
        QList<xcb_window_t> list;
        for (const quint32 value : cardinals(window, property))
            list << xcb_window_t(value);
        return list;
    }

    void sendToRoot(const xcb_client_message_event_t &event)
    {
        xcb_send_event(m_connection, 0, m_root,
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char *>(&event));
    }

    xcb_connection_t *m_connection = nullptr;
    xcb_window_t m_root = 0;
    xcb_atom_t m_stacking = XCB_ATOM_NONE;
    xcb_atom_t m_active = XCB_ATOM_NONE;
    xcb_atom_t m_requestExtents = XCB_ATOM_NONE;
    xcb_atom_t m_frameExtents = XCB_ATOM_NONE;
};

} // namespace

class TestWindowStacking : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void onboardingInFrontAtEveryLaunch();
    void settingsWindowOpensCentredOnTheMainWindow();
    void escapeClosesAnOpenListFirst();

private:
    // Lets the window manager and the application answer each other until neither changes what
    // the other sees: the stack, the active window and Qt's active window stay as they are over
    // two rounds.
    void settle();
    // Why the sheet is not in front of the main window and focused; empty when it is.
    QString sheetNotInFront(QWidget *main, QDialog *sheet);

    std::unique_ptr<X11Desk> m_desk;
};

void TestWindowStacking::initTestCase()
{
    TOVRA_REQUIRE_DAEMON("TOVRA_TEST_WM", "window manager");
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
    m_desk = std::make_unique<X11Desk>();
    QVERIFY(m_desk->isOpen());
}

void TestWindowStacking::settle()
{
    auto seen = [this] {
        QList<quint64> state;
        for (const xcb_window_t window : m_desk->stacking())
            state << window;
        state << m_desk->active() << quint64(QApplication::activeWindow() ? QApplication::activeWindow()->winId() : 0);
        return state;
    };
    QList<quint64> before = seen();
    for (int round = 0, calm = 0; round < 50 && calm < 2; ++round) {
        QVERIFY(m_desk->syncWithWindowManager());
        QCoreApplication::processEvents();
        const QList<quint64> now = seen();
        calm = now == before ? calm + 1 : 0;
        before = now;
    }
}

QString TestWindowStacking::sheetNotInFront(QWidget *main, QDialog *sheet)
{
    if (!sheet || !sheet->isVisible())
        return QStringLiteral("no onboarding shown");
    const xcb_window_t sheetWindow = xcb_window_t(sheet->winId());
    const xcb_window_t mainWindow = xcb_window_t(main->winId());
    if (!m_desk->above(sheetWindow, mainWindow))
        return QStringLiteral("the onboarding is stacked below the main window");
    if (m_desk->active() != sheetWindow)
        return QStringLiteral(
                   "the window manager's active window is %1, not the onboarding (%2; the main window is %3)")
            .arg(m_desk->active())
            .arg(sheetWindow)
            .arg(mainWindow);
    if (QApplication::activeWindow() != sheet)
        return QStringLiteral("Qt's active window is not the onboarding");
    if (!sheet->isAncestorOf(QApplication::focusWidget()))
        return QStringLiteral("the keyboard focus is outside the onboarding");
    return {};
}

void TestWindowStacking::onboardingInFrontAtEveryLaunch()
{
    for (int launch = 1; launch <= 9; ++launch) {
        TraylessLaunch app(false);
        QVERIFY(app.launcher->run(QProcessEnvironment()));
        MainWindow *main = app.mainWindow();
        QVERIFY(main && main->isVisible());
        QVERIFY(spinUntil([&] { return main->onboardingSheet() && main->onboardingSheet()->isVisible(); }));
        QDialog *sheet = main->onboardingSheet();
        settle();
        const QString launched = sheetNotInFront(main, sheet);
        QVERIFY2(launched.isEmpty(), qPrintable(QStringLiteral("launch %1: %2").arg(launch).arg(launched)));

        // The main window is brought up over the sheet (as a pager or the task bar does), then
        // clicked where the sheet does not cover it: the sheet comes forward again.
        m_desk->activateAsPager(xcb_window_t(main->winId()));
        settle();
        const QRect mainFrame = m_desk->frame(xcb_window_t(main->winId()));
        const QRect sheetFrame = m_desk->frame(xcb_window_t(sheet->winId()));
        QVERIFY(!mainFrame.isEmpty() && !sheetFrame.isEmpty());
        const QPoint outside(mainFrame.left() + 40, mainFrame.bottom() - 20);
        QVERIFY2(!sheetFrame.contains(outside), "the sheet covers the whole main window");
        m_desk->click(outside);
        settle();
        const QString clicked = sheetNotInFront(main, sheet);
        QVERIFY2(
            clicked.isEmpty(),
            qPrintable(QStringLiteral("launch %1, after a click on the main window: %2").arg(launch).arg(clicked)));
    }
}

void TestWindowStacking::settingsWindowOpensCentredOnTheMainWindow()
{
    TraylessLaunch app(true);
    QVERIFY(app.launcher->run(QProcessEnvironment()));
    MainWindow *main = app.mainWindow();
    // Away from the screen's centre, so that a window centred on the screen would not pass.
    main->move(60, 40);
    settle();
    app.windows->openSettings();
    SettingsWindow *settings = app.windows->settingsWindow();
    QVERIFY(settings);
    QVERIFY(spinUntil([&] { return settings->isVisible(); }));
    settle();
    const QRect mainFrame = m_desk->frame(xcb_window_t(main->winId()));
    const QRect settingsFrame = m_desk->frame(xcb_window_t(settings->winId()));
    QVERIFY(!settingsFrame.isEmpty());
    const QPoint offset = settingsFrame.center() - mainFrame.center();
    QVERIFY2(offset.manhattanLength() <= 4,
             qPrintable(QStringLiteral("settings at %1,%2 %3×%4, main window at %5,%6 %7×%8")
                            .arg(settingsFrame.x())
                            .arg(settingsFrame.y())
                            .arg(settingsFrame.width())
                            .arg(settingsFrame.height())
                            .arg(mainFrame.x())
                            .arg(mainFrame.y())
                            .arg(mainFrame.width())
                            .arg(mainFrame.height())));
    QVERIFY(m_desk->above(xcb_window_t(settings->winId()), xcb_window_t(main->winId())));

    // Moved by the user and opened again: it stays where it was put.
    settings->move(settings->pos() + QPoint(30, 20));
    settle();
    const QRect moved = m_desk->frame(xcb_window_t(settings->winId()));
    settings->close();
    settle();
    app.windows->openSettings();
    QVERIFY(spinUntil([&] { return settings->isVisible(); }));
    settle();
    QCOMPARE(m_desk->frame(xcb_window_t(settings->winId())).topLeft(), moved.topLeft());
}

// Escape typed on the keyboard while a list of the settings window is open closes the list; the
// next one closes the window.
void TestWindowStacking::escapeClosesAnOpenListFirst()
{
    constexpr quint32 escapeKeysym = 0xff1b;
    TraylessLaunch app(true);
    QVERIFY(app.launcher->run(QProcessEnvironment()));
    app.windows->openSettings();
    SettingsWindow *settings = app.windows->settingsWindow();
    QVERIFY(spinUntil([&] { return settings->isVisible(); }));
    settle();
    QVERIFY(spinUntil([&] { return QApplication::activeWindow() == settings; }));
    auto *picker = settings->findChild<QComboBox *>();
    QVERIFY(picker);
    picker->setFocus();
    picker->showPopup();
    QVERIFY(spinUntil([&] { return picker->view()->isVisible(); }));
    settle();
    QVERIFY(m_desk->typeKey(escapeKeysym));
    QVERIFY(spinUntil([&] { return !picker->view()->isVisible(); }));
    settle();
    QVERIFY2(settings->isVisible(), "the settings window closed with the list");
    QVERIFY(spinUntil([&] { return QApplication::activeWindow() == settings; }));
    QVERIFY(m_desk->typeKey(escapeKeysym));
    QVERIFY(spinUntil([&] { return !settings->isVisible(); }));
}

QTEST_MAIN(TestWindowStacking)
#include "tst_windowstacking.moc"
