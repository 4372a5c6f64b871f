#pragma once

#include "llm/llmprovider.h"

#include "core/settings/appsettings.h"
#include "core/settings/backendtable.h"

#include <QString>

#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace tovra {

class LocalBackends;

// What a backend's provider is made from, gathered by LLMProviderFactory when it is asked.
struct ProviderParts
{
    QNetworkAccessManager *network = nullptr;
    LocalBackends *local = nullptr;
    // Where it answers: the vendor's host (a hosted API) or the address its settings give.
    QString address;
    QString key; // stored under the backend's account; empty when it takes none or none is stored
    QString model; // the role's model, else the backend's own (BackendDescriptor::modelFor)
};

// What decides whether a backend can answer at all (BackendProvider::unavailable).
struct Readiness
{
    const BackendDescriptor &backend;
    QString model; // as for ProviderParts
    QString address;
    bool keyStored = false; // whether its account holds a key (read for hosted APIs only)
    LocalBackends *local = nullptr;
    QNetworkAccessManager *network = nullptr;
};

// How the provider factory makes a backend's provider, where it answers and what keeps it from
// answering: one for each row of BackendTable (core/settings/backendtable.h). The source file of
// the provider registers it under the row's raw value with a Registration of its own, made as
// the library is loaded:
//
//     const BackendProvider::Registration geminiRegistration{u"geminiAPI", {.host = ..., .make = ...}};
struct BackendProvider
{
    using Provider = std::unique_ptr<LLMProvider>;
    using AddressSetting = AppSettings::TextSetting AppSettings::*;

    // Where it answers when the settings say (the OpenAI-compatible server's base URL); else host.
    AddressSetting addressSetting = nullptr;
    // The vendor's API host; VendorHosts may replace it (tests).
    const char *host = nullptr;
    // Makes the provider; called on the main thread, after the key is read when it has an account.
    Provider (*make)(const ProviderParts &parts) = nullptr;
    // Why it cannot answer, in words for the user; none when it may. None: it always may.
    std::optional<QString> (*unavailable)(const Readiness &readiness) = nullptr;

    class Registration
    {
    public:
        Registration(const char16_t *raw, BackendProvider provider);
        Registration(const Registration &) = delete;
        Registration &operator=(const Registration &) = delete;
    };

    // The provider of a backend. Every row has one (tst_providerfactory checks it); without one,
    // an empty provider, whose make is null. Any thread.
    static const BackendProvider &of(AIBackend backend);
    // The raw values registered, each as often as it was.
    static QStringList registered();
};

// What the hosted clients need before they send anything: a key and a model.
std::optional<QString> hostedReadiness(const Readiness &readiness);
// The vendor's host with the fixed path of its API.
QString onHost(QString host, const char16_t *path);

} // namespace tovra
