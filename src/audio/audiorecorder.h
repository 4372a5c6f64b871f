#pragma once

#include "core/records/audiobuffer.h"

#include <QString>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

namespace tovra {

class M4aWriter;

// Writes the live session's audio file (AAC in .m4a, 16 kHz mono, fragmented so that a cut-off
// recording stays playable) and counts the frames written, from which the controller derives each
// segment's position in the audio.
//
// append() runs on the capture thread, begin() and finish() on the main thread; one lock
// serialises them, so a buffer never goes into a file that is being closed. framesWritten() may be
// read from any thread without the lock. A file that cannot be created or written (a full disk)
// stays short and only what was written is counted; the first failure of each file is kept for
// its owner to report (takeFailure()).
class AudioRecorder
{
public:
    AudioRecorder();
    ~AudioRecorder();
    AudioRecorder(const AudioRecorder &) = delete;
    AudioRecorder &operator=(const AudioRecorder &) = delete;

    // Closes any open file, resets the count, creates the parent folder, removes whatever is at
    // the path and opens a new file there.
    void begin(const QString &path);
    // Writes the buffer into the open file and counts it when the write succeeded. False when it
    // was not written (also without an open file).
    bool append(const AudioBuffer &buffer);
    // Completes and closes the file; the count stays.
    void finish();

    // Why the file since the last begin() stopped taking audio (it could not be created, a write
    // or its completion failed): the first failure, handed out once; nothing otherwise.
    std::optional<QString> takeFailure();

    // Frames successfully written since the last begin().
    qint64 framesWritten() const { return m_framesWritten.load(std::memory_order_acquire); }

private:
    void closeLocked();

    std::mutex m_lock;
    std::unique_ptr<M4aWriter> m_file; // guarded by m_lock
    std::optional<QString> m_failure; // guarded by m_lock
    bool m_failureTaken = false; // guarded by m_lock
    std::atomic<qint64> m_framesWritten{0};
};

} // namespace tovra
