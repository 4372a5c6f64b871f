#include "core/records/sessionpersistence.h"

#include "core/async/serialqueue.h"
#include "core/base/atomicfile.h"
#include "core/base/regularfile.h"
#include "core/base/uuidtext.h"
#include "core/records/recordjson.h"
#include "core/records/sessionindex.h"
#include "core/text/debuglog.h"
#include "core/text/systemlog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include <sched.h>

namespace tovra {

namespace {

QString ensureFolder(const QString &path)
{
    // A failure is not reported here: the write that follows fails and says so.
    QDir().mkpath(path);
    return path;
}

// `bytes` is the room the text is made in (its content replaced).
bool encodeAndWrite(const TranscriptSession &session, const QString &path, QString *error, QByteArray &bytes,
                    FileStamp *stamp = nullptr)
{
    if (!json::encodeSessionFile(session, bytes, error))
        return false;
    const Result<void> written = AtomicFile::write(path, bytes, stamp);
    if (!written)
        *error = QStringLiteral("%1: %2").arg(path, written.error().message);
    return written.ok();
}

// One session file: its record, or nothing (logged by readStamped). buffer is working room, kept
// by the caller from file to file.
std::optional<TranscriptSession> readSessionFile(const QString &path, QByteArray &buffer)
{
    Result<SessionPersistence::StampedSession> read = SessionPersistence::readStamped(path, buffer);
    if (!read)
        return std::nullopt;
    return std::move(read.value().session);
}

std::optional<TranscriptSession> readSessionFile(const QString &path)
{
    QByteArray buffer;
    return readSessionFile(path, buffer);
}

// The CPUs this process may run on.
int allowedCPUs()
{
    for (int cpus = CPU_SETSIZE;; cpus *= 2) {
        cpu_set_t *set = CPU_ALLOC(cpus);
        if (!set)
            return 1;
        const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
        const int result = ::sched_getaffinity(0, bytes, set);
        const int count = result == 0 ? CPU_COUNT_S(bytes, set) : 0;
        const int error = errno;
        CPU_FREE(set);
        if (result == 0)
            return std::max(count, 1);
        // A mask too small for the kernel's CPUs; anything else leaves one thread.
        if (error != EINVAL || cpus >= (1 << 20))
            return 1;
    }
}

QString sessionFilePath(const QUuid &id)
{
    return SessionPersistence::directory() + u'/' + SessionPersistence::fileName(id);
}

} // namespace

QString SessionPersistence::rootDirectory()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Tovra");
}

QString SessionPersistence::directory()
{
    return ensureFolder(rootDirectory() + QStringLiteral("/sessions"));
}

QString SessionPersistence::audioDirectory()
{
    return ensureFolder(rootDirectory() + QStringLiteral("/audio"));
}

QString SessionPersistence::currentSessionPath()
{
    return rootDirectory() + QStringLiteral("/current-session.json");
}

QString SessionPersistence::demoSessionPath()
{
    return rootDirectory() + QStringLiteral("/demo-current.json");
}

QString SessionPersistence::fileName(const QUuid &id)
{
    return uuidText(id) + QStringLiteral(".json");
}

namespace {

// A session file read through `decode` (the whole record, its head or its searched texts) with
// its stamp; a failure logged.
template<class Stamped, class Record, class Decode>
Result<Stamped> readFile(const QString &path, QByteArray &buffer, Decode &&decode)
{
    Result<RegularFile> file = RegularFile::open(path);
    if (!file && file.error().code == ENOENT)
        return file.error();
    Error failure{QString(), EBADMSG};
    std::optional<Record> record;
    FileStamp stamp;
    if (file) {
        stamp = file.value().stamp();
        const Result<qsizetype> read =
            file.value().readRest(SessionPersistence::kMaxFileBytes, buffer, json::kSessionFilePadding);
        if (read)
            record = decode(QByteArrayView(buffer.constData(), read.value()), &failure.message);
        else
            failure = read.error();
    } else {
        failure = file.error();
    }
    if (!record) {
        DebugLog::log(
            QStringLiteral("セッションファイルを読めません: %1: %2").arg(QFileInfo(path).fileName(), failure.message));
        return failure;
    }
    return Stamped{std::move(*record), stamp};
}

} // namespace

Result<SessionPersistence::StampedSession> SessionPersistence::readStamped(const QString &path, QByteArray &buffer)
{
    return readFile<StampedSession, TranscriptSession>(path, buffer, json::decodePaddedSessionFile);
}

Result<SessionPersistence::StampedHead> SessionPersistence::readStampedHead(const QString &path, QByteArray &buffer)
{
    return readFile<StampedHead, SessionHead>(path, buffer, json::decodePaddedSessionHead);
}

Result<SessionPersistence::StampedTexts> SessionPersistence::readStampedTexts(const QString &path, QByteArray &buffer)
{
    return readFile<StampedTexts, SearchedTexts>(path, buffer, json::decodePaddedSearchedTexts);
}

bool SessionPersistence::writeSessionFile(const TranscriptSession &session, QString *error)
{
    FileStamp stamp;
    QByteArray bytes;
    if (!encodeAndWrite(session, sessionFilePath(session.id), error, bytes, &stamp))
        return false;
    // A failure of the index is its own to log; the row stays stale until the next sync.
    if (const auto &index = attachedIndex())
        index->update(session, stamp);
    return true;
}

bool SessionPersistence::save(const TranscriptSession &session)
{
    return sessionsQueue().postAndWait([&session] {
        QString error;
        if (writeSessionFile(session, &error))
            return true;
        SystemLog::write(SystemLog::Level::Error, QStringLiteral("セッション保存に失敗: ") + error);
        return false;
    });
}

std::optional<TranscriptSession> SessionPersistence::applyChange(const QUuid &id, const Change &change)
{
    const QString path = sessionFilePath(id);
    std::optional<TranscriptSession> session = readSessionFile(path);
    if (!session)
        return std::nullopt;
    if (change)
        change(*session);
    session->id = id;
    QString error;
    if (writeSessionFile(*session, &error))
        return session;
    SystemLog::write(SystemLog::Level::Error, QStringLiteral("セッション保存に失敗: ") + error);
    return std::nullopt;
}

std::optional<TranscriptSession> SessionPersistence::updateSync(const QUuid &id, Change change)
{
    return sessionsQueue().postAndWait([&] { return applyChange(id, change); });
}

Task<std::optional<TranscriptSession>> SessionPersistence::update(QUuid id, Change change)
{
    auto job = [id, change = std::move(change)] { return applyChange(id, change); };
    co_return co_await sessionsQueue().run(std::move(job));
}

std::optional<TranscriptSession> SessionPersistence::load(const QUuid &id)
{
    return readSessionFile(sessionFilePath(id));
}

void SessionPersistence::waitForSessionWrites()
{
    sessionsQueue().postAndWait([] {});
}

void SessionPersistence::attachIndex(std::shared_ptr<SessionIndex> index)
{
    sessionsQueue().postAndWait([&index] { attachedIndex() = std::move(index); });
}

std::shared_ptr<SessionIndex> &SessionPersistence::attachedIndex()
{
    // Touched only on the sessions queue.
    static std::shared_ptr<SessionIndex> index;
    return index;
}

QList<TranscriptSession> SessionPersistence::loadAll()
{
    const QDir dir(directory());
    QStringList paths;
    for (const QFileInfo &entry : dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::System, QDir::Unsorted)) {
        if (entry.suffix() == u"json")
            paths.append(entry.filePath());
    }

    // A year of history is a thousand files; reading and decoding them is spread over a few
    // threads of our own (so a caller on the global pool cannot starve), each taking the next
    // file in listing order and storing its record in that file's slot.
    std::vector<std::optional<TranscriptSession>> records(std::size_t(paths.size()));
    std::atomic<qsizetype> next{0};
    const auto work = [&] {
        QByteArray buffer;
        for (qsizetype i = next++; i < paths.size(); i = next++)
            records[std::size_t(i)] = readSessionFile(paths[i], buffer);
    };
    const int threads = readingThreads(paths.size());
    std::vector<std::thread> helpers;
    for (int t = 1; t < threads; ++t)
        helpers.emplace_back(work);
    work();
    for (auto &helper : helpers)
        helper.join();

    QList<TranscriptSession> sessions;
    sessions.reserve(paths.size());
    for (auto &slot : records) {
        if (slot)
            sessions.append(std::move(*slot));
    }
    std::stable_sort(sessions.begin(), sessions.end(),
                     [](const TranscriptSession &a, const TranscriptSession &b) { return a.startedAt > b.startedAt; });
    return sessions;
}

int SessionPersistence::readingThreads(qsizetype files)
{
    // More threads than CPUs only take turns on them, so on one CPU the caller reads alone. The
    // mask is asked at every call: it may change while the process runs.
    return int(std::clamp<qsizetype>(std::min(allowedCPUs(), 8), 1, std::max<qsizetype>(1, files / 16)));
}

void SessionPersistence::remove(const TranscriptSession &session)
{
    sessionsQueue().postAndWait([&session] {
        const QString path = sessionFilePath(session.id);
        // The row goes with the file; a file that stays keeps its row.
        if (QFile::remove(path) || !FileStamp::ofPath(path)) {
            if (const auto &index = attachedIndex())
                index->remove(session.id);
        }
        if (session.audioFileName) {
            if (const auto path = audioFilePath(*session.audioFileName))
                QFile::remove(*path);
        }
    });
}

std::optional<QUrl> SessionPersistence::audioURL(const TranscriptSession &session)
{
    if (!session.audioFileName)
        return std::nullopt;
    const auto path = audioFilePath(*session.audioFileName);
    if (!path || !QFileInfo::exists(*path))
        return std::nullopt;
    return QUrl::fromLocalFile(*path);
}

bool SessionPersistence::isPlainFileName(const QString &name)
{
    return !name.isEmpty() && name != u"." && name != u".." && !name.contains(u'/') && !name.contains(QChar(0));
}

std::optional<QString> SessionPersistence::audioFilePath(const QString &audioFileName)
{
    if (!isPlainFileName(audioFileName))
        return std::nullopt;
    return audioDirectory() + u'/' + audioFileName;
}

SerialQueue &SessionPersistence::sessionsQueue()
{
    // The attached index outlives the queue, whose end still runs what was posted.
    attachedIndex();
    static SerialQueue queue(QStringLiteral("jp.co.kelb.Tovra.sessions"));
    return queue;
}

SerialQueue &SessionPersistence::currentQueue()
{
    static SerialQueue queue(QStringLiteral("jp.co.kelb.Tovra.currentSession"));
    return queue;
}

namespace {

// The live session is written again after every change: its lines' texts are kept from the last
// write, and the file's text goes into memory that write has touched already. Only the autosave
// queue's jobs use them; never destroyed, as the queue may still run a write while the process's
// statics are torn down.
struct CurrentFile
{
    json::SessionFileWriter writer;
    QByteArray bytes;
    QString error;
};

CurrentFile &currentFile()
{
    static CurrentFile &file = *new CurrentFile;
    return file;
}

// The text of the autosave file into currentFile().bytes.
bool encodeCurrent(const TranscriptSession &session)
{
    CurrentFile &file = currentFile();
    file.error.clear();
    return file.writer.encode(session, file.bytes, &file.error);
}

// The text encodeCurrent() made, written to the autosave file; a failure of either is logged.
bool writeEncodedCurrent(bool encoded, const QString &failurePrefix)
{
    CurrentFile &file = currentFile();
    if (encoded) {
        const Result<void> written = AtomicFile::write(SessionPersistence::currentSessionPath(), file.bytes);
        if (written)
            return true;
        file.error = QStringLiteral("%1: %2").arg(SessionPersistence::currentSessionPath(), written.error().message);
    }
    SystemLog::write(SystemLog::Level::Error, failurePrefix + file.error);
    return false;
}

} // namespace

bool SessionPersistence::writeCurrent(const TranscriptSession &session, const QString &failurePrefix)
{
    return writeEncodedCurrent(encodeCurrent(session), failurePrefix);
}

void SessionPersistence::saveCurrent(const TranscriptSession &session, std::function<void(bool)> onDone)
{
    currentQueue().post([copy = session, onDone = std::move(onDone)]() mutable {
        const bool encoded = encodeCurrent(copy);
        // The copy's lines are the live session's own until it changes them: let go of them before
        // the write waits for the disk, so that a change meanwhile edits them in place instead of
        // copying them all.
        copy = TranscriptSession();
        const bool ok = writeEncodedCurrent(encoded, QStringLiteral("現在セッションの自動保存に失敗: "));
        if (onDone)
            onDone(ok);
    });
}

bool SessionPersistence::saveCurrentSync(const TranscriptSession &session)
{
    return currentQueue().postAndWait(
        [&session] { return writeCurrent(session, QStringLiteral("現在セッションの保存に失敗: ")); });
}

std::optional<TranscriptSession> SessionPersistence::loadCurrent()
{
    return readSessionFile(currentSessionPath());
}

void SessionPersistence::clearCurrentSession()
{
    currentQueue().post([] {
        QFile::remove(currentSessionPath());
        currentFile().writer.clear();
    });
}

void SessionPersistence::waitForCurrentWrites()
{
    currentQueue().postAndWait([] {});
}

std::optional<TranscriptSession> SessionPersistence::loadDemoCurrent()
{
    return readSessionFile(demoSessionPath());
}

} // namespace tovra
