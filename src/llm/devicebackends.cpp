#include "devicebackends.h"

#include "applefoundationprovider.h"
#include "mlxlocalprovider.h"
#include "mlxmodelmanager.h"

namespace tovra {

DeviceBackends::DeviceBackends(std::shared_ptr<OnDeviceLanguageModel> onDevice, MLXModelManager &manager)
    : m_onDevice(std::move(onDevice))
    , m_manager(manager)
{}

std::unique_ptr<LLMProvider> DeviceBackends::onDeviceProvider()
{
    return std::make_unique<AppleFoundationProvider>(m_onDevice);
}

std::unique_ptr<LLMProvider> DeviceBackends::localProvider(const QString &modelID)
{
    return std::make_unique<MLXLocalProvider>(modelID, &m_manager);
}

QString DeviceBackends::modelCacheDirectory() const
{
    return MLXModelManager::cacheDirectory();
}

Task<void> DeviceBackends::download(QString modelID)
{
    m_manager.download(modelID);
    co_return;
}

} // namespace tovra
