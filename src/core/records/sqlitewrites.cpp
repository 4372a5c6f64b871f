#include "core/records/sqlitewrites.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include <sqlite3.h>

// What makes gathering safe. Only a run of strictly sequential xWrite calls on one file is
// gathered (each write starting where the run ends, up to kRunBytes); any other call on that
// file (a read, a write elsewhere, ...) first hands the run to the real file. Any call on the
// connection's other file but its reads and writes (a sync, a size, a truncation, a lock or
// unlock, a file control, a -shm map, lock, barrier or unmap, a close, the device's questions)
// first hands over the runs of both: a database file and its log are the connection's two files,
// and the -shm is reached through the database file. So:
// - Another connection learns of new frames only through the -shm, which the writer changes
//   after an xShmBarrier or under an xShmLock, and of pages copied back into the database only
//   after that file's xSync: each of those hands the runs over first, so no connection reads a
//   frame or page before it is in the file.
// - This connection reads a file only through xRead (and xFetch), which hands that file's run
//   over first; the bytes of one file never depend on the other's, so its reads and writes leave
//   the other's run where it is (a checkpoint reads the log and writes the database in turn).
// - A sync syncs what was written, and a size or truncation sees it.
// A commit fails with the write of its own frame: in a log whose page size is known (from the
// header the connection writes at its start, else read from the file before gathering into it),
// frames start at 32 + k * (24 + page size), and a frame whose header's bytes 4-7 are not zero
// ends a commit. A run that covers such a header is handed over as soon as it reaches that
// frame's end, inside the write that reaches it, whose error it is: SQLite fails the commit
// itself instead of publishing frames that are not in the log. The barrier's hand-over is then
// the fallback, for a log of no known header and a commit frame whose header alone is rewritten.
// A run that cannot be handed over is the failing call's error (that of the real write:
// SQLITE_IOERR_WRITE, SQLITE_FULL) and is kept:
// every later call that hands it over (any call on its file, any call but a read or write on the
// other) tries again first and fails while it cannot, so no write of that file goes past it and
// the error is never lost, even after a call that cannot return one (xShmBarrier: the commit's
// next statement fails, the first to take a lock), until the file is closed. Calls that let go
// of something (unlocks, closes, unmaps, the barrier) still do so after a failed hand-over.
//
// The database file gathers only while its log is open (the connection is in WAL mode, where
// only checkpoints write it, each ending in the database's sync); temporary files and journals
// are written through.

namespace tovra::sqlite {

namespace {

constexpr const char *kVfsName = "tovra-writes";
// A run is handed over at this size at the latest: the real VFS writes less than 128 KB in a
// call (SQLite's own writes are a page at most).
constexpr int kRunBytes = 64 << 10;

// A file opened through the VFS: the real VFS's file follows it in the same allocation
// (sqlite3_vfs::szOsFile covers both).
struct GatheringFile
{
    sqlite3_file base{}; // first: SQLite reads pMethods from it
    sqlite3_file *real = nullptr;
    // The database file of a connection (while it is open, in the list of open ones) and its
    // log link to each other.
    GatheringFile *partner = nullptr;
    const char *databaseName = nullptr; // of a database file
    bool isLog = false;
    bool writesThrough = true; // temporary files, journals, a log whose database is unknown
    char *run = nullptr; // kRunBytes, allocated at the first gathered write
    sqlite3_int64 runStart = 0;
    int runBytes = 0;
    bool failed = false; // the run could not be handed over: tried again before anything else
    // Of a log: its page size (0 while unknown), whether its start was read for it, and the end of
    // the last commit frame whose header is in the run (0 for none).
    sqlite3_int64 pageBytes = 0;
    bool startRead = false;
    sqlite3_int64 commitEnd = 0;
};

constexpr size_t kRealOffset =
    (sizeof(GatheringFile) + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);

sqlite3_vfs *g_real = nullptr;
std::atomic<bool> g_gathering{true};
std::atomic<int> g_barrierFaults{0}; // failBarrierHandOvers()
std::atomic<bool> g_commitHandOvers{true}; // setCommitHandOvers()
std::atomic<int> g_commitPasses{0}; // failCommitHandOvers()
std::atomic<int> g_commitFaults{0};

// The database files open through the VFS, whose logs find them by their names' pointer (a
// log's name is kept after its database's, sqlite3_filename_database).
std::mutex g_openMutex;
std::vector<GatheringFile *> g_databases;

GatheringFile *of(sqlite3_file *file)
{
    return reinterpret_cast<GatheringFile *>(file);
}

sqlite3_file *realOf(sqlite3_file *file)
{
    return of(file)->real;
}

bool gathers(const GatheringFile &file)
{
    // A database file while its log is open; a log linked to its database.
    return !file.writesThrough && file.partner != nullptr;
}

// The file's run written, or the real write's error (the run kept to be tried again).
int handOver(GatheringFile &file)
{
    if (file.runBytes == 0)
        return SQLITE_OK;
    const int code = file.real->pMethods->xWrite(file.real, file.run, file.runBytes, file.runStart);
    file.failed = code != SQLITE_OK;
    if (code == SQLITE_OK) {
        file.runBytes = 0;
        file.commitEnd = 0;
    }
    return code;
}

// Takes one from `counter` while it is above zero; whether it did.
bool takeOne(std::atomic<int> &counter)
{
    int left = counter.load();
    while (left > 0 && !counter.compare_exchange_weak(left, left - 1)) {}
    return left > 0;
}

// The page size of a log's header (its first 32 bytes), 0 when they are not one.
sqlite3_int64 pageBytesOf(const unsigned char *header)
{
    const auto word = [header](int at) {
        return (std::uint32_t(header[at]) << 24) | (std::uint32_t(header[at + 1]) << 16)
            | (std::uint32_t(header[at + 2]) << 8) | std::uint32_t(header[at + 3]);
    };
    const std::uint32_t magic = word(0);
    const std::uint32_t page = word(8);
    if ((magic != 0x377f0682 && magic != 0x377f0683) || page < 512 || page > 65536 || (page & (page - 1)) != 0)
        return 0;
    return page;
}

// A log's page size from its start in the file, read once before the first run gathered into it
// (a log too short for a header is read again at the next run: its writer starts it).
void readPageBytes(GatheringFile &file)
{
    if (!file.isLog || file.pageBytes != 0 || file.startRead)
        return;
    std::array<unsigned char, 32> header{};
    if (file.real->pMethods->xRead(file.real, header.data(), int(header.size()), 0) != SQLITE_OK)
        return;
    file.startRead = true;
    file.pageBytes = pageBytesOf(header.data());
}

// After the run of a log grew from `before` to its end: its header when the run covers it, and
// the end of any commit frame whose header's bytes 4-7 it now holds.
void noteFrames(GatheringFile &file, sqlite3_int64 before)
{
    if (!file.isLog || !g_commitHandOvers.load(std::memory_order_relaxed))
        return;
    const sqlite3_int64 end = file.runStart + file.runBytes;
    if (file.runStart == 0 && before < 32 && end >= 32) {
        const sqlite3_int64 page = pageBytesOf(reinterpret_cast<const unsigned char *>(file.run));
        if (page != 0)
            file.pageBytes = page;
    }
    if (file.pageBytes == 0 || end < 40)
        return;
    // The frames whose bytes 4-7 (at 32 + k * frame + 4) end past `before`, up to the run's end.
    const sqlite3_int64 frame = 24 + file.pageBytes;
    for (sqlite3_int64 k = before < 40 ? 0 : (before - 40) / frame + 1; 32 + k * frame + 8 <= end; ++k) {
        const sqlite3_int64 at = 32 + k * frame + 4;
        if (at < file.runStart)
            continue;
        const char *const size = file.run + (at - file.runStart);
        if (size[0] != 0 || size[1] != 0 || size[2] != 0 || size[3] != 0)
            file.commitEnd = std::max(file.commitEnd, at - 4 + frame);
    }
}

// A write into a log's run that made it reach the end of a commit frame: the run handed over (or
// failed as a test asked, kept as a failed write keeps it), its error the write's.
int handOverCommit(GatheringFile &file)
{
    if (file.commitEnd == 0 || file.runStart + file.runBytes < file.commitEnd)
        return SQLITE_OK;
    if (takeOne(g_commitPasses) || !takeOne(g_commitFaults))
        return handOver(file);
    file.failed = true;
    return SQLITE_FULL;
}

// Both files' runs, before a call on either but a read or write.
int handOverBoth(GatheringFile &file)
{
    const int own = handOver(file);
    const int other = file.partner ? handOver(*file.partner) : SQLITE_OK;
    return own != SQLITE_OK ? own : other;
}

int closeFile(sqlite3_file *file)
{
    GatheringFile &f = *of(file);
    const int handed = handOverBoth(f);
    {
        const std::lock_guard lock(g_openMutex);
        if (!f.isLog && f.databaseName)
            g_databases.erase(std::remove(g_databases.begin(), g_databases.end(), &f), g_databases.end());
        if (f.partner)
            f.partner->partner = nullptr;
        f.partner = nullptr;
    }
    const int code = f.real->pMethods->xClose(f.real);
    sqlite3_free(f.run);
    f.run = nullptr;
    f.runBytes = 0;
    return handed != SQLITE_OK ? handed : code;
}

int readFile(sqlite3_file *file, void *into, int amount, sqlite3_int64 offset)
{
    const int handed = handOver(*of(file));
    if (handed != SQLITE_OK)
        return handed;
    return realOf(file)->pMethods->xRead(realOf(file), into, amount, offset);
}

int writeFile(sqlite3_file *file, const void *from, int amount, sqlite3_int64 offset)
{
    GatheringFile &f = *of(file);
    if (f.runBytes > 0 && !f.failed && offset == f.runStart + f.runBytes && amount <= kRunBytes - f.runBytes) {
        std::memcpy(f.run + f.runBytes, from, size_t(amount));
        const sqlite3_int64 before = f.runStart + f.runBytes;
        f.runBytes += amount;
        noteFrames(f, before);
        return handOverCommit(f);
    }
    const int handed = handOver(f);
    if (handed != SQLITE_OK)
        return handed;
    if (gathers(f) && amount < kRunBytes) {
        if (!f.run)
            f.run = static_cast<char *>(sqlite3_malloc(kRunBytes));
        if (f.run) {
            readPageBytes(f);
            std::memcpy(f.run, from, size_t(amount));
            f.runStart = offset;
            f.runBytes = amount;
            noteFrames(f, offset);
            return handOverCommit(f);
        }
    }
    return f.real->pMethods->xWrite(f.real, from, amount, offset);
}

int truncateFile(sqlite3_file *file, sqlite3_int64 size)
{
    const int handed = handOverBoth(*of(file));
    return handed != SQLITE_OK ? handed : realOf(file)->pMethods->xTruncate(realOf(file), size);
}

int syncFile(sqlite3_file *file, int flags)
{
    const int handed = handOverBoth(*of(file));
    return handed != SQLITE_OK ? handed : realOf(file)->pMethods->xSync(realOf(file), flags);
}

int sizeOfFile(sqlite3_file *file, sqlite3_int64 *size)
{
    const int handed = handOverBoth(*of(file));
    return handed != SQLITE_OK ? handed : realOf(file)->pMethods->xFileSize(realOf(file), size);
}

int lockFile(sqlite3_file *file, int level)
{
    const int handed = handOverBoth(*of(file));
    return handed != SQLITE_OK ? handed : realOf(file)->pMethods->xLock(realOf(file), level);
}

int unlockFile(sqlite3_file *file, int level)
{
    const int handed = handOverBoth(*of(file));
    const int code = realOf(file)->pMethods->xUnlock(realOf(file), level);
    return handed != SQLITE_OK ? handed : code;
}

int checkReservedLock(sqlite3_file *file, int *reserved)
{
    const int handed = handOverBoth(*of(file));
    if (handed != SQLITE_OK) {
        *reserved = 0;
        return handed;
    }
    return realOf(file)->pMethods->xCheckReservedLock(realOf(file), reserved);
}

int fileControl(sqlite3_file *file, int op, void *argument)
{
    const int handed = handOverBoth(*of(file));
    return handed != SQLITE_OK ? handed : realOf(file)->pMethods->xFileControl(realOf(file), op, argument);
}

int sectorSize(sqlite3_file *file)
{
    handOverBoth(*of(file)); // a failure stays for the next call that returns one
    return realOf(file)->pMethods->xSectorSize(realOf(file));
}

int deviceCharacteristics(sqlite3_file *file)
{
    handOverBoth(*of(file)); // as sectorSize()
    return realOf(file)->pMethods->xDeviceCharacteristics(realOf(file));
}

int shmMap(sqlite3_file *file, int region, int regionBytes, int extend, void volatile **mapped)
{
    const int handed = handOverBoth(*of(file));
    if (handed != SQLITE_OK) {
        *mapped = nullptr;
        return handed;
    }
    return realOf(file)->pMethods->xShmMap(realOf(file), region, regionBytes, extend, mapped);
}

int shmLock(sqlite3_file *file, int offset, int count, int flags)
{
    const int handed = handOverBoth(*of(file));
    if (handed != SQLITE_OK && (flags & SQLITE_SHM_UNLOCK) == 0)
        return handed;
    const int code = realOf(file)->pMethods->xShmLock(realOf(file), offset, count, flags);
    return handed != SQLITE_OK ? handed : code;
}

// Whether a test asked the hand-over of the file's runs to fail: those runs are then kept as a
// failed write keeps them.
bool faulted(GatheringFile &file)
{
    GatheringFile *const partner = file.partner;
    const bool pending = file.runBytes > 0 || (partner && partner->runBytes > 0);
    if (!pending || !takeOne(g_barrierFaults))
        return false;
    file.failed = file.runBytes > 0;
    if (partner)
        partner->failed = partner->runBytes > 0;
    return true;
}

void shmBarrier(sqlite3_file *file)
{
    // Kept on failure: the next call that hands it over returns it.
    if (!faulted(*of(file)))
        handOverBoth(*of(file));
    realOf(file)->pMethods->xShmBarrier(realOf(file));
}

int shmUnmap(sqlite3_file *file, int deleteFlag)
{
    const int handed = handOverBoth(*of(file));
    const int code = realOf(file)->pMethods->xShmUnmap(realOf(file), deleteFlag);
    return handed != SQLITE_OK ? handed : code;
}

int fetch(sqlite3_file *file, sqlite3_int64 offset, int amount, void **mapped)
{
    const int handed = handOver(*of(file));
    if (handed != SQLITE_OK) {
        *mapped = nullptr;
        return handed;
    }
    return realOf(file)->pMethods->xFetch(realOf(file), offset, amount, mapped);
}

int unfetch(sqlite3_file *file, sqlite3_int64 offset, void *mapped)
{
    const int handed = handOver(*of(file));
    const int code = realOf(file)->pMethods->xUnfetch(realOf(file), offset, mapped);
    return handed != SQLITE_OK ? handed : code;
}

// The methods of a file, of the real file's version (a version the real file lacks would let
// SQLite call what is not there).
const sqlite3_io_methods *methodsOf(int version)
{
    static const std::array<sqlite3_io_methods, 3> methods = [] {
        std::array<sqlite3_io_methods, 3> made{};
        for (int v = 1; v <= 3; ++v) {
            sqlite3_io_methods &m = made[size_t(v - 1)];
            m.iVersion = v;
            m.xClose = closeFile;
            m.xRead = readFile;
            m.xWrite = writeFile;
            m.xTruncate = truncateFile;
            m.xSync = syncFile;
            m.xFileSize = sizeOfFile;
            m.xLock = lockFile;
            m.xUnlock = unlockFile;
            m.xCheckReservedLock = checkReservedLock;
            m.xFileControl = fileControl;
            m.xSectorSize = sectorSize;
            m.xDeviceCharacteristics = deviceCharacteristics;
            if (v >= 2) {
                m.xShmMap = shmMap;
                m.xShmLock = shmLock;
                m.xShmBarrier = shmBarrier;
                m.xShmUnmap = shmUnmap;
            }
            if (v >= 3) {
                m.xFetch = fetch;
                m.xUnfetch = unfetch;
            }
        }
        return made;
    }();
    return &methods[size_t(std::clamp(version, 1, 3) - 1)];
}

int openFile(sqlite3_vfs *, const char *name, sqlite3_file *file, int flags, int *outFlags)
{
    auto *f = new (file) GatheringFile;
    f->real = reinterpret_cast<sqlite3_file *>(reinterpret_cast<char *>(file) + kRealOffset);
    std::memset(f->real, 0, size_t(g_real->szOsFile));
    const int code = g_real->xOpen(g_real, name, f->real, flags, outFlags);
    // SQLite closes a file whose methods are set, even after a failed open.
    f->base.pMethods = f->real->pMethods ? methodsOf(f->real->pMethods->iVersion) : nullptr;
    if (code != SQLITE_OK || !name)
        return code;
    const std::lock_guard lock(g_openMutex);
    if (flags & SQLITE_OPEN_MAIN_DB) {
        f->databaseName = name;
        f->writesThrough = false;
        g_databases.push_back(f);
    } else if (flags & SQLITE_OPEN_WAL) {
        const char *const database = sqlite3_filename_database(name);
        const auto found = std::find_if(g_databases.begin(), g_databases.end(), [database](GatheringFile *open) {
            return open->databaseName == database && !open->partner;
        });
        if (found != g_databases.end()) {
            f->isLog = true;
            f->writesThrough = false;
            f->partner = *found;
            (*found)->partner = f;
        }
    }
    return code;
}

int deleteFile(sqlite3_vfs *, const char *name, int syncDirectory)
{
    return g_real->xDelete(g_real, name, syncDirectory);
}
int accessFile(sqlite3_vfs *, const char *name, int flags, int *result)
{
    return g_real->xAccess(g_real, name, flags, result);
}
int fullPathname(sqlite3_vfs *, const char *name, int size, char *out)
{
    return g_real->xFullPathname(g_real, name, size, out);
}
void *dlOpen(sqlite3_vfs *, const char *name)
{
    return g_real->xDlOpen(g_real, name);
}
void dlError(sqlite3_vfs *, int size, char *message)
{
    g_real->xDlError(g_real, size, message);
}
void (*dlSym(sqlite3_vfs *, void *handle, const char *symbol))()
{
    return g_real->xDlSym(g_real, handle, symbol);
}
void dlClose(sqlite3_vfs *, void *handle)
{
    g_real->xDlClose(g_real, handle);
}
int randomness(sqlite3_vfs *, int size, char *out)
{
    return g_real->xRandomness(g_real, size, out);
}
int sleepFor(sqlite3_vfs *, int microseconds)
{
    return g_real->xSleep(g_real, microseconds);
}
int currentTime(sqlite3_vfs *, double *now)
{
    return g_real->xCurrentTime(g_real, now);
}
int lastError(sqlite3_vfs *, int size, char *message)
{
    return g_real->xGetLastError ? g_real->xGetLastError(g_real, size, message) : 0;
}
int currentTimeInt64(sqlite3_vfs *, sqlite3_int64 *now)
{
    return g_real->xCurrentTimeInt64(g_real, now);
}

// The VFS over the real one, registered once; none when "unix" is missing or of another version.
sqlite3_vfs *registered()
{
    static sqlite3_vfs vfs{};
    static const bool made = [] {
        g_real = sqlite3_vfs_find("unix");
        if (!g_real || g_real->iVersion < 2)
            return false;
        vfs.iVersion = 2;
        vfs.szOsFile = int(kRealOffset) + g_real->szOsFile;
        vfs.mxPathname = g_real->mxPathname;
        vfs.zName = kVfsName;
        vfs.xOpen = openFile;
        vfs.xDelete = deleteFile;
        vfs.xAccess = accessFile;
        vfs.xFullPathname = fullPathname;
        vfs.xDlOpen = dlOpen;
        vfs.xDlError = dlError;
        vfs.xDlSym = dlSym;
        vfs.xDlClose = dlClose;
        vfs.xRandomness = randomness;
        vfs.xSleep = sleepFor;
        vfs.xCurrentTime = currentTime;
        vfs.xGetLastError = lastError;
        vfs.xCurrentTimeInt64 = currentTimeInt64;
        return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
    }();
    return made ? &vfs : nullptr;
}

} // namespace

const char *writingVfs()
{
    return g_gathering && registered() ? kVfsName : nullptr;
}

void setWriteGathering(bool on)
{
    g_gathering = on;
}

void failBarrierHandOvers(int count)
{
    g_barrierFaults = count;
}

void setCommitHandOvers(bool on)
{
    g_commitHandOvers = on;
}

void failCommitHandOvers(int count, int passing)
{
    g_commitFaults = 0;
    g_commitPasses = passing;
    g_commitFaults = count;
}

} // namespace tovra::sqlite
