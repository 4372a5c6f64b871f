#pragma once

#include "assist/duckduckgosearch.h"
#include "core/async/clock.h"
#include "core/services/secretstore.h"
#include "core/settings/appsettings.h"
#include "core/settings/backendtable.h"
#include "core/settings/settingsstore.h"
#include "llm/llmproviderfactory.h"
#include "scriptedmodels.h"
#include "testsupport.h"

#include <QNetworkAccessManager>
#include <QString>
#include <QTemporaryDir>
#include <QUrl>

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

// What the live session's services are built over besides (LiveGround): a data folder of their
// own (XDG_DATA_HOME points there while the ground lives), the virtual clock, the system log's
// capture and a web search at a closed local port.
template<class Secrets = InMemorySecretStore>
struct LiveGround : ModelGround<Secrets>
{
    using ModelGround<Secrets>::ModelGround;

    QTemporaryDir data;
    bool dataReady = [this] {
        setEnv("XDG_DATA_HOME", data.path());
        return data.isValid();
    }();
    VirtualClock clock;
    SystemLogCapture systemLog;
    DuckDuckGoSearch search{this->network, QUrl(QStringLiteral("http://127.0.0.1:9/"))};
};

} // namespace tovra::test
