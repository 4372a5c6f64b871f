/*
 * Helpers with which tests wait for asynchronous work, set up their process environment and read
 * the system log. Waits go through spinUntil(), which on the calling thread runs Qt's events and
 * then the main executor; runToEnd() adds a virtual clock to that loop. The environment helpers
 * change the whole process, so they belong before the code that reads those variables.
 * SystemLogCapture gathers lines under a mutex, and its readers flush the debug log first.
 */
#include "testsupport.h"

#include "core/text/debuglog.h"
#include "core/text/systemlog.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <chrono>
#include <thread>
#include <utility>

namespace tovra::test {

bool spinUntil(const std::function<bool()> &done, int guardMs)
{
    QDeadlineTimer guard(guardMs);
    // Between two passes the thread sleeps for half a millisecond: a loop that only polled would
    // take a whole core from the threads the test waits for (on a machine of two cores, half of
    // it), and the sleep also bounds how late a predicate that another thread makes true is seen.
    bool first = true;
    while (!done()) {
        // Looked at only after the predicate, so a condition that already holds succeeds even with
        // guardMs 0, and one met during the last pass still counts.
        if (guard.hasExpired())
            return false;
        if (!first)
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        first = false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        mainthread::drain();
    }
    return true;
}

bool runToEnd(Task<void> task, VirtualClock &clock)
{
    auto probe = startTask(std::move(task), clock);
    return spinUntil([&] {
        // Settling here is what starts and advances the task, since startTask() only spawns it;
        // done is read afterwards, so a task ending in this settle ends the wait.
        clock.settle();
        return probe->done;
    });
}

void setEnv(const char *name, const QString &value)
{
    qputenv(name, value.toUtf8());
}

QStringList loadedMediaPlugins(qint64 pid)
{
    QFile maps(pid ? QStringLiteral("/proc/%1/maps").arg(pid) : QStringLiteral("/proc/self/maps"));
    QStringList plugins;
    if (!maps.open(QIODevice::ReadOnly))
        return plugins;
    for (const QByteArray &line : maps.readAll().split('\n')) {
        const QString path = QString::fromUtf8(line.mid(line.indexOf('/')));
        const QString name = QFileInfo(path).fileName();
        // A library is mapped in several segments with a line for each, so its name is kept once.
        if (path.contains(u"/plugins/multimedia/") && !plugins.contains(name))
            plugins << name;
    }
    return plugins;
}

bool usePrivateHome(const QString &root)
{
    const QDir home(root);
    setEnv("HOME", root);
    setEnv("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")));
    setEnv("XDG_DATA_HOME", home.filePath(QStringLiteral("data")));
    setEnv("XDG_RUNTIME_DIR", root);
    setEnv("TMPDIR", home.filePath(QStringLiteral("tmp")));
    return QDir().mkpath(home.filePath(QStringLiteral("tmp")));
}

QString builtPath(const char *path)
{
    // With programs in /b/tests, "../data" becomes "/b/data".
    return QDir::cleanPath(QDir(QCoreApplication::applicationDirPath()).filePath(QString::fromUtf8(path)));
}

bool underCi()
{
    return qEnvironmentVariable("CI") == QLatin1String("true");
}

SystemLogCapture::SystemLogCapture()
{
    SystemLog::setSinkForTesting([this](SystemLog::Level, const QString &line) {
        std::lock_guard lock(m_mutex);
        m_lines.append(line);
    });
}

SystemLogCapture::~SystemLogCapture()
{
    // The sink captured this, so it must be gone before the members are.
    SystemLog::setSinkForTesting({});
}

QStringList SystemLogCapture::take()
{
    // Flushed before locking: the sink takes the same mutex, so waiting for queued entries while
    // holding it could deadlock.
    DebugLog::flush();
    std::lock_guard lock(m_mutex);
    return std::exchange(m_lines, {});
}

QStringList SystemLogCapture::lines() const
{
    DebugLog::flush();
    std::lock_guard lock(m_mutex);
    return m_lines;
}

QStringList SystemLogCapture::takeDebugMessages(QStringView prefix)
{
    const QLatin1String mark("OVDBG ");
    QStringList messages;
    // Lines that do not match are removed from the capture as well.
    for (const QString &line : take()) {
        if (line.startsWith(mark) && QStringView(line).mid(mark.size()).startsWith(prefix))
            messages << line.mid(mark.size());
    }
    return messages;
}

} // namespace tovra::test
