/*
 * Holds the table of language-model backends and answers lookups on it. BackendTable::rows builds
 * the list on its first call; find, of and the AIBackend specialisations of rawValue,
 * optionFromRawValue and allCases go through that list, so its order is also theirs. A row keeps
 * untranslated source texts, which label and keyCaption translate when called. User settings stay
 * outside the table: modelFor reads them from the AppSettings it is given.
 */
#include "core/settings/backendtable.h"

#include "core/settings/appsettings.h"
#include "core/text/catalogue.h"

#include <algorithm>

namespace tovra {

namespace {

// Calling LocalModelOption::presets here also builds that table, so its notes are localized no
// later than the first use of the backend table.
QStringList localModelIDs()
{
    QStringList ids;
    for (const LocalModelOption &option : LocalModelOption::presets())
        ids << option.id;
    return ids;
}

QList<BackendDescriptor> buildRows()
{
    // A field left out keeps the default of its declaration, which is how the three hosted APIs
    // get ContextBudget::Hosted. The initialisers must follow the order of the struct's members to
    // compile.
    QList<BackendDescriptor> rows{
        {
            .id = AIBackend::OnDevice,
            .raw = u"appleOnDevice",
            .name = QT_TRANSLATE_NOOP("Tovra", "オンデバイスモデル(Linux では利用できません)"),
            .budget = ContextBudget::OnDeviceWindow,
        },
        {
            .id = AIBackend::LocalModel,
            .raw = u"mlxLocal",
            .modelKey = u"settings.mlxModel",
            .modelDefault = u"mlx-community/Qwen3.5-4B-MLX-4bit",
            .name = QT_TRANSLATE_NOOP("Tovra", "ローカルモデル(アプリ内DL・このビルドでは実行できません)"),
            .presets = localModelIDs(),
            .budget = ContextBudget::Server,
            .downloadsItsModel = true,
            // A model-hub repository names a local model; any other name was chosen for another
            // backend.
            .chooseModel = [](const QString &role,
                              const QString &setting) { return role.contains(u'/') ? role : setting; },
        },
        {
            .id = AIBackend::OpenAIAPI,
            .raw = u"openAIAPI",
            .modelKey = u"settings.gptModel",
            .modelDefault = u"gpt-4o-mini",
            .name = QT_TRANSLATE_NOOP("Tovra", "OpenAI API(GPT)"),
            .account = "api.openai",
            .hosted = true,
            .presets = {QStringLiteral("gpt-4o"), QStringLiteral("gpt-4o-mini"), QStringLiteral("gpt-4.1"),
                        QStringLiteral("gpt-4.1-mini"), QStringLiteral("o4-mini"), QStringLiteral("o3")},
            .keySite = "platform.openai.com",
            .keyHelp = QT_TRANSLATE_NOOP("Tovra",
                                         "の API キー。既定モデルを設定(役割のモデル欄を空にするとこれが使われます)。"),
        },
        {
            .id = AIBackend::AnthropicAPI,
            .raw = u"anthropicAPI",
            .modelKey = u"settings.anthropicModel",
            .modelDefault = u"claude-sonnet-4-5",
            .name = QT_TRANSLATE_NOOP("Tovra", "Anthropic API(Claude)"),
            .account = "api.anthropic",
            .hosted = true,
            .presets = {QStringLiteral("claude-sonnet-4-5"), QStringLiteral("claude-opus-4-1"),
                        QStringLiteral("claude-3-5-haiku-latest"), QStringLiteral("claude-3-5-sonnet-latest")},
            .keySite = "console.anthropic.com",
            .keyHelp = QT_TRANSLATE_NOOP("Tovra", "の API キー。モデルは正式 ID(例: claude-sonnet-4-5)。"),
        },
        {
            .id = AIBackend::GeminiAPI,
            .raw = u"geminiAPI",
            .modelKey = u"settings.geminiModel",
            .modelDefault = u"gemini-2.5-flash",
            .name = QT_TRANSLATE_NOOP("Tovra", "Google Gemini API"),
            .account = "api.gemini",
            .hosted = true,
            .presets = {QStringLiteral("gemini-2.5-flash"), QStringLiteral("gemini-2.5-pro"),
                        QStringLiteral("gemini-2.0-flash")},
            .keySite = "aistudio.google.com",
            .keyHelp = QT_TRANSLATE_NOOP("Tovra", "の API キー。"),
        },
        {
            .id = AIBackend::OpenAICompatible,
            .raw = u"openAICompatible",
            .modelKey = u"settings.apiModel",
            .name = QT_TRANSLATE_NOOP("Tovra", "OpenAI 互換 / ローカル(Ollama 等)"),
            // The server's key is optional (Ollama takes none).
            .account = "openai.apiKey",
            .presets = {QStringLiteral("qwen3"), QStringLiteral("gemma3"), QStringLiteral("llama3.1"),
                        QStringLiteral("phi4")},
            .budget = ContextBudget::Server,
        },
    };
    // The rows the code names carry their names; every other row gets a value after them.
    int last = 0;
    // The highest named value has to be known first, because a row without an id may stand
    // anywhere in the list.
    for (const BackendDescriptor &row : rows)
        last = std::max(last, int(row.id));
    for (BackendDescriptor &row : rows) {
        // AIBackend{} is 0, which no enumerator uses. With the six named rows last is 6, so a
        // first row without an id would become 7 and a second 8. Reordering such rows changes
        // their numbers, so only the raw value is fit for storing.
        if (row.id == AIBackend{})
            row.id = AIBackend(++last);
    }
    return rows;
}

} // namespace

QString BackendDescriptor::label() const
{
    return Tr::tr(name);
}

QString BackendDescriptor::rawValue() const
{
    return QString::fromUtf16(raw);
}

QString BackendDescriptor::modelFor(const QString &roleModel, const AppSettings &settings) const
{
    // A role model of gpt-4o on the LocalModel row has no slash, so chooseModel returns the
    // setting; the OpenAIAPI row has no chooseModel and returns it unchanged. Without a setting,
    // an empty role model gives an empty result.
    const AppSettings::TextSetting *own = settings.backendModel(id);
    const QString setting = own ? own->value() : QString();
    if (chooseModel)
        return chooseModel(roleModel, setting);
    return roleModel.isEmpty() ? setting : roleModel;
}

QString BackendDescriptor::keyCaption() const
{
    if (!keyHelp)
        return {};
    return QString::fromLatin1(keySite) + u' ' + Tr::tr(keyHelp);
}

const QList<BackendDescriptor> &BackendTable::rows()
{
    // A local static is initialised once even when several threads arrive together. The list is
    // const and lasts until the program ends, so pointers and references from find and of stay
    // valid.
    static const QList<BackendDescriptor> table = buildRows();
    return table;
}

const BackendDescriptor *BackendTable::find(AIBackend id)
{
    for (const BackendDescriptor &row : rows()) {
        if (row.id == id)
            return &row;
    }
    return nullptr;
}

const BackendDescriptor &BackendTable::of(AIBackend id)
{
    const BackendDescriptor *row = find(id);
    // Where Qt's assertions are compiled out, an unknown id gets the first row, the on-device
    // backend, so that row's position matters.
    Q_ASSERT_X(row, "BackendTable::of", "a backend without a row");
    return row ? *row : rows().constFirst();
}

template<>
QString rawValue(AIBackend option)
{
    const BackendDescriptor *row = BackendTable::find(option);
    return row ? row->rawValue() : QString();
}

template<>
std::optional<AIBackend> optionFromRawValue(const QString &text)
{
    for (const BackendDescriptor &row : BackendTable::rows()) {
        // The match is exact: openaiapi does not find openAIAPI. Of two rows with equal raw values
        // only the first could be reached.
        if (text == QStringView(row.raw))
            return row.id;
    }
    return std::nullopt;
}

template<>
QList<AIBackend> allCases()
{
    QList<AIBackend> cases;
    for (const BackendDescriptor &row : BackendTable::rows())
        cases.append(row.id);
    return cases;
}

} // namespace tovra
