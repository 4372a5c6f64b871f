#include "core/text/debuglog.h"

#include "core/async/serialqueue.h"
#include "core/base/atomicfile.h"
#include "core/text/dateformatters.h"
#include "core/text/systemlog.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tovra::DebugLog {

namespace detail {

LogEnvironment LogEnvironment::current()
{
    return LogEnvironment{qEnvironmentVariable("XDG_RUNTIME_DIR"),
                          QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation)};
}

QString chooseLogFilePath(const LogEnvironment &environment)
{
    const QString &runtimeDir = environment.runtimeDir;
    // The runtime folder is the user's own (0700, on a tmpfs) and goes away at log-out. A relative
    // value is not a runtime folder at all.
    if (!runtimeDir.isEmpty() && QDir::isAbsolutePath(runtimeDir) && QFileInfo(runtimeDir).isDir())
        return QDir(runtimeDir).filePath(QStringLiteral("tovra.log"));

    if (environment.cacheDir.isEmpty())
        return QString();
    const QString folder = QDir(environment.cacheDir).filePath(QStringLiteral("Tovra"));
    if (!AtomicFile::makePrivateFolder(folder))
        return QString();
    return QDir(folder).filePath(QStringLiteral("tovra.log"));
}

bool appendToLogFile(const QString &path, const QByteArray &bytes)
{
    if (path.isEmpty())
        return false;
    const QByteArray nativePath = QFile::encodeName(path);
    // O_NOFOLLOW: a link planted at the path must not redirect transcript text elsewhere.
    // O_NONBLOCK: opening a FIFO for writing would otherwise wait for a reader and hold up the
    // queue; it changes nothing for a regular file.
    constexpr int flags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    const int fd = ::open(nativePath.constData(), flags, 0600);
    if (fd < 0)
        return false;

    struct stat info = {};
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    const char *data = bytes.constData();
    qsizetype left = bytes.size();
    while (ok && left > 0) {
        const ssize_t written = ::write(fd, data, static_cast<size_t>(left));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            ok = false;
        } else {
            data += written;
            left -= written;
        }
    }
    ::close(fd);
    return ok;
}

} // namespace detail

namespace {

class Log
{
public:
    Log()
        : m_environment(detail::LogEnvironment::current())
        , m_queue(QStringLiteral("tovra.debuglog"))
    {}

    SerialQueue &queue() { return m_queue; }

    // Deciding the path may create a folder, so it happens on first need (normally the queue's
    // first job), not inside log(). The environment was read at first use, on the caller's thread.
    const QString &path()
    {
        std::call_once(m_resolved, [this] { m_path = detail::chooseLogFilePath(m_environment); });
        return m_path;
    }

private:
    const detail::LogEnvironment m_environment;
    std::once_flag m_resolved;
    QString m_path; // written once under m_resolved
    SerialQueue m_queue;
};

// Never destroyed, so that logging stays safe while static objects are being torn down; the
// entries still queued when the process exits are written from an exit handler instead.
Log &theLog()
{
    static Log *const instance = [] {
        auto *created = new Log;
        std::atexit([] { flush(); });
        return created;
    }();
    return *instance;
}

// The stamps' local time, in the system time zone. Never destroyed, as the log itself.
const TimeOfDayStamp &stamp()
{
    static const TimeOfDayStamp *const instance = new TimeOfDayStamp;
    return *instance;
}

} // namespace

void log(const QString &message)
{
    const QString time = stamp().format(QDateTime::currentMSecsSinceEpoch());
    QString entry;
    entry.reserve(time.size() + message.size() + 4);
    entry.append(u'[').append(time).append(QLatin1String("] ")).append(message).append(u'\n');

    Log &logger = theLog();
    logger.queue().post(
        [&logger, entry = std::move(entry)] { detail::appendToLogFile(logger.path(), entry.toUtf8()); });
    SystemLog::write(SystemLog::Level::Info, QLatin1String("OVDBG ") + message);
}

void flush()
{
    theLog().queue().postAndWait([] {});
}

QString filePath()
{
    return theLog().path();
}

} // namespace tovra::DebugLog
