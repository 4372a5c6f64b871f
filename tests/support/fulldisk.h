#pragma once

#include "testsupport.h"

#include <QString>

#include <memory>

namespace tovra::test {

// A disk that takes no more data, so that tests see what a write does when it runs out of room.
// Two kinds, for the rows of one test:
//
// - FileSizeLimit: RLIMIT_FSIZE for this process (SIGXFSZ ignored, so a write past the limit
//   fails with EFBIG instead of ending the process). It holds for root too and works anywhere,
//   but for every file and thread of the process while it is set, so set it only around the
//   write under test.
// - FullFileSystem: a small tmpfs mounted on the folder and filled to the last byte, so writes
//   fail with ENOSPC as on a real full disk. Mounting needs root (or CAP_SYS_ADMIN).
// - ReadOnlyFolder: the folder takes no new files and no renames (what a whole-file write
//   does): its mode is made 0555, or, for root (whom modes do not stop), it is bound onto itself
//   read-only, which needs CAP_SYS_ADMIN.
class FullDisk
{
public:
    enum class Kind { FileSizeLimit, FullFileSystem, ReadOnlyFolder };

    // Prepares the folder (created when missing): for FullFileSystem mounts an empty tmpfs on it,
    // so the files written afterwards live on the small file system. Nothing, with the reason,
    // when that cannot be done.
    static std::unique_ptr<FullDisk> prepare(Kind kind, const QString &folder, QString *why);
    ~FullDisk(); // releases, then unmounts what prepare() mounted
    FullDisk(const FullDisk &) = delete;
    FullDisk &operator=(const FullDisk &) = delete;

    // From now on there is room for about `room` bytes: no file grows past that size
    // (FileSizeLimit), or a hidden filler file in the folder leaves no more than that free
    // (FullFileSystem, which counts whole pages: less than a page is no room at all); or none
    // at all (ReadOnlyFolder).
    bool fill(qint64 room = 100);
    // Room again: the limit is lifted, the filler removed; the mount stays.
    void release();

    static QString name(Kind kind);

private:
    FullDisk(Kind kind, QString folder);

    Kind m_kind;
    QString m_folder;
    bool m_mounted = false;
    bool m_bound = false; // ReadOnlyFolder for root: the folder bound onto itself
    bool m_filled = false;
    qint64 m_savedLimit = 0;
    void (*m_savedHandler)(int) = nullptr;
};

} // namespace tovra::test

// Prepares a full disk of the given kind on folder into `var`; when that cannot be done the test
// fails under CI (CI=true) and is skipped with the reason elsewhere.
#define TOVRA_PREPARE_FULL_DISK(var, kind, folder)                                                                     \
    QString var##Why;                                                                                                  \
    const auto var = ::tovra::test::FullDisk::prepare(kind, folder, &var##Why);                                        \
    if (!var) {                                                                                                        \
        if (::tovra::test::underCi())                                                                                  \
            QFAIL(qPrintable(var##Why));                                                                               \
        QSKIP(qPrintable(var##Why));                                                                                   \
    }
