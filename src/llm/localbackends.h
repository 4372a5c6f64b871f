#pragma once

#include "llm/llmprovider.h"

#include "core/async/task.h"
#include "platform/ondevicelanguagemodel.h"

#include <QString>

#include <memory>

namespace tovra {

// What the provider factory needs of the two backends that run on this machine, the on-device
// model and the local model with its manager. They are built with their runtimes; the factory
// only receives them.
class LocalBackends
{
public:
    virtual ~LocalBackends() = default;

    // A provider of the on-device model.
    virtual std::unique_ptr<LLMProvider> onDeviceProvider() = 0;
    // Whether the on-device model can answer (its default use); available unless told otherwise.
    virtual OnDeviceAvailability onDeviceAvailability() const { return {true, {}}; }
    // A provider of the local model with this model-hub identifier.
    virtual std::unique_ptr<LLMProvider> localProvider(const QString &modelID) = 0;
    // The folder of the local models' download cache; a model's files are under
    // "models--<namespace>--<name>" in it.
    virtual QString modelCacheDirectory() const = 0;
    // Fetches and loads the local model, joining a download of the same model that is already
    // running; progress and errors stay with the manager. Main thread.
    virtual Task<void> download(QString modelID) = 0;
};

} // namespace tovra
