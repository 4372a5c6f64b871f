/*
 * Fails each request for a transcriber with a translated message, thrown inside a coroutine so the
 * task carries it.
 */
#include "platform/unavailablewhisperruntime.h"

#include "core/text/catalogue.h"

namespace tovra {

QString UnavailableWhisperRuntime::message()
{
    return Tr::tr("このビルドには Whisper ランタイムが含まれていません");
}

Task<std::shared_ptr<WhisperTranscriber>> UnavailableWhisperRuntime::createTranscriber(WhisperConfig)
{
    throw WhisperRuntimeError(message());
    co_return nullptr;
}

} // namespace tovra
