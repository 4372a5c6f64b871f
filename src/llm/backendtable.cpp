/*
 * Describes the AI backends as rows of one table: their names, hosts, preset models, how to make a
 * provider and what to report when one is not ready. The rows hold small functions, so code that
 * has a row can make or check a backend without knowing its class. The table is built once, on
 * first use, and is constant afterwards. modelFor() combines the model chosen for a role with the
 * backend's own setting, and a row may replace that rule through chooseModel.
 */
#include "llm/backendtable.h"

#include "llm/anthropicprovider.h"
#include "llm/geminiprovider.h"
#include "llm/localbackends.h"
#include "llm/ondeviceprovider.h"
#include "llm/openaicompatibleprovider.h"

#include "core/text/catalogue.h"

namespace tovra {

namespace {

using Provider = BackendDescriptor::Provider;

// The vendor's host with the fixed path of its API.
QString onHost(QString host, const char16_t *path)
{
    while (host.endsWith(u'/'))
        host.chop(1);
    return host + QString::fromUtf16(path);
}

// What the hosted clients need before they send anything: a key and a model.
std::optional<QString> hostedReadiness(const Readiness &r)
{
    // A result of nullopt means ready; otherwise the text says what is missing. The model is
    // trimmed for this test, so one made of spaces counts as not set.
    if (r.keyStored && !r.model.trimmed().isEmpty())
        return std::nullopt;
    return Tr::tr("%1 の API キーかモデルが設定されていません").arg(r.backend.label());
}

QStringList localModelIDs()
{
    QStringList ids;
    for (const LocalModelOption &option : LocalModelOption::presets())
        ids << option.id;
    return ids;
}

// The names and help texts are only marked for translation here and are translated when label() or
// keyCaption() is called, so the table does not fix the language it was built under. The
// initialisers must follow the order in which BackendDescriptor declares its members, as C++
// requires, and members left out keep their defaults.
QList<BackendDescriptor> buildRows()
{
    return {
        {
            .id = AIBackend::OnDevice,
            .name = QT_TRANSLATE_NOOP("Tovra", "オンデバイスモデル(Linux では利用できません)"),
            .budget = ContextBudget::OnDeviceWindow,
            .make = [](const ProviderParts &p) { return p.local->onDeviceProvider(); },
            .unavailable = [](const Readiness &r) -> std::optional<QString> {
                // Asks for the current state on each call, so the answer can change although the
                // row itself is built once.
                const OnDeviceAvailability availability = r.local->onDeviceAvailability();
                if (availability.available)
                    return std::nullopt;
                return OnDeviceModelError::unavailable(availability.reason).errorDescription();
            },
        },
        {
            .id = AIBackend::LocalModel,
            .name = QT_TRANSLATE_NOOP("Tovra", "ローカルモデル(アプリ内DL・このビルドでは実行できません)"),
            .presets = localModelIDs(),
            .budget = ContextBudget::Server,
            .downloadsItsModel = true,
            // A model-hub repository names a local model; any other name was chosen for another
            // backend.
            .chooseModel = [](const QString &role,
                              const QString &setting) { return role.contains(u'/') ? role : setting; },
            .make = [](const ProviderParts &p) { return p.local->localProvider(p.model); },
        },
        {
            .id = AIBackend::OpenAIAPI,
            .name = QT_TRANSLATE_NOOP("Tovra", "OpenAI API(GPT)"),
            .account = "api.openai",
            .hosted = true,
            .host = "https://api.openai.com",
            .presets = {QStringLiteral("gpt-4o"), QStringLiteral("gpt-4o-mini"), QStringLiteral("gpt-4.1"),
                        QStringLiteral("gpt-4.1-mini"), QStringLiteral("o4-mini"), QStringLiteral("o3")},
            .make = [](const ProviderParts &p) -> Provider {
                // Gets the base URL with "/v1", not the address of a single call, as this class
                // also serves servers whose base URL the user sets.
                return std::make_unique<OpenAICompatibleProvider>(*p.network, onHost(p.address, u"/v1"), p.key,
                                                                  p.model);
            },
            .unavailable = hostedReadiness,
            .keySite = "platform.openai.com",
            .keyHelp = QT_TRANSLATE_NOOP("Tovra",
                                         "の API キー。既定モデルを設定(役割のモデル欄を空にするとこれが使われます)。"),
        },
        {
            .id = AIBackend::AnthropicAPI,
            .name = QT_TRANSLATE_NOOP("Tovra", "Anthropic API(Claude)"),
            .account = "api.anthropic",
            .hosted = true,
            .host = "https://api.anthropic.com",
            .presets = {QStringLiteral("claude-sonnet-4-5"), QStringLiteral("claude-opus-4-1"),
                        QStringLiteral("claude-3-5-haiku-latest"), QStringLiteral("claude-3-5-sonnet-latest")},
            .make = [](const ProviderParts &p) -> Provider {
                // Here the full address of the call is passed, since the provider posts to its
                // endpoint as given.
                return std::make_unique<AnthropicProvider>(*p.network, p.key, p.model,
                                                           QUrl(onHost(p.address, u"/v1/messages")));
            },
            .unavailable = hostedReadiness,
            .keySite = "console.anthropic.com",
            .keyHelp = QT_TRANSLATE_NOOP("Tovra", "の API キー。モデルは正式 ID(例: claude-sonnet-4-5)。"),
        },
        {
            .id = AIBackend::GeminiAPI,
            .name = QT_TRANSLATE_NOOP("Tovra", "Google Gemini API"),
            .account = "api.gemini",
            .hosted = true,
            .host = "https://generativelanguage.googleapis.com",
            .presets = {QStringLiteral("gemini-2.5-flash"), QStringLiteral("gemini-2.5-pro"),
                        QStringLiteral("gemini-2.0-flash")},
            .make = [](const ProviderParts &p) -> Provider {
                // The path keeps its closing slash, as onHost() strips slashes from the host
                // alone. The model is passed separately.
                return std::make_unique<GeminiProvider>(*p.network, p.key, p.model,
                                                        onHost(p.address, u"/v1beta/models/"));
            },
            .unavailable = hostedReadiness,
            .keySite = "aistudio.google.com",
            .keyHelp = QT_TRANSLATE_NOOP("Tovra", "の API キー。"),
        },
        {
            .id = AIBackend::OpenAICompatible,
            .name = QT_TRANSLATE_NOOP("Tovra", "OpenAI 互換 / ローカル(Ollama 等)"),
            // The server's key is optional (Ollama takes none).
            .account = "openai.apiKey",
            .addressSetting = &AppSettings::apiBaseURL,
            .presets = {QStringLiteral("qwen3"), QStringLiteral("gemma3"), QStringLiteral("llama3.1"),
                        QStringLiteral("phi4")},
            .budget = ContextBudget::Server,
            .make = [](const ProviderParts &p) -> Provider {
                // The address is used as the user set it, without onHost(), because a base URL
                // carries its own path.
                return std::make_unique<OpenAICompatibleProvider>(*p.network, p.address, p.key, p.model);
            },
            // The client's own rule: an address that parses, and a model.
            .unavailable = [](const Readiness &r) -> std::optional<QString> {
                // Makes a temporary client just to ask whether the address gives an endpoint, so
                // this check and the client cannot disagree. The key is left empty because it is
                // optional here and must not decide readiness. r.network is dereferenced, so it
                // must be set even for this test.
                if (OpenAICompatibleProvider(*r.network, r.address, QString(), r.model).endpoint()
                    && !r.model.trimmed().isEmpty())
                    return std::nullopt;
                return Tr::tr("%1 の接続先(base URL)かモデルが設定されていません").arg(r.backend.label());
            },
        },
    };
}

} // namespace

QString BackendDescriptor::label() const
{
    return Tr::tr(name);
}

QString BackendDescriptor::rawValue() const
{
    return tovra::rawValue(id);
}

QString BackendDescriptor::modelFor(const QString &roleModel, const AppSettings &settings) const
{
    // A backend may have no model setting, in which case the pointer is null and the setting
    // counts as empty.
    const AppSettings::TextSetting *own = settings.backendModel(id);
    const QString setting = own ? own->value() : QString();
    // The row's own rule comes first. For the local model, a role's "org/name" is used, while
    // "gpt-4o" has no slash and gives way to the backend's setting. Without such a rule, any role
    // model that is not empty wins.
    if (chooseModel)
        return chooseModel(roleModel, setting);
    return roleModel.isEmpty() ? setting : roleModel;
}

QString BackendDescriptor::keyCaption() const
{
    // A row without help text has no caption at all, not even the site's name.
    if (!keyHelp)
        return {};
    return QString::fromLatin1(keySite) + u' ' + Tr::tr(keyHelp);
}

const QList<BackendDescriptor> &BackendTable::rows()
{
    // Initialisation of a local static runs once even when several threads arrive together. The
    // list is never changed afterwards, so references to its rows, such as those of() returns,
    // stay valid while the program runs.
    static const QList<BackendDescriptor> table = buildRows();
    return table;
}

const BackendDescriptor &BackendTable::of(AIBackend id)
{
    const QList<BackendDescriptor> &table = rows();
    for (const BackendDescriptor &row : table) {
        if (row.id == id)
            return row;
    }
    // An id without a row stops a debug build. Where assertions are compiled out, the first row is
    // returned, so the order in buildRows() makes the on-device model the fallback.
    Q_ASSERT_X(false, "BackendTable::of", "a backend without a row");
    return table.constFirst();
}

} // namespace tovra
