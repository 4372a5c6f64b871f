/*
 * Sends logind's Inhibit call without blocking and passes the outcome to the caller's callback
 * when the reply arrives.
 */
#include "platform/logindlock.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>
#include <QObject>

namespace tovra::Logind {

void requestDelayLock(QDBusConnection bus, const QString &what, const QString &why, QObject *context,
                      std::function<void(const QDBusUnixFileDescriptor &lock, const QString &error)> done)
{
    QDBusMessage inhibit = QDBusMessage::createMethodCall(QString::fromLatin1(service), QString::fromLatin1(path),
                                                          QString::fromLatin1(manager), QStringLiteral("Inhibit"));
    // Inhibit takes its arguments in this order: what, who, why, mode.
    inhibit << what << QStringLiteral("Tovra") << why << QStringLiteral("delay");
    // The context is the watcher's parent, so destroying it also destroys a watcher still waiting.
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(inhibit), context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context,
                     [done = std::move(done)](QDBusPendingCallWatcher *call) {
                         // A reply of another type than a file descriptor also counts as an error
                         // here.
                         const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *call;
                         // Deleted later, not at once, because the watcher is still emitting this
                         // signal.
                         call->deleteLater();
                         if (reply.isError())
                             done(QDBusUnixFileDescriptor(), reply.error().message());
                         else
                             done(reply.value(), QString());
                     });
}

} // namespace tovra::Logind
