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
    const QList<TranscriptSegment> &segments() const override { return m_store.m_segments; }
    void setSegments(QList<TranscriptSegment> lines) override { m_store.setSegments(std::move(lines)); }
    void appendSuggestion(WebSuggestion card) override { m_store.appendSuggestion(std::move(card)); }
    QUuid sessionID() const override { return m_store.m_sessionID; }
    std::optional<CalEvent> sessionEvent() const override { return m_store.m_sessionEvent; }
    std::optional<CalEvent> currentEvent() const override { return m_store.m_currentEvent; }

private:
    TranscriptStore &m_store;
};

namespace {

// The controller's field of each field of the assistance.
TranscriptStore::Field controllerField(LiveAssistance::Field field)
{
    using F = TranscriptStore::Field;
    switch (field) {
    case LiveAssistance::Field::IsCorrecting:
        return F::IsCorrecting;
    case LiveAssistance::Field::CorrectionCooldownUntil:
        return F::CorrectionCooldownUntil;
    case LiveAssistance::Field::AssistNotice:
        return F::AssistNotice;
    case LiveAssistance::Field::SuggestActive:
        return F::SuggestActive;
    case LiveAssistance::Field::IsSuggesting:
        return F::IsSuggesting;
    case LiveAssistance::Field::LastSuggestAt:
        return F::LastSuggestAt;
    case LiveAssistance::Field::SuggestCooldownUntil:
        return F::SuggestCooldownUntil;
    case LiveAssistance::Field::SeenSuggestURLs:
        return F::SeenSuggestURLs;
    case LiveAssistance::Field::LastSuggestSegmentCount:
        return F::LastSuggestSegmentCount;
    case LiveAssistance::Field::RecentSuggestTopics:
        return F::RecentSuggestTopics;
    }
    return F::AssistNotice;
}

} // namespace

void TranscriptStore::composeAssistance()
{
    m_assistedSession = std::make_unique<AssistedSession>(*this);
    LiveAssistance::Services services;
    services.settings = m_services.settings;
    services.clock = m_clock;
    services.models = m_services.models;
    services.search = m_services.search;
    services.sendEvent = m_services.sendEvent;
    m_assistance = std::make_unique<LiveAssistance>(std::move(services), *m_assistedSession);
    connect(m_assistance.get(), &LiveAssistance::changed, this,
            [this](LiveAssistance::Field field) { Q_EMIT changed(controllerField(field)); });
    connect(m_assistance.get(), &LiveAssistance::logLine, this, &TranscriptStore::appendLog);
}

Task<void> TranscriptStore::correctRemaining()
{
    return m_assistance->correctRemaining();
}

} // namespace tovra
