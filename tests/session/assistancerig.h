#pragma once

#include "assist/duckduckgosearch.h"
#include "core/async/clock.h"
#include "core/services/secretstore.h"
#include "core/settings/appsettings.h"
#include "core/settings/backendtable.h"
#include "core/settings/settingsstore.h"
#include "llm/llmproviderfactory.h"
#include "modelground.h"
#include "scriptedmodels.h"
#include "session/liveassistance.h"
#include "testsupport.h"
#include "usageevents.h"

#include <QList>
#include <QNetworkAccessManager>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <memory>
#include <mutex>

namespace tovra {

namespace test {

// The live content the assistance works on, kept as the controller keeps it: an assignment of
// the lines or a new card makes the session unsaved (historized false).
struct LiveContent final : LiveAssistance::Session
{
    QList<TranscriptSegment> lines;
    QList<WebSuggestion> cards;
    QUuid id = QUuid::createUuid();
    std::optional<CalEvent> bound;
    std::optional<CalEvent> current;
    bool historized = false;

    const QList<TranscriptSegment> &segments() const override { return lines; }
    void setSegments(QList<TranscriptSegment> value)
    {
        lines = std::move(value);
        historized = false;
    }
    qsizetype uncorrectedCount() const override
    {
        return std::count_if(lines.cbegin(), lines.cend(), [](const TranscriptSegment &s) { return !s.corrected; });
    }
    qsizetype firstUncorrected() const override
    {
        return std::find_if(lines.cbegin(), lines.cend(), [](const TranscriptSegment &s) { return !s.corrected; })
            - lines.cbegin();
    }
    void updateSegments(const QList<qsizetype> &positions,
                        const std::function<bool(TranscriptSegment &)> &change) override
    {
        for (const qsizetype at : positions)
            change(lines[at]);
        historized = false;
    }
    void appendSuggestion(WebSuggestion card) override
    {
        cards.append(std::move(card));
        historized = false;
    }
    QUuid sessionID() const override { return id; }
    std::optional<CalEvent> sessionEvent() const override { return bound; }
    std::optional<CalEvent> currentEvent() const override { return current; }
};

// A secret store in memory that remembers the threads its reads ran on.
class ThreadNotingSecretStore final : public SecretStore
{
public:
    std::optional<QString> get(const QString &account) override
    {
        {
            const std::lock_guard lock(m_mutex);
            m_threads.append(QThread::currentThread());
        }
        return m_inner.get(account);
    }
    bool set(const std::optional<QString> &value, const QString &account) override
    {
        return m_inner.set(value, account);
    }
    void remove(const QString &account) override { m_inner.remove(account); }
    QList<QThread *> threads()
    {
        const std::lock_guard lock(m_mutex);
        return m_threads;
    }

private:
    InMemorySecretStore m_inner;
    std::mutex m_mutex;
    QList<QThread *> m_threads;
};

// The live assistance over its own live content, the virtual clock, settings in memory, the
// real correction and suggestion services over scripted models (the hosted APIs pointed at a
// closed local port), and recorders of its usage events, log lines and system-log lines.
struct AssistanceRig : LiveGround<ThreadNotingSecretStore>
{
    using Event = UsageEvent;

    AssistanceRig()
        : LiveGround(closedHosts())
    {}
    QList<Event> events;
    QStringList logs; // the lines for the log panel, oldest first
    // Destroyed right after the assistance: runs what its end left posted, so no task frame
    // outlives the test.
    struct Settler
    {
        VirtualClock &clock;
        ~Settler() { clock.settle(); }
    } settler{clock};
    LiveContent content;
    LiveAssistance assistance{services(), content};
    QMetaObject::Connection logging = QObject::connect(&assistance, &LiveAssistance::logLine, &assistance,
                                                       [this](const QString &line) { logs.append(line); });

    LiveAssistance::Services services(const DuckDuckGoSearch *webSearch = nullptr)
    {
        LiveAssistance::Services s;
        s.settings = &settings;
        s.clock = &clock;
        s.models = &factory;
        s.search = webSearch ? webSearch : &search;
        s.sendEvent = [this](const QString &name, const AnalyticsParams &params) { events.append({name, params}); };
        return s;
    }

    // The events sent with that name.
    QList<Event> eventsNamed(const QString &name) const { return test::eventsNamed(events, name); }

    // A finalized line as the engine would give it.
    TranscriptSegment line(const QString &text) const
    {
        return TranscriptSegment::make(text, QStringLiteral("SpeechAnalyzer"), 0.0, 1.0, clock.now(), std::nullopt);
    }

    // A finalized line arrives as the controller hands it on: appended to the content, then
    // looked at by the assistance.
    static void add(LiveContent &into, LiveAssistance &by, TranscriptSegment line)
    {
        into.lines.append(std::move(line));
        into.historized = false;
        by.lineAdded();
    }
    void say(const QString &text) { add(content, assistance, line(text)); }

    // The live session replaced by a new, empty one, as the controller replaces it.
    static void replaceSession(LiveContent &content, LiveAssistance &assistance)
    {
        content.lines.clear();
        content.cards.clear();
        content.id = QUuid::createUuid();
        assistance.beginSession();
    }
};

} // namespace test
} // namespace tovra
