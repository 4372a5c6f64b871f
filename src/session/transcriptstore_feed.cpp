#include "audio/transcriptionengine.h"
#include "audio/vadgate.h"
#include "core/settings/appsettings.h"
#include "session/testaudiofeed.h"
#include "session/transcriptstore.h"

namespace tovra {

void TranscriptStore::feedWAV(const QString &path, std::shared_ptr<TranscriptionEngine> engine)
{
    if (!engine)
        return;
    const AppSettings &s = settings();
    auto gate = std::make_shared<VADGate>(s.vadAutoPause(), float(s.vadThreshold()), s.autoStopSilenceSeconds(),
                                          s.vadOnsetSeconds(), 8, m_clock->now());
    setGate(gate);

    // The feed's steps run on the main thread, as tasks of the controller's clock; what the
    // capture thread would post (the level, the gate's actions) is posted the same way, so the
    // reactions are those of live capture.
    TestAudioFeed::Hooks hooks;
    const LifetimeGuard::Watch watch = m_guard.watch();
    hooks.feed = [this, watch, engine](const AudioBuffer &buffer) {
        if (watch.alive())
            m_engineFramesFed.fetch_add(std::int64_t(buffer.frameLength()));
        engine->append(buffer);
    };
    hooks.stepped = [this, watch, engine](float level, VADGate::Action action) {
        if (!watch.alive())
            return;
        reportLevel(level);
        handleVAD(action, engine);
    };
    m_feedTask.cancel();
    m_feedTask = spawn(TestAudioFeed::run(path, std::move(engine), std::move(gate), std::move(hooks)), *m_clock);
}

} // namespace tovra
