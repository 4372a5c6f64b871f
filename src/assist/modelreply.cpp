/*
 * Turns one model request into trimmed text or nothing, and separately builds the glossary block
 * for a system text; the two functions share no state.
 */
#include "assist/modelreply.h"

#include "assist/textrules.h"
#include "core/async/cancellation.h"
#include "core/text/debuglog.h"
#include "llm/llmerror.h"
#include "llm/llmprovider.h"

#include <exception>
#include <utility>

namespace tovra::ModelReply {

Task<std::optional<QString>> trimmedOrLogged(const LLMProvider &provider, QString system, QString user,
                                             QString logPrefix, FailureNote failed)
{
    QString reply;
    std::exception_ptr error;
    try {
        reply = co_await provider.complete(std::move(system), std::move(user));
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        // Tested before the log call, so a cancelled task writes no line and never reaches
        // `failed`.
        if (isCancellation(error))
            std::rethrow_exception(error);
        DebugLog::log(logPrefix + describeError(error));
        // Calling an empty std::function would throw std::bad_function_call.
        if (failed)
            failed(error);
        co_return std::nullopt;
    }
    QString trimmed = TextRules::trimBlanksAndLineBreaks(reply);
    // A blank reply is not treated as a failure: nothing is logged and `failed` stays uncalled.
    if (trimmed.isEmpty())
        co_return std::nullopt;
    co_return trimmed;
}

QString glossaryBlock(const QString &glossary, bool english)
{
    const QString trimmed = TextRules::trimBlanksAndLineBreaks(glossary);
    if (trimmed.isEmpty())
        return {};
    // The heading brings its own blank line, so the block can be appended directly.
    return (english ? QStringLiteral("\n\n[Glossary — prefer these spellings for names/terms]\n")
                    : QStringLiteral("\n\n【用語集・事前知識(固有名詞・用語の表記はこれを優先)】\n"))
        + trimmed;
}

} // namespace tovra::ModelReply
