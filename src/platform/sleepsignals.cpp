/*
 * Turns logind's single PrepareForSleep signal, true before a sleep and false after it, into
 * willSleep() and didWake(), while the descriptor in m_lock makes the sleep wait. The constructor
 * subscribes and then requests the lock, whose answer arrives in a callback; a wake requests it
 * again when none is held. A missing bus and a refused lock share m_reportedMissing, so only the
 * first is logged.
 */
#include "platform/sleepsignals.h"

#include "core/text/debuglog.h"
#include "platform/logindlock.h"

#include <QDBusUnixFileDescriptor>

namespace tovra {

struct SleepSignals::Lock
{
    QDBusUnixFileDescriptor fd; // closing it releases the lock
};

SleepSignals::SleepSignals(QDBusConnection bus, QObject *parent)
    : QObject(parent)
    , m_bus(std::move(bus))
    , m_lock(std::make_unique<Lock>())
{
    if (!m_bus.isConnected()) {
        m_reportedMissing = true;
        DebugLog::log(QStringLiteral("sleep: no system bus; sleep and wake are not followed"));
        return;
    }
    m_bus.connect(QString::fromLatin1(Logind::service), QString::fromLatin1(Logind::path),
                  QString::fromLatin1(Logind::manager), QStringLiteral("PrepareForSleep"), this,
                  SLOT(prepareForSleep(bool)));
    takeLock();
}

SleepSignals::~SleepSignals() = default;

bool SleepSignals::holdsInhibitor() const
{
    return m_lock->fd.isValid();
}

void SleepSignals::takeLock()
{
    Logind::requestDelayLock(m_bus, QStringLiteral("sleep"), QStringLiteral("Pausing the capture"), this,
                             [this](const QDBusUnixFileDescriptor &lock, const QString &error) {
                                 if (lock.isValid()) {
                                     // The stored copy keeps the descriptor open after the
                                     // callback's argument is gone, and with it the lock.
                                     m_lock->fd = lock;
                                     return;
                                 }
                                 // A wake without a lock asks again, so a logind that keeps
                                 // refusing would otherwise add a line after each sleep.
                                 if (!m_reportedMissing) {
                                     m_reportedMissing = true;
                                     DebugLog::log(QStringLiteral("sleep: no sleep inhibitor (%1); sleep and wake are "
                                                                  "followed only when logind reports them")
                                                       .arg(error));
                                 }
                             });
}

void SleepSignals::prepareForSleep(bool start)
{
    if (start) {
        DebugLog::log(QStringLiteral("sleep: going to sleep"));
        // Directly connected slots run inside this call; a queued slot would run only after the
        // lock below is released.
        Q_EMIT willSleep();
        // The work before the sleep is done: logind may go on.
        m_lock->fd = QDBusUnixFileDescriptor();
        return;
    }
    DebugLog::log(QStringLiteral("sleep: woke up"));
    // Still valid if the lock's answer arrived after the release above; that lock is then kept and
    // no second one requested.
    if (!m_lock->fd.isValid())
        takeLock();
    Q_EMIT didWake();
}

} // namespace tovra
