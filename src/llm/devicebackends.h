#pragma once

#include "llm/localbackends.h"

#include "platform/ondevicelanguagemodel.h"

#include <memory>

namespace tovra {

class LocalModelManager;

// The backends that run on this machine, for the provider factory: the on-device model and the
// local models of the manager.
class DeviceBackends final : public LocalBackends
{
public:
    DeviceBackends(std::shared_ptr<OnDeviceLanguageModel> onDevice, LocalModelManager &manager);

    std::unique_ptr<LLMProvider> onDeviceProvider() override;
    OnDeviceAvailability onDeviceAvailability() const override;
    std::unique_ptr<LLMProvider> localProvider(const QString &modelID) override;
    QString modelCacheDirectory() const override;
    Task<void> download(QString modelID) override;

private:
    std::shared_ptr<OnDeviceLanguageModel> m_onDevice;
    LocalModelManager &m_manager;
};

} // namespace tovra
