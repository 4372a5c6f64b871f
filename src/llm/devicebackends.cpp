/*
 * Serves the provider factory's requests for backends on this machine by passing each one to the
 * on-device model or the local model manager. The model is shared by pointer, while the manager is
 * held by reference and must outlive this object.
 */
#include "llm/devicebackends.h"

#include "llm/localmodelmanager.h"
#include "llm/localmodelprovider.h"
#include "llm/ondeviceprovider.h"

namespace tovra {

DeviceBackends::DeviceBackends(std::shared_ptr<OnDeviceLanguageModel> onDevice, LocalModelManager &manager)
    : m_onDevice(std::move(onDevice))
    , m_manager(manager)
{}

std::unique_ptr<LLMProvider> DeviceBackends::onDeviceProvider()
{
    return std::make_unique<OnDeviceProvider>(m_onDevice);
}

OnDeviceAvailability DeviceBackends::onDeviceAvailability() const
{
    return m_onDevice->availability(OnDeviceModelUse::Default);
}

std::unique_ptr<LLMProvider> DeviceBackends::localProvider(const QString &modelID)
{
    return std::make_unique<LocalModelProvider>(modelID, &m_manager);
}

QString DeviceBackends::modelCacheDirectory() const
{
    return LocalModelManager::cacheDirectory();
}

Task<void> DeviceBackends::download(QString modelID)
{
    // Nothing is awaited here, so the task ends as soon as the manager's call returns.
    m_manager.download(modelID);
    co_return;
}

} // namespace tovra
