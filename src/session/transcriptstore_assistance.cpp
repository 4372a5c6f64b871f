/*
 * Lets the live assistance work on the controller's live session. Its reads and edits pass through
 * an adapter to m_live, so both see the same lines, and what it logs goes to the log panel. The
 * constructor runs composeAssistance() before it builds the live view's service state, which
 * dereferences m_assistance.
 */
#include "session/liveassistance.h"
#include "session/transcriptstore.h"

namespace tovra {

// The live content as the assistance works on it: the controller's own lines, cards, identity
// and events. A correction's lines are assigned as any content is (the session becomes
// unsaved and the autosave follows).
class TranscriptStore::AssistedSession final : public LiveAssistance::Session
{
public:
    explicit AssistedSession(TranscriptStore &store)
        : m_store(store)
    {}
    const QList<TranscriptSegment> &segments() const override { return m_store.m_live.segments(); }
    qsizetype uncorrectedCount() const override { return m_store.m_live.uncorrectedCount(); }
    qsizetype firstUncorrected() const override { return m_store.m_live.firstUncorrected(); }
    void updateSegments(const QList<qsizetype> &positions,
                        const std::function<bool(TranscriptSegment &)> &change) override
    {
        m_store.m_live.updateSegments(positions, change);
    }
    void appendSuggestion(WebSuggestion card) override { m_store.m_live.appendSuggestion(std::move(card)); }
    QUuid sessionID() const override { return m_store.m_live.sessionID(); }
    // Returned by value: a caller's copy stays as it was when the live session is later bound to
    // another event.
    std::optional<CalEvent> sessionEvent() const override { return m_store.m_live.sessionEvent(); }
    std::optional<CalEvent> currentEvent() const override { return m_store.m_live.currentEvent(); }

private:
    TranscriptStore &m_store;
};

void TranscriptStore::composeAssistance()
{
    // Made first because the assistance is handed it by reference; the member order in the header
    // also destroys it after the assistance.
    m_assistedSession = std::make_unique<AssistedSession>(*this);
    LiveAssistance::Services services;
    services.settings = m_services.settings;
    services.clock = m_clock;
    services.models = m_services.models;
    services.search = m_services.search;
    // Copied, not moved: sendUsageEvent() still calls the controller's own.
    services.sendEvent = m_services.sendEvent;
    m_assistance = std::make_unique<LiveAssistance>(std::move(services), *m_assistedSession);
    connect(m_assistance.get(), &LiveAssistance::logLine, this, &TranscriptStore::appendLog);
}

// Not a coroutine itself: it passes on the assistance's task and touches nothing of the controller
// afterwards.
Task<void> TranscriptStore::correctRemaining()
{
    return m_assistance->correctRemaining();
}

} // namespace tovra
