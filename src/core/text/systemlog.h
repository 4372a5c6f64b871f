#pragma once

#include <QString>

#include <functional>

namespace tovra {

// The system log (syslog(3); the journal on most systems). Messages are always passed as the
// argument of a fixed format, never as the format itself.
namespace SystemLog {

enum class Level { Error = 1, Info };

void write(Level level, const QString &message);

// Tests install a sink that receives every message in place of syslog; an empty function
// restores syslog.
void setSinkForTesting(std::function<void(Level, const QString &)> sink);

} // namespace SystemLog

} // namespace tovra
