#pragma once

#include "audio/samplefifo.h"
#include "core/async/scheduler.h"
#include "core/base/result.h"
#include "core/records/audiobuffer.h"
#include "core/services/capturestreams.h"

#include <QString>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace tovra {

class SerialQueue;

// The live session's audio: what the computer plays and the microphone, mixed into one stream
// of 16 kHz mono float buffers of 1600 frames (100 ms), one every 100 ms.
//
// Each source's samples go into a ring buffer of its own (two seconds) on the capture queue.
// Once every 100 ms period, 1600 samples of each are taken (silence where a source gave none),
// added with their gains, and kept under 0.97 with a limiter (0.5 ms attack, 150 ms release)
// and a soft clip above that, so that the output never leaves [-1, 1]. The buffer goes out as
// soon as both ring buffers hold 1600 samples, else at the period's end (a timer on that
// queue): the timer paces the output, one buffer a period; a source that delivers late or
// early is absorbed by its ring buffer (too late: silence; too much: the oldest samples go).
//
// A stream that stops on its own is restarted after 1 s, then 2 s, … 8 s between failed
// attempts; after the eighth failed restart the capture gives up and calls onTerminate(1).
// The mix keeps running meanwhile (silence), until the owner stops.
//
// Threads: start() and stop() on the owner's thread (the main thread); the handlers are called
// on the capture queue and are set before start().
class SystemAudioCapture
{
public:
    static constexpr std::size_t chunkFrames = 1600;
    static constexpr std::size_t fifoCapacity = 32000;
    static constexpr std::chrono::milliseconds tickInterval{100};
    static constexpr float limitCeiling = 0.97f;
    // 1 − exp(−1 / (0.0005 s × 16000 Hz)) computed in float: the limiter's attack per sample.
    static constexpr float limitAttack = 0.117503107f;
    // 1 − exp(−1 / (0.15 s × 16000 Hz)) computed in float: its release per sample.
    static constexpr float limitRelease = 0.000416576862f;
    // The band above the ceiling that the soft clip squeezes everything into.
    static constexpr float softClipWidth = 1.0f - limitCeiling;
    static constexpr int maxRestarts = 8;

    // The program's capture: a serial queue of its own ("jp.co.kelb.Tovra.capture") and the
    // sound server's streams.
    SystemAudioCapture();
    // Runs on the given scheduler with the given streams (tests: a ManualScheduler and fakes).
    // The scheduler must outlive the capture, and the capture's jobs still pending on it must
    // not be run after the capture is gone.
    SystemAudioCapture(Scheduler &scheduler, std::unique_ptr<CaptureStreams> streams);
    ~SystemAudioCapture(); // stops; with its own queue, waits for the queue's jobs
    SystemAudioCapture(const SystemAudioCapture &) = delete;
    SystemAudioCapture &operator=(const SystemAudioCapture &) = delete;

    void setOnBuffer(std::function<void(const AudioBuffer &)> handler);
    void setOnLog(std::function<void(const QString &)> handler);
    void setOnTerminate(std::function<void(std::int32_t code)> handler);

    // Starts the streams and the mix. Does nothing when already running. Blocks until the
    // server has started the streams or refused them (bounded by the streams' time limit); on
    // failure nothing keeps running and the error is the user's to read.
    Result<void> start(float micGain = 1.0f, float systemGain = 1.0f);

    // Stops the mix and the streams. The ring buffers and the limiter's gain stay. A mix
    // already under way may still deliver its buffer.
    void stop();

    bool isRunning() const { return m_isRunning.load(); }

private:
    SystemAudioCapture(std::unique_ptr<SerialQueue> ownQueue, Scheduler *scheduler,
                       std::unique_ptr<CaptureStreams> streams);

    // Layer thread.
    void deliver(CaptureSource source, std::vector<float> samples);
    // Capture queue, from here on.
    void streamStopped(const QString &reason);
    void scheduleRestart();
    void restartStep();
    void mixWhenFull();
    void mixTick();
    void mix();
    void log(const QString &line) const;

    std::unique_ptr<SerialQueue> m_ownQueue;
    Scheduler *const m_scheduler;
    const std::unique_ptr<CaptureStreams> m_streams;
    // Serialises starting and stopping the streams between the owner's thread and restarts.
    std::mutex m_streamsLock;

    std::function<void(const AudioBuffer &)> m_onBuffer;
    std::function<void(const QString &)> m_onLog;
    std::function<void(std::int32_t)> m_onTerminate;

    // Written by the owner's thread, read on the capture queue.
    std::atomic<float> m_micGain{1.0f};
    std::atomic<float> m_systemGain{1.0f};
    std::atomic<bool> m_isRunning{false};
    std::atomic<bool> m_stopped{false};
    std::atomic<Scheduler::JobID> m_mixTimer{0};
    std::atomic<Scheduler::JobID> m_restartJob{0};

    SampleFIFO m_micFIFO{fifoCapacity};
    SampleFIFO m_systemFIFO{fifoCapacity};

    // Capture queue only.
    float m_limiterGain = 1.0f;
    bool m_restarting = false;
    bool m_mixedThisPeriod = false; // a buffer went out since the last tick
    int m_restartAttempts = 0;
    // Preallocated, so that a mix allocates nothing but the buffer it hands out.
    std::vector<float> m_micScratch;
    std::vector<float> m_systemScratch;
    std::vector<float> m_mixScratch;
};

} // namespace tovra
