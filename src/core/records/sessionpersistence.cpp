#include "core/records/sessionpersistence.h"

#include "core/async/serialqueue.h"
#include "core/base/atomicfile.h"
#include "core/base/uuidtext.h"
#include "core/records/recordjson.h"
#include "core/text/systemlog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace tovra {

namespace {

QString ensureFolder(const QString &path)
{
    // A failure is not reported here: the write that follows fails and says so.
    QDir().mkpath(path);
    return path;
}

bool encodeAndWrite(const TranscriptSession &session, const QString &path, QString *error)
{
    const auto bytes = json::encodeSessionFile(session, error);
    if (!bytes)
        return false;
    const Result<void> written = AtomicFile::write(path, *bytes);
    if (!written)
        *error = QStringLiteral("%1: %2").arg(path, written.error().message);
    return written.ok();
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

bool SessionPersistence::save(const TranscriptSession &session)
{
    const QString path = directory() + u'/' + uuidText(session.id) + QStringLiteral(".json");
    QString error;
    if (encodeAndWrite(session, path, &error))
        return true;
    SystemLog::write(SystemLog::Level::Error, QStringLiteral("セッション保存に失敗: ") + error);
    return false;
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
        for (qsizetype i = next++; i < paths.size(); i = next++)
            records[std::size_t(i)] = readFile(paths[i]);
    };
    const qsizetype threads = std::clamp<qsizetype>(std::min<qsizetype>(std::thread::hardware_concurrency(), 8), 1,
                                                    std::max<qsizetype>(1, paths.size() / 16));
    std::vector<std::thread> helpers;
    for (qsizetype t = 1; t < threads; ++t)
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

void SessionPersistence::remove(const TranscriptSession &session)
{
    QFile::remove(directory() + u'/' + uuidText(session.id) + QStringLiteral(".json"));
    if (session.audioFileName) {
        if (const auto path = audioFilePath(*session.audioFileName))
            QFile::remove(*path);
    }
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

SerialQueue &SessionPersistence::currentQueue()
{
    static SerialQueue queue(QStringLiteral("jp.co.kelb.Tovra.currentSession"));
    return queue;
}

bool SessionPersistence::writeCurrent(const TranscriptSession &session, const QString &failurePrefix)
{
    QString error;
    if (encodeAndWrite(session, currentSessionPath(), &error))
        return true;
    SystemLog::write(SystemLog::Level::Error, failurePrefix + error);
    return false;
}

void SessionPersistence::saveCurrent(const TranscriptSession &session, std::function<void(bool)> onDone)
{
    currentQueue().post([copy = session, onDone = std::move(onDone)] {
        const bool ok = writeCurrent(copy, QStringLiteral("現在セッションの自動保存に失敗: "));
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
    return readFile(currentSessionPath());
}

void SessionPersistence::clearCurrentSession()
{
    currentQueue().post([] { QFile::remove(currentSessionPath()); });
}

void SessionPersistence::waitForCurrentWrites()
{
    currentQueue().postAndWait([] {});
}

std::optional<TranscriptSession> SessionPersistence::loadDemoCurrent()
{
    return readFile(demoSessionPath());
}

std::optional<TranscriptSession> SessionPersistence::readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return json::decodeSessionFile(file.readAll());
}

} // namespace tovra
