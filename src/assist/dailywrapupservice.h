#pragma once

#include "assist/savedsessionupdate.h"
#include "core/async/task.h"
#include "core/records/transcriptsession.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace tovra {

class AppSettings;
class LLMProviderFactory;
class OnDeviceLanguageModel;

// The end-of-day review notes of one day, in Markdown: what the day was about, the points of each
// meeting, what was watched or listened to, and the open to-dos, with the to-dos still open in the
// latest earlier wrap-ups carried forward. Every session of the day with enough lines gets its
// summary first (SessionSummarizer, one after another in start order, stored summaries reused, new
// ones stored through the update given);
// the notes are then written from those summaries by the consultation backend's provider in one
// request, or, when that backend is the on-device model, assembled here by fixed rules around a
// lead paragraph and a merged to-do list that the on-device model makes (OnDeviceWrapUpGenerator).
// The headings, prompts and tags follow the recognition locale.
//
// Never fails: nothing to report, a failed request or an unavailable on-device model give nothing
// (no empty notes) and, where it says something, one debug-log line. Keeps nothing between calls;
// the caller stores the notes. Main thread (the task's continuations).
class DailyWrapUpService
{
public:
    // An earlier wrap-up: its day (the wrap-up session's start; "M/d" of it labels the to-dos it
    // hands on) and its Markdown.
    struct PriorWrapUp
    {
        QDateTime day;
        QString body;
    };

    // Sessions with fewer lines are neither summarized nor listed.
    static constexpr qsizetype minimumSegments = 10;
    // The provider is given at most the last this many characters of the day's summaries.
    static constexpr qsizetype itemTextCharacters = 40000;
    // How many earlier wrap-ups are read, most recent first, and how many to-dos each may hand on
    // to the on-device notes.
    static constexpr qsizetype priorWrapUpsRead = 2;
    static constexpr qsizetype carriedTodosPerWrapUp = 8;
    // The on-device notes: a meeting's headline, and the fallback lead made of headlines.
    static constexpr qsizetype headlineCharacters = 60;
    static constexpr qsizetype fallbackLeadCharacters = 200;

    // The settings, the factory and the on-device model outlive every call; `store` writes the
    // sessions' new summaries (required).
    DailyWrapUpService(const AppSettings &settings, const LLMProviderFactory &factory, OnDeviceLanguageModel &onDevice,
                       SavedSessionUpdate store);

    // The notes of the day, or nothing. `priorWrapUps`: most recent first.
    Task<std::optional<QString>> generate(QList<TranscriptSession> daySessions, QList<PriorWrapUp> priorWrapUps) const;

    // The name and kind of the session's main audio source (the observation with the most
    // samples, the first of equals), with the start of its page title; nothing without
    // observations.
    static std::optional<QString> sourceLabel(const TranscriptSession &session, bool english);
    // The to-do section of an earlier wrap-up: what follows the first "## To-dos" ("## やるべきこと")
    // up to the next level-two heading, trimmed; empty when there is none.
    static QString todoSection(const QString &body, bool english);
    // The provider's system text (without the glossary block).
    static QString systemText(bool english);

private:
    // One summarized session of the day.
    struct Item
    {
        TranscriptSession session;
        QString title; // the event's title, else the session's
        std::optional<QString> sourceLabel;
        bool isMedia = false;
        QString summary; // trimmed, never empty
    };

    static Task<std::optional<QString>> run(const AppSettings *settings, const LLMProviderFactory *factory,
                                            OnDeviceLanguageModel *onDevice, SavedSessionUpdate store,
                                            QList<TranscriptSession> daySessions, QList<PriorWrapUp> priorWrapUps);
    static Task<std::optional<QString>> askProvider(const AppSettings *settings, const LLMProviderFactory *factory,
                                                    QList<Item> items, QList<PriorWrapUp> priorWrapUps, bool english);
    static Task<std::optional<QString>> generateOnDevice(OnDeviceLanguageModel *onDevice, QList<Item> items,
                                                         QList<PriorWrapUp> priorWrapUps, bool english);

    const AppSettings *m_settings;
    const LLMProviderFactory *m_factory;
    OnDeviceLanguageModel *m_onDevice;
    SavedSessionUpdate m_store;
};

} // namespace tovra
