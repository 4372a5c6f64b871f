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

namespace tovra {

namespace {

QString withoutTrailingSlash(QString host)
{
    while (host.endsWith(u'/'))
        host.chop(1);
    return host;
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

QString LLMProviderFactory::key(const char *account) const
{
    return m_secrets.get(QString::fromLatin1(account)).value_or(QString());
}

std::optional<QString> LLMProviderFactory::unavailableReason(AIBackend backend, const QString &model,
                                                             const AppSettings &settings) const
{
    const auto modelOr = [&model](const QString &setting) { return model.isEmpty() ? setting : model; };
    // What the hosted clients need before they send anything: a key and a model.
    const auto hosted = [this, backend](const char *account, const QString &chosen) -> std::optional<QString> {
        if (!key(account).isEmpty() && !chosen.trimmed().isEmpty())
            return std::nullopt;
        return Tr::tr("%1 の API キーかモデルが設定されていません").arg(displayName(backend));
    };
    AIBackend effective = backend;
    if (backend == AIBackend::LocalModel && !isLocalModelPresent(localModelID(model, settings), settings))
        effective = AIBackend::OnDevice;
    switch (effective) {
    case AIBackend::OnDevice: {
        const OnDeviceAvailability availability = m_local.onDeviceAvailability();
        if (availability.available)
            return std::nullopt;
        return OnDeviceModelError::unavailable(availability.reason).errorDescription();
    }
    case AIBackend::LocalModel:
        return std::nullopt;
    case AIBackend::OpenAIAPI:
        return hosted(openAIAccount, modelOr(settings.gptModel()));
    case AIBackend::AnthropicAPI:
        return hosted(anthropicAccount, modelOr(settings.anthropicModel()));
    case AIBackend::GeminiAPI:
        return hosted(geminiAccount, modelOr(settings.geminiModel()));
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

std::unique_ptr<LLMProvider> LLMProviderFactory::make(AIBackend backend, const QString &model,
                                                      const AppSettings &settings) const
{
    const AIBackend effective = effectiveBackend(backend, model, settings);
    const auto modelOr = [&model](const QString &setting) { return model.isEmpty() ? setting : model; };
    switch (effective) {
    case AIBackend::OnDevice:
        return m_local.onDeviceProvider();
    case AIBackend::LocalModel:
        return m_local.localProvider(localModelID(model, settings));
    case AIBackend::OpenAIAPI:
        return std::make_unique<OpenAICompatibleProvider>(m_network, openAIBase(), key(openAIAccount),
                                                          modelOr(settings.gptModel()));
    case AIBackend::AnthropicAPI:
        return std::make_unique<AnthropicProvider>(m_network, key(anthropicAccount), modelOr(settings.anthropicModel()),
                                                   QUrl(anthropicEndpoint()));
    case AIBackend::GeminiAPI:
        return std::make_unique<GeminiProvider>(m_network, key(geminiAccount), modelOr(settings.geminiModel()),
                                                geminiBase());
    case AIBackend::OpenAICompatible:
        return std::make_unique<OpenAICompatibleProvider>(m_network, settings.apiBaseURL(), key(compatibleAccount),
                                                          modelOr(settings.apiModel()));
    }
    return m_local.onDeviceProvider();
}

} // namespace tovra
