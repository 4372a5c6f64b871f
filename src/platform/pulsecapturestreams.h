#pragma once

#include "core/services/capturestreams.h"

#include <QString>

#include <chrono>
#include <memory>

namespace tovra {

// The capture's record streams on the sound server (PulseAudio, or PipeWire's PulseAudio
// server): one from the monitor of the default sink (what the computer plays) and one from the
// default source (the microphone). The server delivers both as 32-bit float, 16000 Hz, one
// channel, converting from whatever the devices run at, so nothing is resampled here.
//
// Both streams share one client on a libpulse threaded main loop owned by this object; its
// thread calls the handlers. The client and the streams carry application.name "Tovra" and
// application.id applicationID(), so that the detection of other programs' audio can leave ours
// out. No server is started when none runs (no autospawn).
class PulseCaptureStreams final : public CaptureStreams
{
public:
    static constexpr std::chrono::milliseconds defaultTimeout{5000};

    // timeout bounds each start(): connecting, finding the devices and starting the streams.
    explicit PulseCaptureStreams(std::chrono::milliseconds timeout = defaultTimeout);
    ~PulseCaptureStreams() override; // stops
    PulseCaptureStreams(const PulseCaptureStreams &) = delete;
    PulseCaptureStreams &operator=(const PulseCaptureStreams &) = delete;

    void setHandlers(Handlers handlers) override;
    Result<void> start() override;
    void stop() override;

    static QString applicationID();

private:
    class Run;

    const std::chrono::milliseconds m_timeout;
    Handlers m_handlers;
    std::unique_ptr<Run> m_run; // while started
};

} // namespace tovra
