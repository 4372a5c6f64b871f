#pragma once

#include "assist/wrapupchunk.h"
#include "core/async/task.h"
#include "platform/ondevicelanguagemodel.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace tovra {

// Summaries, day leads and merged to-do lists made by the on-device language model. The model's
// context window is small, so nothing is asked as free text: every request names one structured
// result (its properties, their types and a description of each), and the model fills it in. A
// request the model's guardrails refuse is asked once more with a preamble saying that the text is
// the transcript of a business meeting.
//
// Holds a reference to the model, which outlives it; callers check that the model is available
// before they use it. Every request opens a
// session of its own. The operations never fail: a request that fails is logged (debug log) and
// the operation falls back as each one says. Main thread, like the model.
class OnDeviceWrapUpGenerator
{
public:
    explicit OnDeviceWrapUpGenerator(OnDeviceLanguageModel &model);

    // The summary of one session's transcript: a headline line, a summary line and up to three
    // "- TODO: " lines; one sentence naming its topics for a short transcript with nothing decided
    // and nothing to do; nothing when there is nothing to say. `title` is the session's subject
    // (may be empty), `viewing` whether it was a watched or listened recording rather than a
    // meeting, `english` the output language; the glossary's pairs are applied to the transcript and
    // its terms given as preferred spellings.
    Task<std::optional<QString>> sessionSummary(QString title, QString transcript, bool viewing, bool english,
                                                WrapUpChunk::Glossary glossary) const;

    // The lead paragraph of a day's wrap-up from the headlines of its meetings, or nothing.
    Task<std::optional<QString>> dayLead(QStringList headlines, bool english) const;

    // The to-dos with duplicates merged; falls back to the input's own to-dos when the model
    // cannot help.
    Task<QStringList> consolidateTodos(QStringList todos, bool english) const;

private:
    OnDeviceLanguageModel *m_model;
};

} // namespace tovra
