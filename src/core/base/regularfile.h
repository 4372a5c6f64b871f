#pragma once

#include "core/base/result.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace tovra {

// What the file system says of one file's content: its size, its modification time in
// nanoseconds and its inode. A file replaced whole (AtomicFile) has a new inode; one written in
// place has a new time, to the file system's granularity. Caches of what files hold compare
// these to learn that a file changed.
struct FileStamp
{
    qint64 size = 0;
    qint64 modifiedNs = 0;
    quint64 inode = 0;
    // The status change time: set by the system at every write, rename or change of the file's
    // attributes, which no tool can put back (as one can the modification time).
    qint64 changedNs = 0;

    bool operator==(const FileStamp &) const = default;

    // The stamp of an open file; nothing when it cannot be had.
    static std::optional<FileStamp> ofDescriptor(int fd);
    // The stamp of the name itself (a link is not followed).
    static std::optional<FileStamp> ofPath(const QString &path);
};

// Reading a file from the user's folders (session files, the settings file, a recording before
// the player gets it). A FIFO or a device would block or never end, and a symbolic link could
// lead to one or to any other file of the user's, so only a regular file is taken: the open
// neither follows a link at the last step of the path nor waits for a FIFO's writer
// (O_NOFOLLOW | O_NONBLOCK), and what it opened must be a regular file. A whole-file read stops
// at a cap, also for a file that grows while it is read.
//
// Errors carry a message for the debug log and an errno value as their code: ENOENT when nothing
// is at the path, ELOOP for a symbolic link, EINVAL for something that is not a regular file (a
// FIFO, a device, a folder), EFBIG for a file larger than the cap, ENOMEM when no buffer of its
// size could be had, or the system's code of the open or read that failed.
//
// Blocking; any thread.
class RegularFile
{
public:
    // Opens the file at path under the rule above.
    static Result<RegularFile> open(const QString &path);
    // Whether the file at path opens under the rule; nothing is read.
    static Result<void> check(const QString &path);
    // The whole file, of at most cap bytes.
    static Result<QByteArray> readAll(const QString &path, qint64 cap);
    // The whole file into buffer, followed by padding zero bytes (for parsers that read past
    // the end); its length. The buffer is working room a caller may keep from file to file.
    static Result<qsizetype> readAll(const QString &path, qint64 cap, QByteArray &buffer, qsizetype padding);

    RegularFile(RegularFile &&other) noexcept;
    RegularFile &operator=(RegularFile &&other) noexcept;
    RegularFile(const RegularFile &) = delete;
    RegularFile &operator=(const RegularFile &) = delete;
    ~RegularFile();

    int descriptor() const { return m_fd; }
    // The size when it was opened.
    qint64 size() const { return m_stamp.size; }
    // The stamp when it was opened.
    const FileStamp &stamp() const { return m_stamp; }
    // Reads from the current offset to the end, as readAll() does.
    Result<qsizetype> readRest(qint64 cap, QByteArray &buffer, qsizetype padding);

private:
    explicit RegularFile(int fd)
        : m_fd(fd)
    {}

    int m_fd = -1;
    FileStamp m_stamp;
};

} // namespace tovra
