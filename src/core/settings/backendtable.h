#pragma once

#include "core/settings/options.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace tovra {

class AppSettings;

// The characters of context a question may carry to a backend (ChatContext::budget): the
// on-device model's small window, a server's (a local model or an OpenAI-compatible server), or a
// hosted API's.
enum class ContextBudget { OnDeviceWindow = 1, Server, Hosted };

// One language-model backend, all of it but its provider: what the settings store of it, how the
// settings window shows it and how much context it takes. Its provider (how it is made, where it
// answers, why it cannot) is registered by the provider's own source file under the row's raw
// value (llm/providerregistry.h).
struct BackendDescriptor
{
    // Its identity. A backend the code names carries its name of AIBackend; any other gets a
    // value after those as the table is built.
    AIBackend id{};
    // The text the backend settings store for it; also the name its provider is registered under.
    const char16_t *raw = nullptr;
    // For a backend with a choice of model: the key and the default of the setting of its own
    // model (AppSettings::backendModel), the one a role without a model of its own uses.
    const char16_t *modelKey = nullptr;
    const char16_t *modelDefault = u"";
    // Its name in the pickers, the AI models tab and the messages: a catalogue text.
    const char *name = nullptr;
    // The SecretStore account of its API key; none: it takes no key.
    const char *account = nullptr;
    // A hosted API: it needs a key and a model before it can answer, and the AI models tab gives
    // it a section of its own (key, model and keyHelp under its name).
    bool hosted = false;
    // The suggested model identifiers, in menu order.
    QStringList presets;
    ContextBudget budget = ContextBudget::Hosted;
    // Its model is downloaded into the model cache; until it is there, the on-device model
    // answers for it and the download starts (LLMProviderFactory::effectiveBackend).
    bool downloadsItsModel = false;
    // Picks the model from the role's and the model setting's; none: the role's, else the
    // setting's.
    QString (*chooseModel)(const QString &roleModel, const QString &setting) = nullptr;
    // The AI models tab's caption of a hosted API's section: its site, then a catalogue text.
    const char *keySite = nullptr;
    const char *keyHelp = nullptr;

    // The name in the language in force.
    QString label() const;
    QString rawValue() const;
    // The model a role gets: the role's own, else its own model setting's (see chooseModel).
    QString modelFor(const QString &roleModel, const AppSettings &settings) const;
    // The hosted section's caption, in the language in force.
    QString keyCaption() const;
};

// The backends, in the order of the pickers. Built once; its texts are looked up when read. Any
// thread.
//
// A new backend is its row here (in backendtable.cpp) and its provider: one <name>provider.cpp
// in src/llm, which the library takes in by its name, holding the client and its registration
// (and a <name>provider.h beside it only when tests or other code name the client's class).
// Everything else follows from the row: the backend settings' raw value, its model setting, the
// pickers, the AI models tab's section, the chat's budget, the provider factory. Its new texts
// get their English in translations/tovra_en.ts, as every text does.
namespace BackendTable {

const QList<BackendDescriptor> &rows();
// The row of a backend (every AIBackend of allCases has one).
const BackendDescriptor &of(AIBackend id);
// The same, or none for a value that is no backend's.
const BackendDescriptor *find(AIBackend id);

} // namespace BackendTable

} // namespace tovra
