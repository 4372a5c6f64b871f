#include "core/text/systemlog.h"

#include <mutex>

#include <syslog.h>

namespace tovra::SystemLog {

namespace {

std::mutex &sinkMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::function<void(Level, const QString &)> &sink()
{
    static std::function<void(Level, const QString &)> instance;
    return instance;
}

} // namespace

void write(Level level, const QString &message)
{
    {
        std::lock_guard lock(sinkMutex());
        if (sink()) {
            sink()(level, message);
            return;
        }
    }
    static std::once_flag opened;
    std::call_once(opened, [] { openlog("tovra", LOG_PID, LOG_USER); });
    const int priority = level == Level::Error ? LOG_ERR : LOG_INFO;
    syslog(priority, "%s", message.toUtf8().constData());
}

void setSinkForTesting(std::function<void(Level, const QString &)> sinkFunction)
{
    std::lock_guard lock(sinkMutex());
    sink() = std::move(sinkFunction);
}

} // namespace tovra::SystemLog
