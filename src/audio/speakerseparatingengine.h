#pragma once

#include "audio/livespeakertracker.h"
#include "audio/transcriptionengine.h"
#include "core/async/lifetimeguard.h"
#include "core/records/enginenames.h"

#include <memory>

namespace tovra {

class DiarizationEngine;

// Speaker separation around any transcription engine: relays the inner engine's updates
// unchanged, feeds the same audio to a LiveSpeakerTracker, and adds a speaker update for every
// finalized line once the tracker knows who spoke it. A speaker update always comes after the
// finalized update of its line, in the same stream, and names the line by its exact start and
// end.
//
// The name is the inner engine's followed by storedNameSuffix; it is stored with every segment,
// so it stays as it is whatever diarizer runs underneath.
class SpeakerSeparatingEngine final : public TranscriptionEngine
{
public:
    static constexpr QStringView storedNameSuffix = EngineNames::speakersSuffix;

    explicit SpeakerSeparatingEngine(std::unique_ptr<TranscriptionEngine> inner);
    SpeakerSeparatingEngine(std::unique_ptr<TranscriptionEngine> inner, std::shared_ptr<DiarizationEngine> diarization);
    ~SpeakerSeparatingEngine() override;

    QString name() const override;
    // Starts loading the diarizer, then starts the inner engine and fails as it fails (the
    // diarizer may still be loading).
    Task<void> start() override;
    // The inner engine first, then the tracker; never waits.
    void append(const AudioBuffer &buffer) override;
    Task<void> flush() override;
    // Finishes the inner engine, waits until every update it sent has been relayed, resolves
    // the last spans, and ends the stream.
    Task<void> finish() override;

private:
    Task<void> relay();

    std::unique_ptr<TranscriptionEngine> m_inner;
    LiveSpeakerTracker m_tracker;
    // finish() waits for the inner engine, the relay and the tracker; the engine may go meanwhile.
    LifetimeGuard m_guard;
    OwnedTask m_relay;
};

} // namespace tovra
