#pragma once

#include "core/async/task.h"
#include "core/base/messageerror.h"

#include <QString>
#include <QStringList>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tovra {

// The runtime that runs local language models on this machine's GPU, as the local model manager
// and the local provider use it: load a model (whose files it asks a downloader for), then run
// chat sessions on it that stream their answer as text chunks. It also keeps a cache of GPU
// buffers between computations, which callers bound and clear. Main thread; a runtime does its
// heavy work off it.

// A failure of the runtime, in words for the user.
class LocalModelRuntimeError : public MessageError
{
public:
    using MessageError::MessageError;
};

// How a chat session samples. Absent values are off.
struct LocalGenerationParameters
{
    double temperature = 0.6;
    double topP = 1.0;
    int topK = 0; // 0: off
    double minP = 0.0;
    std::optional<int> maxTokens;
    std::optional<int> maxKVSize;
    // Quantisation of the key-value cache; group size and start apply only to a quantised cache.
    std::optional<int> kvBits;
    std::optional<QString> kvScheme;
    int kvGroupSize = 64;
    int quantizedKVStart = 0;
    std::optional<double> repetitionPenalty;
    int repetitionContextSize = 20;
    std::optional<double> presencePenalty;
    int presenceContextSize = 20;
    std::optional<double> frequencyPenalty;
    int frequencyContextSize = 20;
    int prefillStepSize = 512;
    std::optional<quint64> seed;
};

// Where the runtime gets a model's files: a local folder holding the files of the repository
// that match the patterns (all of them for an empty list).
class LocalModelDownloader
{
public:
    virtual ~LocalModelDownloader() = default;
    virtual Task<QString> download(QString modelID, std::optional<QString> revision, QStringList patterns,
                                   bool useLatest) = 0;
};

// A model loaded into memory. A generation keeps the container it runs on alive.
class LocalModelContainer
{
public:
    virtual ~LocalModelContainer() = default;
};

class LocalModelRuntime
{
public:
    virtual ~LocalModelRuntime() = default;

    // Bounds the memory kept in the GPU buffer cache between computations.
    virtual void setCacheLimit(qint64 bytes) = 0;
    // Frees the cached buffers (after a generation).
    virtual void clearCache() = 0;

    // Fetches the model's files through the downloader and loads the model. Raises the
    // downloader's errors unchanged, LocalModelRuntimeError for a model it cannot load, and
    // CancellationError when the task is cancelled.
    virtual Task<std::shared_ptr<LocalModelContainer>> loadContainer(std::shared_ptr<LocalModelDownloader> downloader,
                                                                     QString modelID, QString revision) = 0;

    // A new chat session with no history on the container: the instructions as its system
    // prompt, answering the user text. Every chunk of the answer goes to onChunk in order; ends
    // with the answer, raises the runtime's error; cancelling the task stops the generation.
    virtual Task<void> generate(std::shared_ptr<LocalModelContainer> container, QString instructions,
                                LocalGenerationParameters parameters, QString user,
                                std::function<void(const QString &chunk)> onChunk) = 0;
};

} // namespace tovra
