#include "audio/recordingfile.h"

#include "audio/audioconcat.h"
#include "audio/audiorecorder.h"
#include "core/async/serialqueue.h"
#include "core/base/result.h"
#include "core/text/catalogue.h"
#include "core/text/debuglog.h"

#include <QFile>
#include <QFileInfo>

#include <filesystem>
#include <system_error>
#include <utility>

namespace tovra {

namespace {

qint64 fileSize(const QString &path)
{
    const QFileInfo info(path);
    return info.isFile() ? info.size() : -1;
}

// The file the join is written to before it replaces the session's file.
QString joinedPath(const QString &session)
{
    return session.chopped(4) + QStringLiteral(".joined.m4a");
}

// Puts the joined file in place of the session's in one step; the part goes. False when that
// failed (the session's file and the part then stay as they were).
bool replaceWithJoined(const QString &session, const QString &part)
{
    std::error_code error;
    std::filesystem::rename(joinedPath(session).toStdString(), session.toStdString(), error);
    if (error)
        return false;
    QFile::remove(part);
    return true;
}

// The join of a continuation, on the audio-file queue: the session's file and the part written
// into a new file that then replaces the session's; the reason when that failed (both files then
// stay as they were). A part with nothing playable in it only goes.
std::optional<QString> joinFiles(const QString &session, const QString &part)
{
    if (fileSize(part) <= RecordingFile::minimumAudioBytes) {
        QFile::remove(part);
        return std::nullopt;
    }
    QFile::remove(joinedPath(session));
    const Result<void> joined = AudioConcat::concatenateNow({session, part}, joinedPath(session));
    if (joined && replaceWithJoined(session, part))
        return std::nullopt;
    QFile::remove(joinedPath(session));
    return joined ? Tr::tr("ファイルを置き換えられませんでした") : joined.error().message;
}

} // namespace

RecordingFile::RecordingFile(std::function<std::shared_ptr<AudioRecorder>()> makeRecorder, QObject *parent)
    : QObject(parent)
    , m_makeRecorder(std::move(makeRecorder))
    , m_audioFiles(std::make_unique<SerialQueue>(QStringLiteral("jp.co.kelb.Tovra.audioFiles")))
{}

RecordingFile::~RecordingFile() = default;

Task<void> RecordingFile::begin(bool continuing, QString sessionFile)
{
    const LifetimeGuard::Watch watch = m_guard.watch();
    // A continued session keeps the audio it has: the continuation goes into a part file that the
    // next cut of the recording joins onto the session's file (or, for a discard, deletes).
    m_continuation.reset();
    m_audioPartOffset = 0;
    QString recordPath = sessionFile;
    if (continuing) {
        // Measured behind the joins still on the queue, so the earlier audio is all counted.
        ++m_audioFileJobs;
        auto measure = [sessionFile]() -> std::optional<double> {
            if (fileSize(sessionFile) <= minimumAudioBytes)
                return std::nullopt;
            return AudioConcat::durationNow(sessionFile);
        };
        const std::optional<double> earlier = co_await m_audioFiles->run(std::move(measure));
        if (!watch.alive())
            co_return;
        --m_audioFileJobs;
        if (earlier) {
            // A part that an earlier join could not take in stays where it is.
            recordPath = sessionFile.chopped(4) + QStringLiteral(".part.m4a");
            for (int n = 2; QFileInfo::exists(recordPath); ++n)
                recordPath = sessionFile.chopped(4) + QStringLiteral(".part%1.m4a").arg(n);
            m_continuation = Continuation{sessionFile, recordPath};
            m_audioPartOffset = *earlier;
        }
    }
    std::shared_ptr<AudioRecorder> recorder = m_makeRecorder ? m_makeRecorder() : std::make_shared<AudioRecorder>();
    recorder->begin(recordPath);
    m_recordingFailure.reset();
    m_recorder = std::move(recorder);
}

void RecordingFile::finish()
{
    if (m_recorder) {
        m_recorder->finish();
        reportRecorderFailure(*m_recorder);
    }
}

Task<void> RecordingFile::abandon()
{
    if (m_recorder)
        m_recorder->finish();
    m_recorder = nullptr;
    co_await joinContinuation(takeContinuation());
}

void RecordingFile::endNow()
{
    if (m_recorder)
        m_recorder->finish();
    m_recorder = nullptr;
    // The continuation (also one a stop has not reached yet) is joined onto its session's file,
    // after the joins still under way.
    joinContinuationNow(takeContinuation());
}

std::optional<RecordingFile::Continuation> RecordingFile::cut()
{
    finish();
    // The continuation belongs to the session whose recording closes; the next one records from
    // the start of its own file.
    return takeContinuation();
}

void RecordingFile::recordInto(const QString &file)
{
    m_recordingFailure.reset();
    if (m_recorder)
        m_recorder->begin(file);
}

std::optional<RecordingFile::Continuation> RecordingFile::takeContinuation()
{
    m_audioPartOffset = 0;
    return std::exchange(m_continuation, std::nullopt);
}

Task<void> RecordingFile::joinContinuation(std::optional<Continuation> continuation)
{
    if (!continuation)
        co_return;
    const LifetimeGuard::Watch watch = m_guard.watch();
    ++m_audioFileJobs;
    auto job = [continuation] { return joinFiles(continuation->session, continuation->part); };
    const std::optional<QString> failure = co_await m_audioFiles->run(std::move(job));
    if (!watch.alive())
        co_return;
    --m_audioFileJobs;
    reportJoin(*continuation, failure);
}

void RecordingFile::joinContinuationNow(const std::optional<Continuation> &continuation)
{
    // Behind the joins still under way, which end first either way.
    if (!continuation) {
        m_audioFiles->postAndWait([] {});
        return;
    }
    const Continuation c = *continuation;
    reportJoin(c, m_audioFiles->postAndWait([&c] { return joinFiles(c.session, c.part); }));
}

void RecordingFile::discard(const std::optional<QString> &file)
{
    if (m_recorder)
        m_recorder->finish();
    // The continuation of a discarded session is discarded content; nothing joins it.
    const std::optional<Continuation> continuation = takeContinuation();
    if (continuation && QFile::exists(continuation->part) && !QFile::remove(continuation->part))
        DebugLog::log(QStringLiteral("clearCurrent: 破棄した続きの録音の削除に失敗: ") + continuation->part);
    if (!file)
        return;
    auto remove = [path = *file] {
        QFile audio(path);
        if (audio.exists() && !audio.remove())
            DebugLog::log(QStringLiteral("clearCurrent: 破棄した音声の削除に失敗: ") + audio.errorString());
    };
    // After a join still under way, which would otherwise bring it back.
    if (m_audioFileJobs > 0)
        m_audioFiles->post(std::move(remove));
    else
        remove();
}

void RecordingFile::reportJoin(const Continuation &continuation, const std::optional<QString> &failure)
{
    if (!failure) {
        DebugLog::log(QStringLiteral("audio: continuation joined onto ") + QFileInfo(continuation.session).fileName());
        return;
    }
    DebugLog::log(QStringLiteral("audio: joining the continuation failed: ") + *failure);
    Q_EMIT log(Tr::tr("続きの録音を結合できませんでした(%1 に残しています): %2")
                   .arg(QFileInfo(continuation.part).fileName(), *failure));
}

void RecordingFile::reportRecorderFailure(AudioRecorder &recorder)
{
    if (const std::optional<QString> failure = recorder.takeFailure())
        reportRecordingFailure(*failure);
}

void RecordingFile::reportRecordingFailure(const QString &reason)
{
    const QString message = Tr::tr("録音ファイルに書き込めません。録音は保存されていません: %1").arg(reason);
    DebugLog::log(QStringLiteral("audio: writing the recording failed: ") + reason);
    Q_EMIT log(message);
    m_recordingFailure = message;
    Q_EMIT status(message);
}

} // namespace tovra
