#pragma once

#include "session/transcriptstore.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <memory>
#include <optional>

namespace tovra {

// The tests' door to the setters that only the controller's own operations use.
class TranscriptStoreTesting
{
public:
    explicit TranscriptStoreTesting(TranscriptStore &store)
        : m_store(store)
    {}
    void setSegments(QList<TranscriptSegment> v) { m_store.setSegments(std::move(v)); }
    void setSuggestions(QList<WebSuggestion> v) { m_store.setSuggestions(std::move(v)); }
    void setIsRunning(bool v) { m_store.setIsRunning(v); }
    void setGate(std::shared_ptr<VADGate> v) { m_store.m_recording.setGate(std::move(v)); }
    void setAudioRecorder(std::shared_ptr<AudioRecorder> v) { m_store.m_recording.setAudioRecorder(std::move(v)); }
    void setAutoTitle(std::optional<QString> v) { m_store.setAutoTitle(std::move(v)); }
    void setCurrentHistorized(bool v) { m_store.setCurrentHistorized(v); }
    void setCurrentEngineName(QString v) { m_store.setCurrentEngineName(std::move(v)); }
    void setSessionStart(QDateTime v) { m_store.setSessionStart(std::move(v)); }
    void setVadState(TranscriptStore::VADState v) { m_store.m_recording.setVadState(v); }
    void setIsCorrecting(bool v) { m_store.m_assistance->setIsCorrecting(v); }
    // A stop saving its session (true), or none (false).
    void setSavingSession(bool v) { m_store.setSavingStops(v ? 1 : 0); }
    void setAssistNotice(QString v) { m_store.m_assistance->setAssistNotice(std::move(v)); }
    void setNeedsPermission(bool v) { m_store.setNeedsPermission(v); }
    void setInputLevel(float v) { m_store.m_recording.setInputLevel(v); }
    void setLogs(QStringList v) { m_store.setLogs(std::move(v)); }
    void setEventCandidates(QList<CalEvent> v) { m_store.m_calendarBinding->setEventCandidates(std::move(v)); }
    void setCorrectionCooldownUntil(std::optional<QDateTime> v)
    {
        m_store.m_assistance->setCorrectionCooldownUntil(std::move(v));
    }

private:
    TranscriptStore &m_store;
};

} // namespace tovra
