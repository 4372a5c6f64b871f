#pragma once

#include "core/services/secretstore.h"
#include "core/settings/appsettings.h"
#include "core/settings/backendtable.h"
#include "core/settings/settingsstore.h"
#include "llm/llmproviderfactory.h"
#include "scriptedmodels.h"

#include <QNetworkAccessManager>
#include <QString>

#include <memory>
#include <utility>

namespace tovra::test {

// What the services that ask language models are built on: settings over an in-memory store,
// the secret store (`Secrets`), the network and the real provider factory, whose local backends
// are the script; the hosted APIs at `hosts` when given (closedHosts(): a closed local port).
template<class Secrets = InMemorySecretStore>
struct ModelGround
{
    explicit ModelGround(VendorHosts hosts = {})
        : factory{secrets, network, backends, std::move(hosts)}
    {}

    // Every hosted backend at a local port nothing listens on.
    static VendorHosts closedHosts()
    {
        VendorHosts hosts;
        for (const BackendDescriptor &backend : BackendTable::rows())
            hosts.insert(backend.id, QStringLiteral("http://127.0.0.1:9"));
        return hosts;
    }

    std::unique_ptr<SettingsStore> defaults = SettingsStore::inMemory();
    AppSettings settings{*defaults};
    Secrets secrets;
    QNetworkAccessManager network;
    std::shared_ptr<Script> script = std::make_shared<Script>();
    ScriptedBackends backends{script};
    LLMProviderFactory factory;
};

} // namespace tovra::test
