#pragma once

#include "core/async/channel.h"
#include "core/async/task.h"
#include "core/base/messageerror.h"
#include "core/records/audiobuffer.h"
#include "core/records/transcriptupdate.h"

#include <QString>

#include <cstdint>
#include <exception>

namespace tovra {

// The error a transcription engine's start() raises: a readable, localized message and the
// engine's own code.
class EngineError : public MessageError
{
public:
    EngineError(QString domain, int code, QString message)
        : MessageError(std::move(message))
        , m_domain(std::move(domain))
        , m_code(code)
    {}
    const QString &domain() const { return m_domain; }
    int code() const { return m_code; }

private:
    QString m_domain;
    int m_code;
};

// A live speech-to-text engine, as the session controller drives it: start it, append the
// 16 kHz mono buffers that pass the voice gate, flush at pauses, finish at the end, and read
// everything it says from updates() until that stream ends.
//
// Times in updates are engine seconds: audio accepted before the point in question, counted in
// frames from the first accepted frame and divided by 16000 (the gate withholds silence, so this
// is neither wall-clock time nor the position in the audio file). A time the engine cannot give
// as a finite value is absent.
//
// Threads: append() runs on the capture thread, never concurrently with itself, and never
// waits for recognition; start(), flush() and finish() are tasks of the main thread; updates()
// may be fed from any thread and is consumed by one task on the main thread.
class TranscriptionEngine
{
public:
    virtual ~TranscriptionEngine() = default;

    // The display name, recorded as the engine of every segment.
    virtual QString name() const = 0;

    // Everything the engine emits, in order; unbounded, never drops; ends only through finish().
    AsyncChannel<TranscriptUpdate> &updates() { return m_updates; }

    // Prepares the engine; raises EngineError (or another error) when it cannot run.
    virtual Task<void> start() = 0;
    virtual void append(const AudioBuffer &buffer) = 0;
    // Finalizes the pending volatile text; the engine stays usable.
    virtual Task<void> flush() = 0;
    // Finalizes everything, stops, and ends updates().
    virtual Task<void> finish() = 0;

protected:
    void emitUpdate(TranscriptUpdate::Volatile update) { m_updates.send(TranscriptUpdate{std::move(update)}); }
    void emitUpdate(TranscriptUpdate::Finalized update) { m_updates.send(TranscriptUpdate{std::move(update)}); }
    void emitUpdate(TranscriptUpdate::Speaker update) { m_updates.send(TranscriptUpdate{std::move(update)}); }
    void emitStatus(QString text) { m_updates.send(TranscriptUpdate{TranscriptUpdate::Status{std::move(text)}}); }
    void emitFailure(QString text) { m_updates.send(TranscriptUpdate{TranscriptUpdate::Failure{std::move(text)}}); }
    void endUpdates() { m_updates.close(); }

private:
    AsyncChannel<TranscriptUpdate> m_updates;
};

// The engine clock: frames accepted so far, and engine seconds of a frame position.
class EngineClock
{
public:
    static constexpr int framesPerSecond = AudioBuffer::sampleRate;

    // Advances by the buffer's frames and returns the position it started at.
    std::int64_t accept(std::size_t frames)
    {
        const std::int64_t start = m_frames;
        m_frames += std::int64_t(frames);
        return start;
    }
    std::int64_t frames() const { return m_frames; }
    static double seconds(std::int64_t frames) { return double(frames) / framesPerSecond; }

private:
    std::int64_t m_frames = 0;
};

} // namespace tovra
