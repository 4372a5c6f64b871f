/*
 * Chooses the backend that will answer for a role, then builds its provider from that backend's
 * table row and registered functions. A local model that is not present is replaced by the
 * on-device model: make() also starts its download, the checks do not. To learn beforehand whether
 * a backend can answer, a caller gets the account from keyToCheck(), asks hasKey() about it and
 * passes the result to unavailableReason().
 */
#include "llm/llmproviderfactory.h"

#include "llm/localbackends.h"
#include "llm/providerregistry.h"

#include "core/async/mainexecutor.h"
#include "core/services/secretstore.h"
#include "core/settings/appsettings.h"
#include "core/text/debuglog.h"
#include "models/modeldisk.h"

#include <QDir>

namespace tovra {

namespace {

using Provider = std::unique_ptr<LLMProvider>;

// Wraps a finished provider in a task, so that make() has one return type with or without a key.
Task<Provider> ready(Provider provider)
{
    co_return std::move(provider);
}

// A stored key as it is sent: without the blanks and line breaks a paste may bring along.
QString storedKey(SecretStore *secrets, const QString &account)
{
    return secrets->get(account).value_or(QString()).trimmed();
}

// The key is read on the thread pool: the desktop's keyring may keep the caller waiting.
Task<Provider> keyedProvider(SecretStore *secrets, QString account, Provider (*make)(const ProviderParts &),
                             ProviderParts parts)
{
    auto read = [secrets, account] { return storedKey(secrets, account); };
    // The parts live in the coroutine's frame across this wait. The provider must be made after
    // it, because the key reaches it through them; a missing key arrives as an empty string.
    parts.key = co_await runInPool(std::move(read));
    co_return make(parts);
}

} // namespace

LLMProviderFactory::LLMProviderFactory(SecretStore &secretstore, QNetworkAccessManager &network, LocalBackends &local,
                                       VendorHosts hosts)
    : m_secrets(secretstore)
    , m_network(network)
    , m_local(local)
    , m_hosts(std::move(hosts))
{}

QString LLMProviderFactory::modelFolderName(const QString &modelID)
{
    return LocalModelManager::folderName(modelID);
}

QString LLMProviderFactory::addressOf(AIBackend backend, const AppSettings &settings) const
{
    const BackendProvider &provider = BackendProvider::of(backend);
    // An address setting wins even when it is empty; the hosts are looked at only for a backend
    // without one.
    if (provider.addressSetting)
        return (settings.*provider.addressSetting)();
    return m_hosts.value(backend, QString::fromLatin1(provider.host));
}

bool LLMProviderFactory::isLocalModelPresent(const QString &modelID, const AppSettings &settings) const
{
    const QStringList downloaded =
        settings.defaults().stringList(QString::fromLatin1(downloadedModelsKey)).value_or(QStringList());
    if (!downloaded.contains(modelID))
        return false;
    const QString folder = QDir(m_local.modelCacheDirectory()).filePath(modelFolderName(modelID));
    // Both tests are needed: a download that broke off leaves bytes but no entry, a deleted folder
    // leaves an entry but no bytes.
    return ModelDisk::directorySize(folder) > 0;
}

AIBackend LLMProviderFactory::effectiveBackend(AIBackend backend, const QString &model,
                                               const AppSettings &settings) const
{
    const BackendDescriptor &row = BackendTable::of(backend);
    if (!row.downloadsItsModel)
        return backend;
    const QString modelID = row.modelFor(model, settings);
    if (isLocalModelPresent(modelID, settings))
        return backend;

    DebugLog::log(QStringLiteral("ローカルモデル未導入のためオンデバイスモデルで代替(DLをバックグラウンド開始): ")
                  + modelID);
    LocalBackends *local = &m_local;
    // Posted because this method may run on any thread, while the download belongs on the main
    // one. The lambda holds the backends' pointer and a copy of the identifier, so it does not
    // need the factory to live on.
    mainthread::post([local, modelID] { spawn(local->download(modelID)); });
    return AIBackend::OnDevice;
}

AIBackend LLMProviderFactory::effectiveWithoutDownload(AIBackend backend, const QString &model,
                                                       const AppSettings &settings) const
{
    const BackendDescriptor &row = BackendTable::of(backend);
    // These conditions must stay the same as in effectiveBackend(), or the checks would judge
    // another backend than the one make() uses.
    if (row.downloadsItsModel && !isLocalModelPresent(row.modelFor(model, settings), settings))
        return AIBackend::OnDevice;
    return backend;
}

QString LLMProviderFactory::keyToCheck(AIBackend backend, const QString &model, const AppSettings &settings) const
{
    const BackendDescriptor &row = BackendTable::of(effectiveWithoutDownload(backend, model, settings));
    // Without a model a hosted API cannot answer whatever its key: that needs no read.
    if (!row.hosted || row.modelFor(model, settings).trimmed().isEmpty())
        return {};
    return QString::fromLatin1(row.account);
}

Task<bool> LLMProviderFactory::hasKey(QString account) const
{
    SecretStore *secrets = &m_secrets;
    // A key of nothing but blanks counts as missing, as storedKey() trims it.
    auto read = [secrets, account] { return !storedKey(secrets, account).isEmpty(); };
    const bool stored = co_await runInPool(std::move(read));
    co_return stored;
}

std::optional<QString> LLMProviderFactory::unavailableReason(AIBackend backend, const QString &model,
                                                             const AppSettings &settings, bool keyStored) const
{
    const BackendDescriptor &row = BackendTable::of(effectiveWithoutDownload(backend, model, settings));
    const BackendProvider &provider = BackendProvider::of(row.id);
    if (!provider.unavailable)
        return std::nullopt;
    return provider.unavailable(
        {row, row.modelFor(model, settings), addressOf(row.id, settings), keyStored, &m_local, &m_network});
}

// Not a coroutine itself: the references are read during the call and the task gets copies, so the
// settings and the model string need not outlive it.
Task<std::unique_ptr<LLMProvider>> LLMProviderFactory::make(AIBackend backend, const QString &model,
                                                            const AppSettings &settings) const
{
    const BackendDescriptor &row = BackendTable::of(effectiveBackend(backend, model, settings));
    const BackendProvider &provider = BackendProvider::of(row.id);
    ProviderParts parts{&m_network, &m_local, addressOf(row.id, settings), QString(), row.modelFor(model, settings)};
    if (!row.account)
        return ready(provider.make(parts));
    return keyedProvider(&m_secrets, QString::fromLatin1(row.account), provider.make, std::move(parts));
}

} // namespace tovra
