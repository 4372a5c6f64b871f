#pragma once

#include "core/async/lifetimeguard.h"
#include "core/async/task.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace tovra {

class AudioRecorder;
class SerialQueue;

// The recording's file(s) on disk: the recorder writing the session's audio, the part file a
// continued session records into and its join onto the session's file, the discard of a
// recording, and the failure of the file being written. Joins, removals and measures of
// recordings run in the order asked for on one queue of audio files, off the main thread.
//
// Main thread only; the recorder it hands out is written on the capture thread.
class RecordingFile : public QObject
{
    Q_OBJECT

public:
    // The recording a continued session added, to be joined onto the session's file.
    struct Continuation
    {
        QString session; // the session's file
        QString part; // the file the continuation was recorded into
    };

    // A recording file of at most this many bytes holds nothing playable.
    static constexpr qint64 minimumAudioBytes = 1024;

    // `makeRecorder` makes the recorder of each run; none: an AudioRecorder.
    explicit RecordingFile(std::function<std::shared_ptr<AudioRecorder>()> makeRecorder = {},
                           QObject *parent = nullptr);
    ~RecordingFile() override;

    RecordingFile(const RecordingFile &) = delete;
    RecordingFile &operator=(const RecordingFile &) = delete;

    // A new recorder records into `sessionFile`, or for a continued session whose file holds
    // audio, into a part file beside it (measured behind the joins still on the queue).
    Task<void> begin(bool continuing, QString sessionFile);
    // The recorder of the run, if any (its file being written).
    const std::shared_ptr<AudioRecorder> &recorder() const { return m_recorder; }
    // Completes the file being recorded; a failure of it is reported.
    void finish();
    // A start that failed: the recorder's file is completed, the recorder goes, the
    // continuation is joined.
    Task<void> abandon();
    // After the stop has saved its session: the recorder goes.
    void release() { m_recorder = nullptr; }
    // The end of the process: the recorder's file is completed and the recorder goes; the
    // continuation is joined (after the joins still under way) before it returns.
    void endNow();

    // Completes the file being recorded and hands back the continuation it belongs to, if any.
    [[nodiscard]] std::optional<Continuation> cut();
    // The recorder goes on into `file` (a new session's), from offset 0.
    void recordInto(const QString &file);
    // Joins the continuation of the run, if any, onto its session's file.
    Task<void> joinOwnContinuation() { return joinContinuation(takeContinuation()); }
    // Joins a continuation onto its session's file on the audio-file queue (a failed join keeps
    // both files and says so).
    Task<void> joinContinuation(std::optional<Continuation> continuation);
    // Discards the recording: the recorder's file is completed, the continuation deleted, and
    // `file` removed when given (after a join of it still under way).
    void discard(const std::optional<QString> &file);
    // Seconds of session audio before the part file began.
    double audioPartOffset() const { return m_audioPartOffset; }
    // The failure of the file being recorded, as the status line says it, while it lasts.
    const std::optional<QString> &recordingFailure() const { return m_recordingFailure; }
    // Writing the recording failed for `reason`: logged, said and kept until the next file.
    void reportRecordingFailure(const QString &reason);

Q_SIGNALS:
    // A status line.
    void status(const QString &text);
    // A line for the log panel.
    void log(const QString &line);

private:
    std::optional<Continuation> takeContinuation();
    void joinContinuationNow(const std::optional<Continuation> &continuation);
    void reportJoin(const Continuation &continuation, const std::optional<QString> &failure);
    void reportRecorderFailure(AudioRecorder &recorder);

    std::function<std::shared_ptr<AudioRecorder>()> m_makeRecorder;
    std::shared_ptr<AudioRecorder> m_recorder;
    std::optional<Continuation> m_continuation;
    double m_audioPartOffset = 0;
    std::optional<QString> m_recordingFailure;
    // Joins, removals and measures of recordings, in the order asked for (a continued start
    // measures the session's file only after its earlier join), off the main thread.
    std::unique_ptr<SerialQueue> m_audioFiles;
    int m_audioFileJobs = 0; // jobs on m_audioFiles not yet back on the main thread

    LifetimeGuard m_guard; // last: ends every watch before the fields go
};

} // namespace tovra
