#pragma once

#include "audio/vadgate.h"
#include "core/async/task.h"
#include "core/records/audiobuffer.h"

#include <QString>

#include <functional>
#include <memory>

namespace tovra {

class TranscriptionEngine;

// Plays a sound file into a transcription engine in place of the live capture, so the whole
// recording path can be tried with known audio: the file (WAV, or any audio AudioFileReader
// takes) is decoded, mixed down and resampled to the engine's 16 kHz mono float, and handed
// over in buffers of 0.1 s, one buffer then a 0.1 s sleep on the task's clock, so a file takes
// at least its own length. Every buffer goes through the voice gate exactly as captured audio
// does; after each step the caller learns the gate's level and its action.
//
// The end: at the end of the file, after a read error, and also when the file cannot be opened
// or converted at all, the engine is finished, so its update stream closes and whoever reads it
// is not left waiting. A cancelled feed (the recording stopped) ends at once with
// CancellationError: it appends nothing more and leaves finishing the engine to the one who
// stopped it.
//
// Runs as a task of the main thread: the decoding of each buffer is a job on the thread pool;
// the gate's step, the engine's append and the hooks run on the main thread, so a cancellation
// on the main thread is seen before the next append.
class TestAudioFeed
{
public:
    // Frames of one buffer (0.1 s at the engine's rate) and the pause after each.
    static constexpr int chunkFrames = AudioBuffer::sampleRate / 10;
    static constexpr double chunkSeconds = 0.1;

    struct Hooks
    {
        // Hands a buffer the gate lets through to the engine; none: the engine's append.
        VadGate::Feed feed;
        // After each gate step: the gate's last level and the step's action.
        std::function<void(float level, VadGate::Action action)> stepped;
    };

    // Feeds the file at `path` into `engine` through `gate` (see above). Debug log: "TESTWAV:
    // open failed" (with the reason on a line of its own) or, at the end, "TESTWAV: finished
    // feeding".
    static Task<void> run(QString path, std::shared_ptr<TranscriptionEngine> engine, std::shared_ptr<VadGate> gate,
                          Hooks hooks);
};

} // namespace tovra
