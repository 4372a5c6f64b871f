#include "audio/systemaudiocapture.h"

#include "core/async/serialqueue.h"
#include "platform/pulsecapturestreams.h"

#include <cmath>
#include <utility>

namespace tovra {

SystemAudioCapture::SystemAudioCapture()
    : SystemAudioCapture(std::make_unique<SerialQueue>(QStringLiteral("jp.co.kelb.Tovra.capture")), nullptr,
                         std::make_unique<PulseCaptureStreams>())
{}

SystemAudioCapture::SystemAudioCapture(Scheduler &scheduler, std::unique_ptr<CaptureStreams> streams)
    : SystemAudioCapture(nullptr, &scheduler, std::move(streams))
{}

SystemAudioCapture::SystemAudioCapture(std::unique_ptr<SerialQueue> ownQueue, Scheduler *scheduler,
                                       std::unique_ptr<CaptureStreams> streams)
    : m_ownQueue(std::move(ownQueue))
    , m_scheduler(scheduler ? scheduler : m_ownQueue.get())
    , m_streams(std::move(streams))
    , m_micScratch(chunkFrames)
    , m_systemScratch(chunkFrames)
    , m_mixScratch(chunkFrames)
{
    CaptureStreams::Handlers handlers;
    handlers.samples = [this](CaptureSource source, std::vector<float> samples) {
        deliver(source, std::move(samples));
    };
    handlers.stopped = [this](const QString &reason) {
        auto job = [this, reason] { streamStopped(reason); };
        m_scheduler->post(std::move(job));
    };
    m_streams->setHandlers(std::move(handlers));
}

SystemAudioCapture::~SystemAudioCapture()
{
    stop();
    // Runs what the streams handed over before they stopped, while everything it uses is here.
    m_ownQueue.reset();
}

void SystemAudioCapture::setOnBuffer(std::function<void(const AudioBuffer &)> handler)
{
    m_onBuffer = std::move(handler);
}

void SystemAudioCapture::setOnLog(std::function<void(const QString &)> handler)
{
    m_onLog = std::move(handler);
}

void SystemAudioCapture::setOnTerminate(std::function<void(std::int32_t)> handler)
{
    m_onTerminate = std::move(handler);
}

Result<void> SystemAudioCapture::start(float micGain, float systemGain)
{
    if (m_isRunning.load())
        return {};
    m_micGain.store(micGain);
    m_systemGain.store(systemGain);
    m_stopped.store(false);
    // A capture started again after stop() counts its restarts afresh, and its periods.
    auto resetRestarts = [this] {
        m_restarting = false;
        m_restartAttempts = 0;
        m_mixedThisPeriod = false;
    };
    m_scheduler->post(std::move(resetRestarts));
    {
        std::lock_guard lock(m_streamsLock);
        Result<void> started = m_streams->start();
        if (!started)
            return started;
    }
    auto tick = [this] { mixTick(); };
    m_mixTimer.store(m_scheduler->every(tickInterval, std::move(tick)));
    m_isRunning.store(true);
    return {};
}

void SystemAudioCapture::stop()
{
    m_stopped.store(true);
    m_isRunning.store(false);
    m_scheduler->cancel(m_mixTimer.exchange(0));
    // A pending restart would find the capture stopped and do nothing; it need not wait.
    m_scheduler->cancel(m_restartJob.exchange(0));
    std::lock_guard lock(m_streamsLock);
    m_streams->stop();
}

void SystemAudioCapture::deliver(CaptureSource source, std::vector<float> samples)
{
    // The layer's thread only copies and hands over; the ring buffers are written in order on
    // the capture queue.
    SampleFIFO &fifo = source == CaptureSource::Microphone ? m_micFIFO : m_systemFIFO;
    auto job = [this, &fifo, samples = std::move(samples)] {
        fifo.write(samples);
        mixWhenFull();
    };
    m_scheduler->post(std::move(job));
}

void SystemAudioCapture::mixWhenFull()
{
    // A buffer goes out as soon as both sources have given its length, not at the next tick: the
    // speech engine hears it up to 100 ms sooner. Once a period, so that the pace stays the
    // timer's and a backlog comes out one buffer a tick.
    if (m_mixedThisPeriod || !m_isRunning.load(std::memory_order_relaxed))
        return;
    if (m_micFIFO.available() < chunkFrames || m_systemFIFO.available() < chunkFrames)
        return;
    m_mixedThisPeriod = true;
    mix();
}

void SystemAudioCapture::mixTick()
{
    // A period whose buffer went out early ends without another; the next one's may be there.
    if (std::exchange(m_mixedThisPeriod, false)) {
        mixWhenFull();
        return;
    }
    mix();
}

void SystemAudioCapture::streamStopped(const QString &reason)
{
    log(QStringLiteral("キャプチャのストリームが停止しました: ") + reason);
    scheduleRestart();
}

void SystemAudioCapture::scheduleRestart()
{
    // One restart at a time: the other stream's end, or a second report, waits for this one.
    if (m_stopped.load() || m_restarting)
        return;
    m_restarting = true;
    ++m_restartAttempts;
    if (m_restartAttempts > maxRestarts) {
        log(QStringLiteral("キャプチャ: 再起動の上限に達しました(8回)"));
        m_restarting = false;
        if (m_onTerminate)
            m_onTerminate(1);
        return;
    }
    auto step = [this] { restartStep(); };
    m_restartJob.store(m_scheduler->after(std::chrono::seconds(m_restartAttempts), std::move(step)));
}

void SystemAudioCapture::restartStep()
{
    m_restartJob.store(0);
    Result<void> started;
    {
        std::lock_guard lock(m_streamsLock);
        if (m_stopped.load())
            return;
        // The streams are opened afresh; nothing of the old ones is carried over (the server
        // converts the format, so there is no conversion state of ours to reset).
        m_streams->stop();
        m_restarting = false;
        started = m_streams->start();
    }
    // The handlers run without the lock, so that they may stop the capture.
    if (!started) {
        log(QStringLiteral("キャプチャの再起動に失敗: ") + started.error().message);
        scheduleRestart();
        return;
    }
    log(QStringLiteral("キャプチャ: ストリームを再起動しました"));
    m_restartAttempts = 0;
}

void SystemAudioCapture::mix()
{
    m_micFIFO.read(m_micScratch.data(), chunkFrames);
    m_systemFIFO.read(m_systemScratch.data(), chunkFrames);
    const float micGain = m_micGain.load(std::memory_order_relaxed);
    const float systemGain = m_systemGain.load(std::memory_order_relaxed);

    float gain = m_limiterGain;
    for (std::size_t i = 0; i < chunkFrames; ++i) {
        float a = m_systemScratch[i] * systemGain + m_micScratch[i] * micGain;
        // The gain heads for what would bring this sample down to the ceiling: fast when it
        // must fall, slowly when it may rise again.
        const float peak = std::fabs(a);
        const float target = peak > limitCeiling ? limitCeiling / peak : 1.0f;
        const float coefficient = gain > target ? limitAttack : limitRelease;
        gain = gain + (target - gain) * coefficient;
        a = a * gain;
        // What the limiter has not caught yet (its attack takes a few samples) is bent into
        // the last 0.03 below full scale instead of being cut.
        if (a > limitCeiling)
            a = limitCeiling + std::tanh((a - limitCeiling) / softClipWidth) * softClipWidth;
        else if (a < -limitCeiling)
            a = -limitCeiling - std::tanh((-limitCeiling - a) / softClipWidth) * softClipWidth;
        m_mixScratch[i] = a;
    }
    m_limiterGain = gain;

    AudioBuffer buffer;
    buffer.samples.assign(m_mixScratch.begin(), m_mixScratch.end());
    if (m_onBuffer)
        m_onBuffer(buffer);
}

void SystemAudioCapture::log(const QString &line) const
{
    if (m_onLog)
        m_onLog(line);
}

} // namespace tovra
