#pragma once

#include "assist/modelreply.h"
#include "core/async/task.h"
#include "core/records/websuggestion.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace tovra {

class AppSettings;
class DuckDuckGoSearch;
class LLMProviderFactory;

// Live web suggestions: from the newest part of the transcript the suggestion role's model names
// one search query for a new, central topic (or nothing); a query like a recent topic is dropped;
// six web results are fetched; the model picks the useful ones as a JSON array, which becomes one
// card. Prompts, headings and the search region follow the interface language.
//
// Built per run and keeps nothing between runs; the live controller decides when to run and
// what the recent topics are. A run never fails: every problem ends it without a card and one
// debug-log line, and a failed request of the model is told to the failure note, when given (a
// cancelled calling task still raises CancellationError). Web titles and
// snippets reach the curation prompt, so the model's answer is outside input: a link is kept only
// when it is an acceptable web address, and titles and notes are plain text. Main thread.
class SuggestionService
{
public:
    static constexpr qsizetype newPartCharacters = 2000;
    static constexpr qsizetype priorPartCharacters = 1500;
    static constexpr qsizetype minimumNewCharacters = 20;
    static constexpr qsizetype minimumQueryCharacters = 2;
    static constexpr int searchResults = 6;
    static constexpr qsizetype promptTopics = 8;
    static constexpr double similarTopicRatio = 0.6;

    // The settings, the factory and the search outlive every run; `failed` is told a failed
    // request of the model.
    SuggestionService(const AppSettings &settings, const LLMProviderFactory &factory, const DuckDuckGoSearch &search,
                      ModelReply::FailureNote failed = {});

    // `text`: the transcript since the previous run; `priorContext`: the transcript before it;
    // `subject`: the meeting's subject or empty; `recentTopics`: the topics of the latest cards,
    // oldest first. A card (new identifiers, created now on the task's clock) or nothing.
    Task<std::optional<WebSuggestion>> suggest(QString text, QString priorContext, QString subject,
                                               QStringList recentTopics) const;

    // Whether two topics name the same thing: lower-cased letters, marks and numbers only, then
    // equal, one inside the other, or character bigrams alike by at least similarTopicRatio.
    static bool topicsSimilar(const QString &a, const QString &b);
    // The links of a curation reply: the JSON array in it (from the first "[" to the last "]"),
    // each object with a non-empty "title" and an acceptable "url" string, its "note" when it is a
    // string. Anything but an array of objects gives none.
    static QList<WebSuggestion::Item> parseItems(const QString &reply);

    // The two system texts of a run.
    static QString querySystem(const QStringList &recentTopics, const QString &subject, bool english);
    static QString curationSystem(const QString &query, const QString &subject, bool english);
    // The user text of the query step: the new part alone, or headed and after the prior part.
    static QString queryUser(const QString &newPart, const QString &priorPart, bool english);
    // The query in a reply: the first non-empty line, straight double quotes removed.
    static QString queryFromReply(const QString &reply);

private:
    const AppSettings *m_settings;
    const LLMProviderFactory *m_factory;
    const DuckDuckGoSearch *m_search;
    ModelReply::FailureNote m_failed;
};

} // namespace tovra
