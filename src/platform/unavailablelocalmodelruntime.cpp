/*
 * Fails both model operations with one translated message and leaves their arguments unused.
 */
#include "platform/unavailablelocalmodelruntime.h"

#include "core/text/catalogue.h"

namespace tovra {

QString UnavailableLocalModelRuntime::message()
{
    return Tr::tr("このビルドにはローカルモデルのランタイムが含まれていません");
}

Task<std::shared_ptr<LocalModelContainer>>
UnavailableLocalModelRuntime::loadContainer(std::shared_ptr<LocalModelDownloader>, QString, QString)
{
    throw LocalModelRuntimeError(message());
    // Never reached, but a co_return makes the body a coroutine, so the throw above goes to the
    // task's promise instead of leaving the call.
    co_return nullptr;
}

Task<void> UnavailableLocalModelRuntime::generate(std::shared_ptr<LocalModelContainer>, QString,
                                                  LocalGenerationParameters, QString,
                                                  std::function<void(const QString &)>)
{
    throw LocalModelRuntimeError(message());
    co_return;
}

} // namespace tovra
