#include "core/base/atomicfile.h"

#include "core/base/regularfile.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tovra::AtomicFile {

namespace {

Error systemError(int code)
{
    char buffer[256];
    // The GNU strerror_r: the text may be a static one rather than the buffer.
    const char *text = strerror_r(code, buffer, sizeof buffer);
    return Error{QString::fromLocal8Bit(text), code};
}

// A temporary file beside the target, removed again unless it was moved into place.
class TemporaryFile
{
public:
    explicit TemporaryFile(const QByteArray &target)
    {
        const qsizetype slash = target.lastIndexOf('/');
        const QByteArray folder = slash < 0 ? QByteArray(".") : target.left(slash);
        const QByteArray name = target.mid(slash + 1);
        m_path = folder + "/." + name + ".XXXXXX";
        // mkostemp creates with O_CREAT | O_EXCL and mode 0600: nothing that was planted at the
        // name (a link included) is opened.
        m_fd = ::mkostemp(m_path.data(), O_CLOEXEC);
        if (m_fd < 0)
            m_error = errno;
    }
    ~TemporaryFile()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        if (!m_kept && m_error == 0)
            ::unlink(m_path.constData());
    }
    TemporaryFile(const TemporaryFile &) = delete;
    TemporaryFile &operator=(const TemporaryFile &) = delete;

    int openError() const { return m_error; }
    int fd() const { return m_fd; }
    const char *path() const { return m_path.constData(); }
    void keep() { m_kept = true; }

    // Syncs and closes; 0 or the errno value of the step that failed.
    int finish()
    {
        // A file system without syncing (EINVAL) has nothing to report; any other failure means
        // the data may not be on the disk.
        if (::fsync(m_fd) != 0 && errno != EINVAL)
            return errno;
        const int fd = m_fd;
        m_fd = -1;
        if (::close(fd) != 0 && errno != EINTR)
            return errno;
        return 0;
    }

private:
    QByteArray m_path;
    int m_fd = -1;
    int m_error = 0;
    bool m_kept = false;
};

// Writes every byte or reports why not: a short write is retried, so a full disk shows up as
// ENOSPC (or EFBIG past a file-size limit) rather than as a shorter file.
int writeAll(int fd, const char *data, std::size_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        data += written;
        size -= std::size_t(written);
    }
    return 0;
}

// Moves source (a finished temporary file, or a file put aside) to target without ever
// replacing what is there.
int publishWithoutReplacing(const char *source, const char *target)
{
    if (::renameat2(AT_FDCWD, source, AT_FDCWD, target, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    // A file system without RENAME_NOREPLACE: a hard link is just as exclusive (link() takes a
    // symbolic link itself, not its target).
    if (::link(source, target) != 0)
        return errno;
    ::unlink(source);
    return 0;
}

} // namespace

Result<void> write(const QString &path, const QByteArray &bytes, FileStamp *written)
{
    const QByteArray target = QFile::encodeName(path);
    TemporaryFile temporary(target);
    if (temporary.openError() != 0)
        return systemError(temporary.openError());
    if (const int error = writeAll(temporary.fd(), bytes.constData(), std::size_t(bytes.size())))
        return systemError(error);
    // The move keeps the inode, its size and its modification time, but sets its status change
    // time: the stamp is taken after it, from the file that was written (kept open for that).
    const int kept = written ? ::fcntl(temporary.fd(), F_DUPFD_CLOEXEC, 0) : -1;
    if (written && kept < 0)
        return systemError(errno);
    const auto closeKept = qScopeGuard([kept] {
        if (kept >= 0)
            ::close(kept);
    });
    if (const int error = temporary.finish())
        return systemError(error);
    // rename() replaces whatever name is at the target, a symbolic link included, and fails on a
    // folder.
    if (::rename(temporary.path(), target.constData()) != 0)
        return systemError(errno);
    temporary.keep();
    if (written) {
        const std::optional<FileStamp> stamp = FileStamp::ofDescriptor(kept);
        if (!stamp)
            return systemError(errno);
        *written = *stamp;
    }
    return {};
}

Result<void> copyNew(const QString &source, const QString &target)
{
    const QByteArray nativeTarget = QFile::encodeName(target);

    struct stat info = {};
    if (::lstat(nativeTarget.constData(), &info) == 0)
        return systemError(EEXIST);

    // A link could pull in any file of the user's, and a FIFO or a device would block or never
    // end: only a regular file is read.
    Result<RegularFile> input = RegularFile::open(source);
    if (!input)
        return input.error();
    const int inputFD = input.value().descriptor();

    TemporaryFile temporary(nativeTarget);
    if (temporary.openError() != 0)
        return systemError(temporary.openError());
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::read(inputFD, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return systemError(errno);
        }
        if (got == 0)
            break;
        if (const int error = writeAll(temporary.fd(), buffer, std::size_t(got)))
            return systemError(error);
    }
    if (const int error = temporary.finish())
        return systemError(error);
    if (const int error = publishWithoutReplacing(temporary.path(), nativeTarget.constData()))
        return systemError(error);
    temporary.keep();
    return {};
}

Result<void> renameNew(const QString &source, const QString &target)
{
    if (const int error =
            publishWithoutReplacing(QFile::encodeName(source).constData(), QFile::encodeName(target).constData()))
        return systemError(error);
    return {};
}

bool makePrivateFolder(const QString &folder)
{
    const QString absolute = QDir::cleanPath(QDir(folder).absolutePath());
    QString path;
    for (const QString &part : absolute.split(u'/', Qt::SkipEmptyParts)) {
        path += u'/' + part;
        const QByteArray native = QFile::encodeName(path);
        if (::mkdir(native.constData(), 0700) == 0)
            ::chmod(native.constData(), 0700); // mkdir's mode passes through the umask
        else if (errno != EEXIST)
            return false;
    }
    struct stat status
    {
    };
    return ::lstat(QFile::encodeName(absolute).constData(), &status) == 0 && S_ISDIR(status.st_mode)
        && status.st_uid == ::geteuid();
}

} // namespace tovra::AtomicFile
