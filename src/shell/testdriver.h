#pragma once

#include "core/async/lifetimeguard.h"
#include "core/async/task.h"

#include <QObject>
#include <QString>
#include <QStringList>

class QSocketNotifier;

namespace tovra {

class AppState;
class AppWindows;
class StatusItem;

// Drives the running program for the end-to-end test: one command a line on standard input,
// one answer a line on standard output ("E2E " and a JSON object), in the order of the commands.
// Only a test build of the program creates it, and only when TOVRA_TEST_DRIVER is "1". Commands:
//   state                    the live session, the saved sessions (their lines read by the
//                            history on the thread pool), the visible windows
//   shot NAME                pictures of every visible window into $TOVRA_SHOTS (NAME-<object>.png)
//   click NAME               clicks the visible button with that object name, text, accessible
//                            name or class name (in that order)
//   set NAME TEXT            puts TEXT into the visible text field found the same way
//   record                   the main window's record button
//   menu ACTION              the tray menu's item: toggle, window, settings, updates
//   enter NAME               presses Return in that widget
//   select ID | live         shows a saved session (or the live one) in the main window
//   search TEXT              types TEXT into the main window's search
//   widgets                  the visible buttons and fields (object name, class, text)
//   quit                     ends the application as its menu does
class TestDriver final : public QObject
{
    Q_OBJECT

public:
    TestDriver(AppState &state, AppWindows &windows, StatusItem *tray, QObject *parent = nullptr);
    ~TestDriver() override;

private:
    void readCommands();
    // Answers the commands waiting, one after another, until none is left.
    Task<void> answerCommands(LifetimeGuard::Watch watch);
    QString run(const QString &line);
    Task<QString> state();

    AppState &m_state;
    AppWindows &m_windows;
    StatusItem *m_tray;
    QSocketNotifier *m_input;
    QByteArray m_pending;
    QStringList m_commands; // read, not yet answered
    TaskHandle m_answering;
    LifetimeGuard m_guard; // last: ends every watch before the fields go
};

} // namespace tovra
