#include "audio/transcriptionengine.h"
#include "session/transcriptstore.h"

namespace tovra {

namespace {

Task<void> finishEngine(std::shared_ptr<TranscriptionEngine> engine)
{
    co_await engine->finish();
}

} // namespace

// Placeholder until the test-audio feed lands: finishes the engine so that its update stream
// closes.
void TranscriptStore::feedWAV(const QString &path, std::shared_ptr<TranscriptionEngine> engine)
{
    Q_UNUSED(path);
    if (engine)
        m_feedTask = spawn(finishEngine(std::move(engine)), *m_clock);
}

} // namespace tovra
