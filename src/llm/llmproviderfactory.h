#pragma once

#include "llm/llmprovider.h"
#include "llm/localmodelmanager.h"

#include "core/async/task.h"
#include "core/settings/options.h"

#include <QMap>
#include <QString>

#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace tovra {

class AppSettings;
class SecretStore;
class LocalBackends;

// The API hosts that replace the vendors' own (BackendProvider::host) for the backends named
// here; tests point them at a local server.
using VendorHosts = QMap<AIBackend, QString>;

// The provider of a role (its backend and model as chosen in the settings), made as the backend's
// row of BackendTable and its registered BackendProvider say. It fills in what the role leaves
// empty from the backend's own setting, reads the backend's API key from the SecretStore, fixes
// the vendor endpoints, and answers with the on-device model while a chosen local model is not on
// disk yet, starting its download in the background.
//
// Holds no state: settings and keys are read at every call, so a change applies to the next
// request. make() and hasKey() read the key on the thread pool (the store may wait on the
// desktop's keyring) and run on the main thread; the other calls, which read no key, on any thread
// (the download is started on the main thread).
class LLMProviderFactory
{
public:
    // The settings-store entry listing the local models whose download has completed.
    static constexpr const char *downloadedModelsKey = LocalModelManager::downloadedModelsKey;

    LLMProviderFactory(SecretStore &secretstore, QNetworkAccessManager &network, LocalBackends &local,
                       VendorHosts hosts = {});

    // The backend that will really answer: the backend itself, except a local model that is not
    // present (not listed as downloaded, or its folder empty or gone), which writes a debug-log
    // line, starts its download and gives the on-device model.
    AIBackend effectiveBackend(AIBackend backend, const QString &model, const AppSettings &settings) const;
    // A new provider for the effective backend. The settings and the effective backend are read
    // at the call; the task reads the backend's key on the thread pool, so it is awaited at once.
    // Never fails: a missing key or model shows up when the provider is used.
    Task<std::unique_ptr<LLMProvider>> make(AIBackend backend, const QString &model, const AppSettings &settings) const;
    // Why the effective backend cannot answer at all, in words for the user; none when it may
    // (whether it does shows when it is asked): the on-device model reports itself unavailable
    // (also for a local model not present, which it stands in for), a hosted API lacks its key
    // or model, the OpenAI-compatible server its address or model. Changes nothing and starts no
    // download. Reads no key: `keyStored` says whether the account keyToCheck() names holds one
    // (hasKey()), and is not looked at when it names none.
    std::optional<QString> unavailableReason(AIBackend backend, const QString &model, const AppSettings &settings,
                                             bool keyStored) const;
    // The SecretStore account whose key still decides unavailableReason(): that of a hosted API
    // whose model is set; empty when the answer needs no key.
    QString keyToCheck(AIBackend backend, const QString &model, const AppSettings &settings) const;
    // Whether the SecretStore holds a key for the account, read on the thread pool.
    Task<bool> hasKey(QString account) const;

    // "models--" + the identifier with every "/" replaced by "--".
    static QString modelFolderName(const QString &modelID);

private:
    bool isLocalModelPresent(const QString &modelID, const AppSettings &settings) const;
    // Where the backend answers: its address setting, else the host given for it, else its vendor's.
    QString addressOf(AIBackend backend, const AppSettings &settings) const;
    // The backend that answers, without the download effectiveBackend() starts.
    AIBackend effectiveWithoutDownload(AIBackend backend, const QString &model, const AppSettings &settings) const;

    SecretStore &m_secrets;
    QNetworkAccessManager &m_network;
    LocalBackends &m_local;
    VendorHosts m_hosts;
};

} // namespace tovra
