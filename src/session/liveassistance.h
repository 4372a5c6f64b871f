#pragma once

#include "core/async/clock.h"
#include "core/async/lifetimeguard.h"
#include "core/async/task.h"
#include "core/records/calendarrecords.h"
#include "core/records/transcriptsegment.h"
#include "core/records/websuggestion.h"
#include "core/settings/analytics.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <array>
#include <functional>
#include <optional>

namespace tovra {

class AppSettings;
class DuckDuckGoSearch;
class LLMProviderFactory;

// The services that ask language models about the live transcript while it is recorded: the
// correction of its lines and the web suggestions beside it. Owns whether each runs, their
// pauses, the links and topics the suggestions have shown, and what the live view says about a
// service whose backend cannot answer. Works on the live session through Session (the
// controller's content); writes its log lines through logLine().
//
// Observation: one getter per field; whether a correction run is out, the notice and the live
// view's switch are observed, as changed(field), emitted only when a value differs.
//
// Main thread only; its runs are tasks on the given clock that end, touching nothing, once it is
// gone.
class LiveAssistance : public QObject
{
    Q_OBJECT

public:
    // One value per observed field, named after it.
    enum class Field {
        IsCorrecting,
        AssistNotice,
        SuggestActive,
    };
    Q_ENUM(Field)

    // The live session the services work on. Its owner keeps it for the life of the assistance.
    class Session
    {
    public:
        virtual ~Session() = default;
        // The finalized lines, oldest first.
        virtual const QList<TranscriptSegment> &segments() const = 0;
        // The lines not yet through a successful correction run, and the position of the first
        // of them (the number of lines when there is none).
        virtual qsizetype uncorrectedCount() const = 0;
        virtual qsizetype firstUncorrected() const = 0;
        // Merges a correction run's answer into the lines at those positions in place: `change`
        // edits one line and says whether it changed any value; the content counts as assigned
        // either way.
        virtual void updateSegments(const QList<qsizetype> &positions,
                                    const std::function<bool(TranscriptSegment &line)> &change) = 0;
        // A card of links the session has not shown before.
        virtual void appendSuggestion(WebSuggestion card) = 0;
        // Identity of the live session: a suggestion run out when it changes drops its answer.
        virtual QUuid sessionID() const = 0;
        // The event the session is bound to, and the event in progress (a suggestion's subject).
        virtual std::optional<CalEvent> sessionEvent() const = 0;
        virtual std::optional<CalEvent> currentEvent() const = 0;
    };

    // What the services use; everything given must outlive the assistance. Without models none
    // of them runs; without search no suggestion card comes.
    struct Services
    {
        AppSettings *settings = nullptr; // required
        Clock *clock = nullptr; // the system clock when not given
        const LLMProviderFactory *models = nullptr;
        const DuckDuckGoSearch *search = nullptr;
        // Sends one usage event; none: events are dropped.
        std::function<void(const QString &name, const AnalyticsParams &params)> sendEvent;
    };

    // Lines per correction request, lines of context before them, the time limit of a request,
    // the pause of automatic runs after a failed one, and the passes of the closing correction.
    static constexpr qsizetype correctionBatchSize = 12;
    static constexpr qsizetype correctionContextLines = 3;
    static constexpr double correctionTimeLimitSeconds = 60;
    static constexpr double correctionCooldownSeconds = 60;
    static constexpr int remainingCorrectionPasses = 30;
    // New transcript text a suggestion run needs, in user-perceived characters; recent topics
    // kept; the pause after a run that added no card, in seconds.
    static constexpr qsizetype suggestMinimumCharacters = 140;
    static constexpr qsizetype maxRecentSuggestTopics = 8;
    static constexpr double suggestCooldownSeconds = 20;

    LiveAssistance(Services services, Session &session, QObject *parent = nullptr);
    ~LiveAssistance() override;

    LiveAssistance(const LiveAssistance &) = delete;
    LiveAssistance &operator=(const LiveAssistance &) = delete;

    // Live correction
    bool isCorrecting() const { return m_isCorrecting; } // a run is out
    // Automatic runs wait until then (a failed run sets it, a successful one ends it).
    const std::optional<QDateTime> &correctionCooldownUntil() const { return m_correctionCooldownUntil; }
    // What the live view says about the services (correction, web suggestions) whose backend
    // cannot answer, one line each; empty while none is held back.
    const QString &assistNotice() const { return m_assistNotice; }

    // Live web suggestions
    bool suggestActive() const { return m_suggestActive; } // the live view's switch
    bool isSuggesting() const { return m_isSuggesting; } // a run is out
    const std::optional<QDateTime> &suggestCooldownUntil() const { return m_suggestCooldownUntil; }
    const QSet<QString> &seenSuggestURLs() const { return m_seenSuggestURLs; } // the links shown in the session
    int lastSuggestSegmentCount() const { return m_lastSuggestSegmentCount; } // the lines runs have covered
    const QStringList &recentSuggestTopics() const { return m_recentSuggestTopics; } // oldest first

    void setSuggestActive(bool value);
    void setCorrectionCooldownUntil(std::optional<QDateTime> value);

    // After each finalized line of the session: starts a correction run over the first
    // correctionBatchSize uncorrected lines once enough of them wait (the trigger setting; 0 or
    // less: any), unless correction is off, a run is out, the cooldown holds or its backend
    // cannot answer. Then starts a suggestion run over the lines no run has covered yet once they
    // hold suggestMinimumCharacters, unless suggestions are off, a run is out, the cooldown
    // holds, the interval setting has not passed since the last start or the backend cannot
    // answer (the text then waits for a backend that can). A backend whose answer depends on
    // its key is asked once the key has been read on the thread pool.
    void lineAdded();

    // The closing pass before the session goes to history: corrects the lines still
    // uncorrected, correctionBatchSize at a time, at most remainingCorrectionPasses requests,
    // stopping at the first failure; ignores the cooldown, not a backend that cannot answer. A
    // run already out is waited for first, then what it left is corrected.
    Task<void> correctRemaining();

    // The tasks of a language model whose failure the live view says: the live ones and those of
    // a stop (the title, and the summary of the saved session).
    enum class ModelTask { Correction, Suggestions, Title, Summary };
    // A task's request failed (a refusal, a stall, a reply that could not be read; a server that
    // cannot be reached at all is left to the log, noServerReached): the first time in a recording, one line naming the
    // task, its role's backend and the failure, and the role's setting to check when the description names none
    // (`namesSetting`), goes to assistNotice and, but for the correction (which logs every failure itself), to the log
    // panel. A later success of a live task takes its line out of assistNotice.
    void reportFailure(ModelTask task, const QString &description, bool namesSetting);

    // A recording begins: every service's backend is looked at afresh and said again, and so is
    // every task's failure.
    void beginRecording();
    // The live session was replaced by a new one: the suggestions start over (no link shown,
    // no topic, no run, no pause); a run still out drops its answer.
    void beginSession();

Q_SIGNALS:
    void changed(LiveAssistance::Field field);
    // One line for the log panel.
    void logLine(const QString &line);

private:
    // The live services that ask a language model while recording.
    enum class LiveService { Correction, Suggestions };
    // Whether the backend of a service's role can answer, as the check found it.
    enum class Verdict { Answers, HeldBack, KeyBeingRead };

    AppSettings &settings() const { return *m_services.settings; }
    void sendUsageEvent(const QString &name, const AnalyticsParams &params = {}) const;

    void maybeTriggerCorrection();
    void maybeSuggest();

    // The check of the role's backend (LLMProviderFactory::unavailableReason) before a run. A
    // backend whose answer depends on its key has it read on the pool first, and the service is
    // looked at again with the answer (KeyBeingRead until then). The check awaited reads it in
    // place.
    Verdict checkService(LiveService service);
    Task<bool> serviceAnswers(LiveService service);
    Task<void> readKeyThenRetry(LiveService service, QString account, LifetimeGuard::Watch watch);
    // The reason, if any, applied: the service does not run, and the first time in a recording
    // the reason and the setting to change go to assistNotice, the log and the debug log; a
    // backend that answers again takes the service's line out of assistNotice.
    bool admit(LiveService service, const std::optional<QString> &reason);
    // What assistNotice says: the services held back, then the tasks that failed.
    QString heldBackNotice() const;
    // A live task answered again: its failure is no longer the news.
    void clearFailure(ModelTask task);

    // Marks a run as out and starts it.
    void launchCorrection(QList<TranscriptSegment> batch);
    Task<void> runCorrection(QList<TranscriptSegment> batch, LifetimeGuard::Watch watch);
    // One correction request under the time limit. True when the service answered with at
    // least one readable line (the lines are then corrected); false on any failure, which is
    // logged, counted and pauses automatic runs for correctionCooldownSeconds.
    Task<bool> performCorrection(QList<TranscriptSegment> batch);
    // Merges an answer into the live lines by segment identifier: each line of ids still
    // present is marked corrected, and takes the corrected text (keeping its recognised text in
    // originalText) when it differs; lines that went away are skipped.
    void applyCorrections(const QHash<QUuid, QString> &corrected, const QList<QUuid> &ids);

    // One suggestion run: asks the suggestion service and appends a card of the links not shown
    // before in the session. A run that ends after the live session was replaced (another
    // sessionID) drops its answer.
    Task<void> runSuggestion(QString newText, QString priorText, QString subject, QStringList recentTopics,
                             QUuid sessionID);

    void setIsCorrecting(bool value);
    void setAssistNotice(QString value);
    void setIsSuggesting(bool value);
    void setLastSuggestAt(std::optional<QDateTime> value);
    void setSuggestCooldownUntil(std::optional<QDateTime> value);
    void setSeenSuggestURLs(QSet<QString> value);
    void setLastSuggestSegmentCount(int value);
    void setRecentSuggestTopics(QStringList value);

    Services m_services;
    Clock *m_clock;
    Session &m_session;

    // Live correction
    bool m_isCorrecting = false;
    std::optional<QDateTime> m_correctionCooldownUntil;
    TaskHandle m_correctionRun; // the live run out, if any: correctRemaining() waits for it

    // The services held back, with what assistNotice says of each, and those said in this
    // recording.
    std::array<std::optional<QString>, 2> m_heldBack;
    std::array<bool, 2> m_heldBackSaid{};
    // The tasks that failed, with what assistNotice says of each, and those said in this recording.
    std::array<std::optional<QString>, 4> m_failures;
    std::array<bool, 4> m_failuresSaid{};
    QString m_assistNotice;
    // Per service: the read of the key that decides its backend, while out, and what it found,
    // for the look again that follows it.
    struct KeyAnswer
    {
        QString account;
        bool stored = false;
    };
    std::array<TaskHandle, 2> m_keyReads;
    std::array<std::optional<KeyAnswer>, 2> m_keyAnswers;

    // Live web suggestions
    bool m_suggestActive = true;
    bool m_isSuggesting = false;
    std::optional<QDateTime> m_lastSuggestAt; // the last run's start
    std::optional<QDateTime> m_suggestCooldownUntil;
    QSet<QString> m_seenSuggestURLs;
    int m_lastSuggestSegmentCount = 0;
    QStringList m_recentSuggestTopics;

    LifetimeGuard m_guard; // last: ends every watch before the fields go
};

} // namespace tovra
