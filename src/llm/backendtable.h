#pragma once

#include "llm/llmprovider.h"

#include "core/settings/appsettings.h"
#include "core/settings/options.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace tovra {

class LocalBackends;
struct BackendDescriptor;

// The characters of context a question may carry to a backend (ChatContext::budget): the
// on-device model's small window, a server's (a local model or an OpenAI-compatible server), or a
// hosted API's.
enum class ContextBudget { OnDeviceWindow, Server, Hosted };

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

// What decides whether a backend can answer at all (BackendDescriptor::unavailable).
struct Readiness
{
    const BackendDescriptor &backend;
    QString model; // as for ProviderParts
    QString address;
    bool keyStored = false; // whether its account holds a key (read for hosted APIs only)
    LocalBackends *local = nullptr;
    QNetworkAccessManager *network = nullptr;
};

// One language-model backend: how the settings store it, how the settings window shows it, how much
// context it takes and how the provider factory makes it. Every backend is one row of BackendTable.
struct BackendDescriptor
{
    using Provider = std::unique_ptr<LLMProvider>;
    using AddressSetting = AppSettings::TextSetting AppSettings::*;

    // Its identity. What the settings store of it, its raw value and the key and default of its
    // own model's setting (AppSettings::backendModel), is its row of aiBackendRows
    // (core/settings/options.h).
    AIBackend id;
    // Its name in the pickers, the AI models tab and the messages: a catalogue text.
    const char *name = nullptr;
    // The SecretStore account of its API key; none: it takes no key.
    const char *account = nullptr;
    // A hosted API: it needs a key and a model before it can answer, and the AI models tab gives
    // it a section of its own (key, model and keyHelp under its name).
    bool hosted = false;
    // Where it answers when the settings say (the OpenAI-compatible server's base URL); else host.
    AddressSetting addressSetting = nullptr;
    // The vendor's API host; VendorHosts may replace it (tests).
    const char *host = nullptr;
    // The suggested model identifiers, in menu order.
    QStringList presets;
    ContextBudget budget = ContextBudget::Hosted;
    // Its model is downloaded into the model cache; until it is there, the on-device model
    // answers for it and the download starts (LLMProviderFactory::effectiveBackend).
    bool downloadsItsModel = false;
    // Picks the model from the role's and the model setting's; none: the role's, else the
    // setting's.
    QString (*chooseModel)(const QString &roleModel, const QString &setting) = nullptr;
    // Makes the provider; called on the main thread, after the key is read when it has an account.
    Provider (*make)(const ProviderParts &parts) = nullptr;
    // Why it cannot answer, in words for the user; none when it may. None: it always may.
    std::optional<QString> (*unavailable)(const Readiness &readiness) = nullptr;
    // The AI models tab's caption of a hosted API's section: its site, then a catalogue text.
    const char *keySite = nullptr;
    const char *keyHelp = nullptr;

    // The name in the language in force.
    QString label() const;
    // The text the backend settings store for it.
    QString rawValue() const;
    // The model a role gets: the role's own, else its own model setting's (see chooseModel).
    QString modelFor(const QString &roleModel, const AppSettings &settings) const;
    // The hosted section's caption, in the language in force.
    QString keyCaption() const;
};

// The backends, in the order of the pickers (the order of AIBackend's raw values). Built once;
// its texts are looked up when read. Any thread.
//
// A new backend is its provider (a <name>provider.cpp and .h in this folder, which the library
// takes in as they are), its row here, its value of AIBackend with its row of aiBackendRows
// (core/settings/options.h: the stored raw value, its model setting's key and default), and the
// English of its texts (translations/tovra_en.ts).
namespace BackendTable {

const QList<BackendDescriptor> &rows();
// The row of a backend (every AIBackend has one).
const BackendDescriptor &of(AIBackend id);

} // namespace BackendTable

} // namespace tovra
