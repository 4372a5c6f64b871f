/*
 * Opens a file by path for reading, refuses what is not a regular file and reads it up to a size
 * cap. The static helpers go through open(), which returns an object owning the descriptor
 * together with the stamp taken at that moment. readRest() does the reading for both readAll()
 * forms and sizes its buffer from that stamp.
 */
#include "core/base/regularfile.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tovra {

namespace {

Error systemError(int code)
{
    char buffer[256];
    // The GNU strerror_r: the text may be a static one rather than the buffer.
    const char *text = strerror_r(code, buffer, sizeof buffer);
    return Error{QString::fromLocal8Bit(text), code};
}

Error tooLarge(qint64 bytes, qint64 cap)
{
    return Error{QStringLiteral("大きすぎます (%1 バイト、上限 %2 バイト)").arg(bytes).arg(cap), EFBIG};
}

FileStamp stampOf(const struct stat &status)
{
    // Seconds and nanoseconds are joined into one 64-bit count: 2 s and 5 ns give 2000000005.
    return FileStamp{qint64(status.st_size), qint64(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec,
                     quint64(status.st_ino), qint64(status.st_ctim.tv_sec) * 1000000000 + status.st_ctim.tv_nsec};
}

} // namespace

std::optional<FileStamp> FileStamp::ofDescriptor(int fd)
{
    struct stat status
    {
    };
    if (::fstat(fd, &status) != 0)
        return std::nullopt;
    return stampOf(status);
}

std::optional<FileStamp> FileStamp::ofPath(const QString &path)
{
    struct stat status
    {
    };
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
        return std::nullopt;
    return stampOf(status);
}

Result<RegularFile> RegularFile::open(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Kept at once, since building a message may change errno.
        const int error = errno;
        if (error == ELOOP)
            return Error{QStringLiteral("シンボリックリンクです"), ELOOP};
        return systemError(error);
    }
    // From here the object owns the descriptor, so the error returns below close it through its
    // destructor.
    RegularFile file(fd);
    struct stat status
    {
    };
    if (::fstat(fd, &status) != 0)
        return systemError(errno);
    // Asked of the open descriptor rather than the path, so the answer is about the very file that
    // will be read, even if the name was replaced meanwhile.
    if (!S_ISREG(status.st_mode))
        return Error{QStringLiteral("通常のファイルではありません"), EINVAL};
    file.m_stamp = stampOf(status);
    return Result<RegularFile>(std::move(file));
}

Result<void> RegularFile::check(const QString &path)
{
    Result<RegularFile> file = open(path);
    if (!file)
        return file.error();
    return {};
}

Result<QByteArray> RegularFile::readAll(const QString &path, qint64 cap)
{
    QByteArray buffer;
    const Result<qsizetype> length = readAll(path, cap, buffer, 0);
    if (!length)
        return length.error();
    // The buffer comes back longer than the data and is cut to it: a steady 10-byte file leaves 11
    // bytes here.
    buffer.truncate(length.value());
    return buffer;
}

Result<qsizetype> RegularFile::readAll(const QString &path, qint64 cap, QByteArray &buffer, qsizetype padding)
{
    Result<RegularFile> file = open(path);
    if (!file)
        return file.error();
    return file.value().readRest(cap, buffer, padding);
}

// The source is left with -1, so that only one object closes the descriptor.
RegularFile::RegularFile(RegularFile &&other) noexcept
    : m_fd(std::exchange(other.m_fd, -1))
    , m_stamp(other.m_stamp)
{}

RegularFile &RegularFile::operator=(RegularFile &&other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
        m_stamp = other.m_stamp;
    }
    return *this;
}

RegularFile::~RegularFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

Result<qsizetype> RegularFile::readRest(qint64 cap, QByteArray &buffer, qsizetype padding)
{
    if (m_stamp.size > cap)
        return tooLarge(m_stamp.size, cap);
    try {
        // Room for the size fstat gave and one byte more, so that the read that finds the end
        // needs no larger buffer.
        qsizetype room = qsizetype(m_stamp.size) + 1;
        buffer.resize(room + padding);
        qsizetype length = 0;
        for (;;) {
            if (length == room) {
                if (room > cap)
                    return tooLarge(length, cap);
                // Doubles up to cap + 1, the extra byte being what shows a file over the cap. A
                // file stamped at 10 bytes that grows under a cap of 100 gets room for 11, 22, 44,
                // 88, then 101; once 101 bytes are in, the test above ends the read with an error.
                room = qsizetype(std::min<qint64>(qint64(room) * 2, cap + 1));
                buffer.resize(room + padding);
            }
            const ssize_t n = ::read(m_fd, buffer.data() + length, std::size_t(room - length));
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return systemError(errno);
            }
            if (n == 0)
                break;
            length += n;
        }
        if (length > cap)
            return tooLarge(length, cap);
        // A parser that reads past the end sees zeros, never what the buffer held before (the
        // last file read into it): only the padding is cleared, not the room behind it.
        std::memset(buffer.data() + length, 0, std::size_t(padding));
        // The buffer stays larger than this, so callers take the data's end from the returned
        // length, not from its size.
        return length;
    } catch (const std::bad_alloc &) {
        // A large file's buffer: callers on worker threads must not see an exception.
        buffer = QByteArray();
        return Error{QStringLiteral("メモリが足りません"), ENOMEM};
    }
}

} // namespace tovra
