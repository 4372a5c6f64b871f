#pragma once

#include "core/async/task.h"

#include <QString>

#include <exception>
#include <functional>
#include <optional>

namespace tovra {

class LLMProvider;

// What the after-session services share about asking a model for one whole reply.
namespace ModelReply {

// Told a request's failure (a cancellation is none), so that its caller can say it where the user
// looks; an empty one tells no one.
using FailureNote = std::function<void(const std::exception_ptr &error)>;

// The provider's whole reply to the two texts, trimmed of blanks and line breaks; nothing when
// the reply is blank, or when the request fails, which writes one debug-log line (logPrefix
// followed by the error's description) and tells `failed`. A cancellation of the calling task
// passes through.
Task<std::optional<QString>> trimmedOrLogged(const LLMProvider &provider, QString system, QString user,
                                             QString logPrefix, FailureNote failed = {});

// The block that puts the user's correction glossary, trimmed as a whole, behind a system text;
// empty for a blank glossary.
QString glossaryBlock(const QString &glossary, bool english);

} // namespace ModelReply
} // namespace tovra
