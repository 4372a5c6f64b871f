#pragma once

#include <QDBusConnection>
#include <QObject>

#include <memory>

namespace tovra {

// Tells the program when the computer goes to sleep and when it wakes, from logind's
// PrepareForSleep on the system bus. While it watches it holds a "delay" inhibitor lock on
// sleep, so logind waits (up to its InhibitDelayMaxSec) until the slots of willSleep() have run;
// the lock is released right after them and taken again at the wake. Without a bus or without
// logind on it nothing is reported (written once to the debug log). Main thread.
class SleepSignals : public QObject
{
    Q_OBJECT

public:
    // `bus`: where logind is asked (the system bus; tests pass a bus of their own).
    explicit SleepSignals(QDBusConnection bus = QDBusConnection::systemBus(), QObject *parent = nullptr);
    ~SleepSignals() override;

    SleepSignals(const SleepSignals &) = delete;
    SleepSignals &operator=(const SleepSignals &) = delete;

    // Whether a sleep inhibitor lock is held.
    bool holdsInhibitor() const;

Q_SIGNALS:
    // The computer is about to sleep; the slots do their work before returning.
    void willSleep();
    // The computer has woken up.
    void didWake();

private Q_SLOTS:
    void prepareForSleep(bool start);

private:
    void takeLock();

    struct Lock;

    QDBusConnection m_bus;
    std::unique_ptr<Lock> m_lock;
    bool m_reportedMissing = false;
};

} // namespace tovra
