#include "llm/llmproviderfactory.h"

#include "llm/anthropicprovider.h"
#include "llm/geminiprovider.h"
#include "llm/localbackends.h"
#include "llm/ondeviceprovider.h"
#include "llm/openaicompatibleprovider.h"

#include "core/async/mainexecutor.h"
#include "core/services/secretstore.h"
#include "core/settings/appsettings.h"
#include "core/text/catalogue.h"
#include "core/text/debuglog.h"
#include "models/modeldisk.h"

#include <QDir>

#include <functional>

namespace tovra {

namespace {

QString withoutTrailingSlash(QString host)
{
    while (host.endsWith(u'/'))
        host.chop(1);
    return host;
}

using Provider = std::unique_ptr<LLMProvider>;
// Makes a hosted client once its key is known.
using WithKey = std::function<Provider(const QString &key)>;

Task<Provider> ready(Provider provider)
{
    co_return std::move(provider);
}

// The key is read on the thread pool: the desktop's keyring may keep the caller waiting.
Task<Provider> keyedProvider(SecretStore *secrets, QString account, WithKey build)
{
    auto read = [secrets, account] { return secrets->get(account).value_or(QString()); };
    const QString key = co_await runInPool(std::move(read));
    co_return build(key);
}

} // namespace

LLMProviderFactory::LLMProviderFactory(SecretStore &secretstore, QNetworkAccessManager &network, LocalBackends &local,
                                       VendorHosts hosts)
    : m_secrets(secretstore)
    , m_network(network)
    , m_local(local)
    , m_hosts(std::move(hosts))
{}

QString LLMProviderFactory::localModelID(const QString &model, const AppSettings &settings)
{
    return model.contains(u'/') ? model : settings.localModel();
}

QString LLMProviderFactory::modelFolderName(const QString &modelID)
{
    return LocalModelManager::folderName(modelID);
}

QString LLMProviderFactory::openAIBase() const
{
    return withoutTrailingSlash(m_hosts.openAI) + QStringLiteral("/v1");
}

QString LLMProviderFactory::anthropicEndpoint() const
{
    return withoutTrailingSlash(m_hosts.anthropic) + QStringLiteral("/v1/messages");
}

QString LLMProviderFactory::geminiBase() const
{
    return withoutTrailingSlash(m_hosts.gemini) + QStringLiteral("/v1beta/models/");
}

bool LLMProviderFactory::isLocalModelPresent(const QString &modelID, const AppSettings &settings) const
{
    const QStringList downloaded =
        settings.defaults().stringList(QString::fromLatin1(downloadedModelsKey)).value_or(QStringList());
    if (!downloaded.contains(modelID))
        return false;
    const QString folder = QDir(m_local.modelCacheDirectory()).filePath(modelFolderName(modelID));
    return ModelDisk::directorySize(folder) > 0;
}

AIBackend LLMProviderFactory::effectiveBackend(AIBackend backend, const QString &model,
                                               const AppSettings &settings) const
{
    if (backend != AIBackend::LocalModel)
        return backend;
    const QString modelID = localModelID(model, settings);
    if (isLocalModelPresent(modelID, settings))
        return AIBackend::LocalModel;

    DebugLog::log(QStringLiteral("ローカルモデル未導入のためオンデバイスモデルで代替(DLをバックグラウンド開始): ")
                  + modelID);
    LocalBackends *local = &m_local;
    mainthread::post([local, modelID] { spawn(local->download(modelID)); });
    return AIBackend::OnDevice;
}

AIBackend LLMProviderFactory::effectiveWithoutDownload(AIBackend backend, const QString &model,
                                                       const AppSettings &settings) const
{
    if (backend == AIBackend::LocalModel && !isLocalModelPresent(localModelID(model, settings), settings))
        return AIBackend::OnDevice;
    return backend;
}

QString LLMProviderFactory::keyToCheck(AIBackend backend, const QString &model, const AppSettings &settings) const
{
    const auto modelOr = [&model](const QString &setting) { return model.isEmpty() ? setting : model; };
    // Without a model the hosted API cannot answer whatever its key: that needs no read.
    const auto hosted = [](const char *account, const QString &chosen) {
        return chosen.trimmed().isEmpty() ? QString() : QString::fromLatin1(account);
    };
    switch (effectiveWithoutDownload(backend, model, settings)) {
    case AIBackend::OpenAIAPI:
        return hosted(openAIAccount, modelOr(settings.gptModel()));
    case AIBackend::AnthropicAPI:
        return hosted(anthropicAccount, modelOr(settings.anthropicModel()));
    case AIBackend::GeminiAPI:
        return hosted(geminiAccount, modelOr(settings.geminiModel()));
    case AIBackend::OnDevice:
    case AIBackend::LocalModel:
    case AIBackend::OpenAICompatible:
        break;
    }
    return {};
}

Task<bool> LLMProviderFactory::hasKey(QString account) const
{
    SecretStore *secrets = &m_secrets;
    auto read = [secrets, account] { return !secrets->get(account).value_or(QString()).isEmpty(); };
    const bool stored = co_await runInPool(std::move(read));
    co_return stored;
}

std::optional<QString> LLMProviderFactory::unavailableReason(AIBackend backend, const QString &model,
                                                             const AppSettings &settings, bool keyStored) const
{
    const auto modelOr = [&model](const QString &setting) { return model.isEmpty() ? setting : model; };
    // What the hosted clients need before they send anything: a key and a model.
    const auto hosted = [backend, keyStored](const QString &chosen) -> std::optional<QString> {
        if (keyStored && !chosen.trimmed().isEmpty())
            return std::nullopt;
        return Tr::tr("%1 の API キーかモデルが設定されていません").arg(displayName(backend));
    };
    switch (effectiveWithoutDownload(backend, model, settings)) {
    case AIBackend::OnDevice: {
        const OnDeviceAvailability availability = m_local.onDeviceAvailability();
        if (availability.available)
            return std::nullopt;
        return OnDeviceModelError::unavailable(availability.reason).errorDescription();
    }
    case AIBackend::LocalModel:
        return std::nullopt;
    case AIBackend::OpenAIAPI:
        return hosted(modelOr(settings.gptModel()));
    case AIBackend::AnthropicAPI:
        return hosted(modelOr(settings.anthropicModel()));
    case AIBackend::GeminiAPI:
        return hosted(modelOr(settings.geminiModel()));
    case AIBackend::OpenAICompatible:
        // The client's own rule (an address that parses and a model); the server's key is
        // optional (Ollama takes none).
        if (OpenAICompatibleProvider(m_network, settings.apiBaseURL(), QString(), modelOr(settings.apiModel()))
                .endpoint()
            && !modelOr(settings.apiModel()).trimmed().isEmpty())
            return std::nullopt;
        return Tr::tr("%1 の接続先(base URL)かモデルが設定されていません").arg(displayName(backend));
    }
    return std::nullopt;
}

Task<std::unique_ptr<LLMProvider>> LLMProviderFactory::make(AIBackend backend, const QString &model,
                                                            const AppSettings &settings) const
{
    const AIBackend effective = effectiveBackend(backend, model, settings);
    const auto modelOr = [&model](const QString &setting) { return model.isEmpty() ? setting : model; };
    QNetworkAccessManager *network = &m_network;
    const auto keyed = [this](const char *account, WithKey build) {
        return keyedProvider(&m_secrets, QString::fromLatin1(account), std::move(build));
    };
    switch (effective) {
    case AIBackend::OnDevice:
        return ready(m_local.onDeviceProvider());
    case AIBackend::LocalModel:
        return ready(m_local.localProvider(localModelID(model, settings)));
    case AIBackend::OpenAIAPI:
        return keyed(
            openAIAccount,
            [network, base = openAIBase(), chosen = modelOr(settings.gptModel())](const QString &key) -> Provider {
                return std::make_unique<OpenAICompatibleProvider>(*network, base, key, chosen);
            });
    case AIBackend::AnthropicAPI:
        return keyed(anthropicAccount,
                     [network, endpoint = QUrl(anthropicEndpoint()),
                      chosen = modelOr(settings.anthropicModel())](const QString &key) -> Provider {
                         return std::make_unique<AnthropicProvider>(*network, key, chosen, endpoint);
                     });
    case AIBackend::GeminiAPI:
        return keyed(
            geminiAccount,
            [network, base = geminiBase(), chosen = modelOr(settings.geminiModel())](const QString &key) -> Provider {
                return std::make_unique<GeminiProvider>(*network, key, chosen, base);
            });
    case AIBackend::OpenAICompatible:
        return keyed(compatibleAccount,
                     [network, base = settings.apiBaseURL(),
                      chosen = modelOr(settings.apiModel())](const QString &key) -> Provider {
                         return std::make_unique<OpenAICompatibleProvider>(*network, base, key, chosen);
                     });
    }
    return ready(m_local.onDeviceProvider());
}

} // namespace tovra
