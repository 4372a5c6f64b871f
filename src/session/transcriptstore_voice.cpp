/*
 * Turns the voice gate's decisions into session state. A decision made on the capture thread is
 * posted to the main thread, where a coroutine flips the recording state, books the time spent in
 * the old state and refreshes the status line. A pause then flushes the engine and either carries
 * out a waiting rollover or arms the idle finalization, which the next resume cancels.
 */
#include "audio/speakerseparatingengine.h"
#include "audio/systemspeechengine.h"
#include "audio/transcriptionengine.h"
#include "audio/whisperengine.h"
#include "core/text/catalogue.h"
#include "core/text/debuglog.h"
#include "session/transcriptstore.h"

#include <QMetaObject>

namespace tovra {

// The span since the last change is booked to the state being left, so it is added before the
// state flips: 4000 ms of waiting ended by speech add 4000 to the waiting total. A call that
// repeats the state books nothing.
void TranscriptStore::setVAD(bool recording)
{
    const VADState state = recording ? VADState::Recording : VADState::Waiting;
    if (m_vadState != state) {
        const QDateTime now = m_clock->now();
        const qint64 ms = m_lastVadChangeAt.msecsTo(now);
        if (m_vadState == VADState::Waiting) {
            setVoxWaitingMsec(m_voxWaitingMsec + ms);
            if (ms > m_voxMaxSilenceMsec)
                setVoxMaxSilenceMsec(ms);
        } else {
            setVoxActiveMsec(m_voxActiveMsec + ms);
        }
        setLastVadChangeAt(now);
        if (!recording)
            setVoxPauseCount(m_voxPauseCount + 1);
        setVadState(state);
    }
    if (m_isRunning)
        setStatusMessage(runningStatus());
}

QString TranscriptStore::runningStatus() const
{
    if (m_recordingFailure)
        return *m_recordingFailure;
    if (m_vadState == VADState::Waiting)
        return Tr::tr("待機中(無音)…");
    return Tr::tr("録音・録音中(%1)").arg(engineLabel(m_currentEngineName));
}

QString TranscriptStore::engineLabel(const QString &engineName)
{
    QStringView inner = engineName;
    const bool speakers = inner.endsWith(SpeakerSeparatingEngine::storedNameSuffix);
    // With the suffix cut off, the comparisons below serve both forms of a name. An unknown engine
    // comes back whole, suffix included.
    if (speakers)
        inner.chop(SpeakerSeparatingEngine::storedNameSuffix.size());
    QString label;
    if (inner == SystemSpeechEngine::storedName)
        label = QStringLiteral("PocketSphinx");
    else if (inner == WhisperEngine::storedName)
        label = QStringLiteral("Whisper");
    else
        return engineName;
    return speakers ? Tr::tr("%1 + 話者分離").arg(label) : label;
}

void TranscriptStore::handleVAD(VADGate::Action action, std::shared_ptr<TranscriptionEngine> engine)
{
    // Capture thread: only posts. Queued calls to this object run on the main thread in the
    // order they were posted, and not at all once the controller is gone.
    switch (action) {
    case VADGate::Action::None:
        return;
    case VADGate::Action::Resume:
        DebugLog::log(QStringLiteral("VOX: 音声検知 → 再開"));
        QMetaObject::invokeMethod(
            this, [this] { spawn(resumeAfterVoice(), *m_clock); }, Qt::QueuedConnection);
        return;
    case VADGate::Action::Pause:
        DebugLog::log(QStringLiteral("VOX: 無音 → 停止(保留分を確定)"));
        // The closure shares ownership of the engine, so it outlives the wait in the queue.
        QMetaObject::invokeMethod(
            this, [this, engine = std::move(engine)] { spawn(pauseOnSilence(engine), *m_clock); },
            Qt::QueuedConnection);
        return;
    }
}

Task<void> TranscriptStore::resumeAfterVoice()
{
    setVAD(true);
    // Speech ends the silence that scheduleIdleFinalize was counting on.
    m_idleTask.cancel();
    setIdleTask(TaskHandle());
    co_return;
}

Task<void> TranscriptStore::pauseOnSilence(std::shared_ptr<TranscriptionEngine> engine)
{
    setVAD(false);
    // What the engine still holds becomes part of this session before anything else happens.
    if (engine)
        co_await engine->flush();
    const LifetimeGuard::Watch watch = m_guard.watch();
    if (!watch.alive())
        co_return;
    // A rollover that waits for silence goes now; otherwise the silence may close the session.
    if (m_pendingRollover)
        co_await flushPendingRollover();
    else
        scheduleIdleFinalize();
}

} // namespace tovra
