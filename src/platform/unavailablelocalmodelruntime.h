#pragma once

#include "platform/localmodelruntime.h"

namespace tovra {

// The local model runtime of this build: none is packaged, so loading a model fails at once,
// before anything is downloaded, with a message that says so. There is no GPU cache to bound or
// clear.
class UnavailableLocalModelRuntime final : public LocalModelRuntime
{
public:
    void setCacheLimit(qint64) override {}
    void clearCache() override {}
    Task<std::shared_ptr<LocalModelContainer>> loadContainer(std::shared_ptr<LocalModelDownloader> downloader,
                                                             QString modelID, QString revision) override;
    Task<void> generate(std::shared_ptr<LocalModelContainer> container, QString instructions,
                        LocalGenerationParameters parameters, QString user,
                        std::function<void(const QString &chunk)> onChunk) override;

    // The message of the failure (translated).
    static QString message();
};

} // namespace tovra
