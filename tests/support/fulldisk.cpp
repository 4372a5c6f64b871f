/*
 * Makes writes fail for want of room or permission and later undoes that, working directly on
 * Linux mounts, file modes and the process's file-size limit. The folder is prepared first, with a
 * mount where the kind needs one, while data can still be written; fill() then closes it and
 * release() opens it again, and the two can be repeated. The flags for mounted, bound and filled
 * record what was really done, so that undoing touches nothing that was not set up.
 */
#include "fulldisk.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <algorithm>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace tovra::test {

namespace {

constexpr const char *kFiller = "/.filler";

} // namespace

FullDisk::FullDisk(Kind kind, QString folder)
    : m_kind(kind)
    , m_folder(std::move(folder))
{}

QString FullDisk::name(Kind kind)
{
    switch (kind) {
    case Kind::FileSizeLimit:
        return QStringLiteral("file-size limit");
    case Kind::FullFileSystem:
        return QStringLiteral("full file system");
    case Kind::ReadOnlyFolder:
        return QStringLiteral("read-only folder");
    }
    return {};
}

// `why` must point to a string: each failing path writes its reason there.
std::unique_ptr<FullDisk> FullDisk::prepare(Kind kind, const QString &folder, QString *why)
{
    if (!QDir().mkpath(folder)) {
        *why = QStringLiteral("cannot create %1").arg(folder);
        return nullptr;
    }
    // The object exists before any mount, its flags still false: when a mount fails, its
    // destructor runs on return and unmounts nothing.
    std::unique_ptr<FullDisk> disk(new FullDisk(kind, folder));
    if (kind == Kind::FullFileSystem) {
        const QByteArray path = QFile::encodeName(folder);
        // Large enough for the test's own files and an index of them (its pages are 32 KB),
        // small enough to fill at once.
        if (::mount("tmpfs", path.constData(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m,mode=0700") != 0) {
            *why = QStringLiteral("cannot mount a small tmpfs on %1 (%2); this row needs root or "
                                  "CAP_SYS_ADMIN, the file-size-limit row covers the same writes")
                       .arg(folder, QString::fromLocal8Bit(std::strerror(errno)));
            return nullptr;
        }
        disk->m_mounted = true;
    }
    if (kind == Kind::ReadOnlyFolder && ::geteuid() == 0) {
        const QByteArray path = QFile::encodeName(folder);
        // The folder stays writable after this call. Linux ignores a read-only flag given along
        // with a new bind, so fill() sets it with a separate remount.
        if (::mount(path.constData(), path.constData(), nullptr, MS_BIND, nullptr) != 0) {
            *why = QStringLiteral("cannot bind %1 onto itself (%2); a read-only folder for root needs CAP_SYS_ADMIN")
                       .arg(folder, QString::fromLocal8Bit(std::strerror(errno)));
            return nullptr;
        }
        disk->m_bound = true;
    }
    return disk;
}

FullDisk::~FullDisk()
{
    // Released while the mount is still there, since the filler and the read-only flag belong to
    // it.
    release();
    if (m_mounted || m_bound) {
        const QByteArray path = QFile::encodeName(m_folder);
        // A plain unmount fails while a file in the folder is open; the lazy one detaches the
        // folder at once and ends the mount when its last user is gone.
        if (::umount2(path.constData(), 0) != 0)
            ::umount2(path.constData(), MNT_DETACH);
    }
}

bool FullDisk::fill(qint64 room)
{
    // A second pass would save the lowered limit and the ignored signal as if they were the
    // original ones.
    if (m_filled)
        return true;
    if (m_kind == Kind::ReadOnlyFolder) {
        const QByteArray path = QFile::encodeName(m_folder);
        const bool done = m_bound
            ? ::mount(nullptr, path.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0
            : ::chmod(path.constData(), 0555) == 0;
        m_filled = done;
        return done;
    }
    if (m_kind == Kind::FileSizeLimit) {
        rlimit limit{};
        if (::getrlimit(RLIMIT_FSIZE, &limit) != 0)
            return false;
        // Only the soft limit is lowered; the hard one stays, so release() can raise the soft one
        // again without privileges.
        m_savedLimit = qint64(limit.rlim_cur);
        m_savedHandler = std::signal(SIGXFSZ, SIG_IGN);
        limit.rlim_cur = rlim_t(room);
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            // With m_filled still false release() would do nothing, so the handler is put back
            // here.
            std::signal(SIGXFSZ, m_savedHandler);
            return false;
        }
        m_filled = true;
        return true;
    }
    struct statvfs space;
    if (::statvfs(QFile::encodeName(m_folder).constData(), &space) != 0)
        return false;
    const qint64 available = qint64(space.f_bavail) * qint64(space.f_frsize);
    const QByteArray path = QFile::encodeName(m_folder + QLatin1String(kFiller));
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // Set before the first write, so that release() removes the filler even when writing it fails
    // midway.
    m_filled = true;
    static const char block[4096] = {};
    // With 4194304 bytes available and a room of 100, 4194204 are written: 1023 whole blocks and a
    // last one of 3996 bytes.
    qint64 left = available - room;
    bool ok = true;
    while (left > 0) {
        const ssize_t written = ::write(fd, block, std::size_t(std::min<qint64>(left, sizeof block)));
        if (written <= 0) {
            // Full before the filler was: less room than asked, which is still no more.
            ok = errno == ENOSPC;
            break;
        }
        left -= written;
    }
    ::close(fd);
    return ok;
}

void FullDisk::release()
{
    if (!m_filled)
        return;
    m_filled = false;
    if (m_kind == Kind::ReadOnlyFolder) {
        const QByteArray path = QFile::encodeName(m_folder);
        if (m_bound)
            ::mount(nullptr, path.constData(), nullptr, MS_REMOUNT | MS_BIND, nullptr);
        else
            ::chmod(path.constData(), 0700);
        return;
    }
    if (m_kind == Kind::FileSizeLimit) {
        rlimit limit{};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = rlim_t(m_savedLimit);
        ::setrlimit(RLIMIT_FSIZE, &limit);
        std::signal(SIGXFSZ, m_savedHandler);
        return;
    }
    QFile::remove(m_folder + QLatin1String(kFiller));
}

} // namespace tovra::test
