#include "audio/speakerseparatingengine.h"

#include "platform/diarizationengine.h"

namespace tovra {

SpeakerSeparatingEngine::SpeakerSeparatingEngine(std::unique_ptr<TranscriptionEngine> inner)
    : m_inner(std::move(inner))
{}

SpeakerSeparatingEngine::SpeakerSeparatingEngine(std::unique_ptr<TranscriptionEngine> inner,
                                                 std::shared_ptr<DiarizationEngine> diarization)
    : m_inner(std::move(inner))
    , m_tracker(std::move(diarization))
{}

// The relay, held in an OwnedTask, is cancelled with the engine. It may already be queued to
// resume with an update; it checks for cancellation before it touches this object again.
SpeakerSeparatingEngine::~SpeakerSeparatingEngine() = default;

QString SpeakerSeparatingEngine::name() const
{
    return m_inner->name() + storedNameSuffix.toString();
}

Task<void> SpeakerSeparatingEngine::start()
{
    // The callbacks run on the tracker's queue or loading thread; the channel takes values from
    // any thread.
    m_tracker.setOnResolved([this](double start, double end, qint64 speaker) {
        emitUpdate(TranscriptUpdate::Speaker{start, end, speaker});
    });
    m_tracker.setOnStatus([this](const QString &text) { emitStatus(text); });
    Clock *clock = co_await currentClock();
    m_relay = spawn(relay(), *clock, m_guard.watch());
    m_tracker.prepare();
    co_await m_inner->start();
}

Task<void> SpeakerSeparatingEngine::relay()
{
    AsyncChannel<TranscriptUpdate> &inner = m_inner->updates();
    for (;;) {
        std::optional<TranscriptUpdate> update;
        try {
            update = co_await inner.receive();
        } catch (const CancellationError &) {
            co_return;
        }
        if (!update)
            co_return;
        const bool cancelled = co_await isCancelled();
        if (cancelled)
            co_return;
        if (auto *line = std::get_if<TranscriptUpdate::Volatile>(&update->value)) {
            emitUpdate(std::move(*line));
        } else if (auto *line = std::get_if<TranscriptUpdate::Finalized>(&update->value)) {
            const std::optional<double> start = line->start;
            const std::optional<double> end = line->end;
            emitUpdate(std::move(*line));
            // Queued only after it was sent on: the consumer has the line before its speaker.
            if (start && end)
                m_tracker.enqueue(*start, *end);
        } else if (auto *speaker = std::get_if<TranscriptUpdate::Speaker>(&update->value)) {
            emitUpdate(*speaker);
        } else if (auto *status = std::get_if<TranscriptUpdate::Status>(&update->value)) {
            emitStatus(std::move(status->text));
        } else if (auto *failure = std::get_if<TranscriptUpdate::Failure>(&update->value)) {
            emitFailure(std::move(failure->text));
        }
    }
}

void SpeakerSeparatingEngine::append(const AudioBuffer &buffer)
{
    m_inner->append(buffer);
    m_tracker.append(buffer);
}

Task<void> SpeakerSeparatingEngine::flush()
{
    const LifetimeGuard::Watch watch = m_guard.watch();
    co_await m_inner->flush();
    if (watch.alive())
        m_tracker.flush();
}

Task<void> SpeakerSeparatingEngine::finish()
{
    const LifetimeGuard::Watch watch = m_guard.watch();
    co_await m_inner->finish();
    if (!watch.alive())
        co_return;
    // The relay ends with the inner stream, after it queued the last finalized span.
    co_await m_relay.join();
    if (!watch.alive())
        co_return;
    co_await m_tracker.finish();
    if (!watch.alive())
        co_return;
    endUpdates();
}

} // namespace tovra
