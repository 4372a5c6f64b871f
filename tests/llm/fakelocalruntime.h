#pragma once

#include "platform/localmodelruntime.h"

#include <QObject>
#include <QStringList>

#include <optional>
#include <vector>

namespace tovra::test {

// A local model runtime for tests. A load asks the downloader for the model's files (the
// patterns below) and then, when told to, waits for release() before it hands over a container
// naming the model, or fails as told. A generation records what it was given, sends the chunks
// set for it, optionally waiting for release() first, and ends or fails as told.
class FakeLocalRuntime final : public QObject, public LocalModelRuntime
{
    Q_OBJECT

public:
    struct Container final : LocalModelContainer
    {
        explicit Container(QString id)
            : modelID(std::move(id))
        {}
        QString modelID;
    };
    struct Generation
    {
        QString instructions;
        QString user;
        LocalGenerationParameters parameters;
        std::shared_ptr<LocalModelContainer> container;
    };

    QStringList patterns{QStringLiteral("*.safetensors"), QStringLiteral("*.json")};
    bool holdLoad = false;
    std::optional<LocalModelRuntimeError> loadFailure;
    QStringList chunks;
    bool holdGeneration = false;
    std::optional<LocalModelRuntimeError> generationFailure;

    std::optional<qint64> cacheLimit;
    int cacheClears = 0;
    QStringList loads; // model identifiers, one per load started
    QStringList downloadedFolders;
    std::vector<Generation> generations;
    int generationsEnded = 0;

    void setCacheLimit(qint64 bytes) override { cacheLimit = bytes; }
    void clearCache() override { ++cacheClears; }

    Task<std::shared_ptr<LocalModelContainer>> loadContainer(std::shared_ptr<LocalModelDownloader> downloader,
                                                             QString modelID, QString revision) override
    {
        loads.append(modelID);
        const QString folder = co_await downloader->download(modelID, revision, patterns, false);
        downloadedFolders.append(folder);
        if (holdLoad)
            co_await nextSignal(this, &FakeLocalRuntime::released);
        if (loadFailure)
            throw *loadFailure;
        co_return std::make_shared<Container>(modelID);
    }

    Task<void> generate(std::shared_ptr<LocalModelContainer> container, QString instructions,
                        LocalGenerationParameters parameters, QString user,
                        std::function<void(const QString &)> onChunk) override
    {
        generations.push_back({instructions, user, parameters, container});
        struct Ended
        {
            int &count;
            ~Ended() { ++count; }
        } ended{generationsEnded};
        if (holdGeneration)
            co_await nextSignal(this, &FakeLocalRuntime::released);
        for (const QString &chunk : std::as_const(chunks)) {
            co_await yieldNow();
            onChunk(chunk);
        }
        if (generationFailure)
            throw *generationFailure;
    }

Q_SIGNALS:
    void released();
};

} // namespace tovra::test
