#pragma once

#include "core/base/result.h"

#include <QString>

#include <functional>
#include <vector>

namespace tovra {

// Where a captured sample comes from.
enum class CaptureSource {
    Microphone, // the default source
    SystemAudio, // the monitor of the default sink: what the computer plays
};

// The pair of record streams under the system audio capture: the microphone and the system's
// audio, both as 16 kHz mono float samples. The platform layer implements it on the sound
// server (platform/pulsecapturestreams.h); tests hand in a fake.
//
// start() and stop() are called from one thread at a time (the capture serialises them); the
// handlers are called on the layer's own thread.
class CaptureStreams
{
public:
    // Codes of the errors start() returns (Error::code).
    enum ErrorCode {
        Unreachable = 1, // no sound server answered
        NoDevice, // the server has no default sink (so no monitor to record)
        StreamFailed, // the server refused or dropped a stream while it was set up
    };

    struct Handlers
    {
        // Samples of one source, in the order captured. Must not block: it runs on the thread
        // that feeds the streams.
        std::function<void(CaptureSource, std::vector<float>)> samples;
        // A stream ended on its own (it failed, was killed, or the server went away), with a
        // readable reason. At most once per stream and start(); never for stop().
        std::function<void(const QString &reason)> stopped;
    };

    virtual ~CaptureStreams() = default;

    // Set before the first start().
    virtual void setHandlers(Handlers handlers) = 0;

    // Opens both streams and waits until the server has started them, or failed to, or the
    // layer's time limit has passed. On failure nothing stays open and the error's message is
    // meant for the user. Calling it while started is a mistake of the caller.
    virtual Result<void> start() = 0;

    // Closes the streams; once it returns no handler is called any more. Does nothing when
    // not started.
    virtual void stop() = 0;
};

} // namespace tovra
