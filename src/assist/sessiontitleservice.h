#pragma once

#include "assist/modelreply.h"
#include "core/async/task.h"

#include <QString>

#include <optional>

namespace tovra {

class AppSettings;
class LLMProviderFactory;

// Reads the transcript of a session about to be saved to history and answers, with one request to
// the consultation role's model, whether it holds substantive conversation at all (rather than
// back-channel words, greetings, fillers and noise) and, if so, a short title for it. The idle
// close drops a session without content, so every doubt answers "has content": a model that
// cannot be reached, or a reply that does not say clearly, keeps the session under its default
// name. Prompt and title limit follow the interface language.
//
// Never fails: a provider error gives "has content, no title", one debug-log line and the error
// to the failure note, when given (a cancelled calling task still raises CancellationError).
// Keeps nothing between calls. Main thread.
class SessionTitleService
{
public:
    struct Result
    {
        bool hasContent = false;
        std::optional<QString> title; // absent when no usable title was given

        bool operator==(const Result &) const = default;
    };

    // Shorter transcripts are taken as no content without asking the model.
    static constexpr qsizetype minimumCharacters = 8;
    // The model reads the newest part of a longer transcript.
    static constexpr qsizetype transcriptCharacters = 4000;
    static constexpr qsizetype japaneseTitleCharacters = 20;
    static constexpr qsizetype englishTitleCharacters = 60;

    // The settings and the factory outlive every call; `failed` is told a failed request.
    SessionTitleService(const AppSettings &settings, const LLMProviderFactory &factory,
                        ModelReply::FailureNote failed = {});

    // `transcript`: the session's segment texts, joined by the caller.
    Task<Result> evaluate(QString transcript) const;

    // The model's reply read as its JSON object (from the first "{" to the last "}" when both are
    // there, so a code fence or a sentence around it does not matter). Nothing when the reply has
    // no readable object or the object gives no Boolean or number for "hasContent": an unclear
    // answer must never read as "no content". The title is trimmed and cut to the limit of the
    // interface language; an empty one is no title.
    static std::optional<Result> parse(const QString &reply, bool english);

    static QString systemText(bool english);

private:
    const AppSettings *m_settings;
    const LLMProviderFactory *m_factory;
    ModelReply::FailureNote m_failed;
};

} // namespace tovra
