#pragma once

#include <QDBusConnection>
#include <QString>

#include <functional>

class QDBusUnixFileDescriptor;
class QObject;

namespace tovra {

// logind's names, and its "delay" inhibitor locks: while the program holds one (an open file
// descriptor), logind waits for it (up to its InhibitDelayMaxSec) before it goes on with what
// the lock names; closing every copy of the descriptor releases it.
namespace Logind {

inline constexpr const char *service = "org.freedesktop.login1";
inline constexpr const char *path = "/org/freedesktop/login1";
inline constexpr const char *manager = "org.freedesktop.login1.Manager";

// Asks for a delay lock on `what` ("shutdown", "sleep") for `why`. `done` runs on the main
// thread with the lock, or with an invalid descriptor and the error's message; not at all once
// `context` is gone.
void requestDelayLock(QDBusConnection bus, const QString &what, const QString &why, QObject *context,
                      std::function<void(const QDBusUnixFileDescriptor &lock, const QString &error)> done);

} // namespace Logind

} // namespace tovra
