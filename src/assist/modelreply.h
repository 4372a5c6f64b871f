#pragma once

#include "core/async/task.h"

#include <QString>

#include <optional>

namespace tovra {

class LLMProvider;

// What the after-session services share about asking a model for one whole reply.
namespace ModelReply {

// The provider's whole reply to the two texts, trimmed of blanks and line breaks; nothing when
// the reply is blank, or when the request fails, which writes one debug-log line: logPrefix
// followed by the error's description. A cancellation of the calling task passes through.
Task<std::optional<QString>> trimmedOrLogged(const LLMProvider &provider, QString system, QString user,
                                             QString logPrefix);

// The block that puts the user's correction glossary, trimmed as a whole, behind a system text;
// empty for a blank glossary.
QString glossaryBlock(const QString &glossary, bool english);

} // namespace ModelReply
} // namespace tovra
