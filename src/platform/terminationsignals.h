#pragma once

#include "platform/logindlock.h"

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <memory>

class QDBusMessage;
class QSocketNotifier;

namespace tovra {

// Tells the program, once, that it is about to end, whatever ends it:
//
//   - SIGTERM, SIGINT or SIGHUP (the desktop's or the system's shut-down, kill, Ctrl-C, the
//     terminal it was started from going away): the handler only
//     writes the signal's number into a pipe, which a socket notifier reads on the main thread;
//     after the first one the default action is back, so a second signal ends the process at once;
//   - logind on the system bus: PrepareForShutdown(true) (the computer is shutting down or
//     rebooting) and SessionRemoved for this process's login session (XDG_SESSION_ID). While the
//     watch runs it holds a "delay" inhibitor lock on shutdown, released once terminating() has
//     been handled, so logind waits (up to its InhibitDelayMaxSec) for the last save;
//   - the application: QCoreApplication::aboutToQuit, and QGuiApplication::commitDataRequest
//     (the desktop session manager ends the session) when the application is a GUI one.
//
// terminating() is emitted on the main thread, at most once per object, with the reason
// ("SIGTERM", "SIGINT", "SIGHUP", "shutdown", "session-removed", "commit-data", "quit"). The slots
// connected to it do the last synchronous work (the controller's endForTermination); after a
// signal or logind the owner then quits the event loop (quitRequested() says whether it should).
// Only one object may hold the process's signal handlers at a time; a second one watches only
// logind and the application. Main thread.
class TerminationSignals : public QObject
{
    Q_OBJECT

public:
    // `bus`: where logind is asked (the system bus; tests pass a bus of their own). Without a
    // reachable bus, or without logind on it, the other sources still work.
    explicit TerminationSignals(QDBusConnection bus = QDBusConnection::systemBus(), QObject *parent = nullptr);
    ~TerminationSignals() override;

    TerminationSignals(const TerminationSignals &) = delete;
    TerminationSignals &operator=(const TerminationSignals &) = delete;

    bool hasFired() const { return m_fired; }
    // Whether this object installed the handlers of SIGTERM, SIGINT and SIGHUP.
    bool ownsSignalHandlers() const { return m_ownsHandlers; }
    // Whether a shut-down inhibitor lock is held.
    bool holdsInhibitor() const;
    // True after a source that does not end the event loop by itself (a signal, logind): the
    // owner should quit once terminating() has been handled.
    bool quitRequested() const { return m_quitRequested; }

    // The logind names.
    static constexpr const char *loginService = Logind::service;
    static constexpr const char *loginPath = Logind::path;
    static constexpr const char *loginManager = Logind::manager;

Q_SIGNALS:
    void terminating(const QString &reason);

private Q_SLOTS:
    void readSignalPipe();
    void prepareForShutdown(bool start);
    void sessionRemoved(const QDBusMessage &message);

private:
    void installSignalHandlers();
    void watchLogind();
    void watchApplication();
    void fire(const QString &reason, bool quit);

    struct Inhibitor;

    QDBusConnection m_bus;
    QSocketNotifier *m_notifier = nullptr;
    std::unique_ptr<Inhibitor> m_inhibitor;
    QString m_sessionID; // this process's login session, from XDG_SESSION_ID
    bool m_ownsHandlers = false;
    bool m_fired = false;
    bool m_quitRequested = false;
};

} // namespace tovra
