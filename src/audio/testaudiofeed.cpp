/*
 * Carries a sound file through the voice gate in one coroutine: a pool job opens it, then a loop
 * reads a chunk, steps the gate and sleeps until a read yields no samples, and the engine is
 * finished. Pool jobs touch only the reader; gate, hooks and engine are used between them.
 */
#include "audio/testaudiofeed.h"

#include "audio/transcriptionengine.h"
#include "core/text/debuglog.h"
#include "platform/m4afile.h"

namespace tovra {

Task<void> TestAudioFeed::run(QString path, std::shared_ptr<TranscriptionEngine> engine, std::shared_ptr<VadGate> gate,
                              Hooks hooks)
{
    // The reader moves between pool threads, one job at a time: each job is awaited before the
    // next is sent.
    auto reader = std::make_shared<AudioFileReader>();
    auto openJob = [reader, path]() -> QString {
        if (reader->open(path, AudioBuffer::sampleRate))
            return {};
        const QString reason = reader->errorString();
        // An empty string means success to the caller, so a failure without a reason needs a text.
        return reason.isEmpty() ? QStringLiteral("not readable") : reason;
    };
    const QString openError = co_await runInPool(std::move(openJob));
    // Comes before the error check, so a cancelled run throws here and does not finish the engine.
    co_await checkCancellation();
    if (!openError.isEmpty()) {
        DebugLog::log(QStringLiteral("TESTWAV: open failed"));
        DebugLog::log(QStringLiteral("TESTWAV: ") + path + QStringLiteral(": ") + openError);
        co_await engine->finish();
        co_return;
    }

    VadGate::Feed feed = std::move(hooks.feed);
    if (!feed)
        feed = [engine](const AudioBuffer &buffer) { engine->append(buffer); };
    const Clock *clock = co_await currentClock();
    for (;;) {
        auto readJob = [reader] {
            AudioBuffer buffer;
            buffer.samples.reserve(chunkFrames);
            reader->read(buffer.samples, chunkFrames);
            return buffer;
        };
        AudioBuffer buffer = co_await runInPool(std::move(readJob));
        // Stopped while the chunk was read: nothing more reaches the engine.
        co_await checkCancellation();
        // Both the end of the file and a read error arrive as an empty chunk; the reader's error
        // string tells them apart after the loop.
        if (buffer.samples.empty())
            break;
        // Pause and EndFeedAhead do not flush the engine here; the action goes only to the stepped
        // hook.
        const VadGate::Action action = gate->process(std::move(buffer), clock->now(), feed);
        if (hooks.stepped)
            hooks.stepped(gate->lastRMS(), action);
        // The gate times silence by the clock, so 2 s of quiet needs about 20 of these pauses to
        // count as 2 s.
        co_await sleepForSeconds(chunkSeconds);
    }

    if (const QString reason = reader->errorString(); !reason.isEmpty())
        DebugLog::log(QStringLiteral("TESTWAV: read failed: ") + reason);
    DebugLog::log(QStringLiteral("TESTWAV: finished feeding"));
    co_await engine->finish();
}

} // namespace tovra
