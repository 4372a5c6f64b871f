#pragma once

#include <QList>
#include <QString>

#include <array>
#include <optional>
#include <utility>

namespace tovra {

// The closed sets of choices of the settings. Each option is stored under its raw value, which
// is also its identity; an unknown stored text is no option, and the reader falls back to its
// default. Labels are looked up in the string catalogue every time they are read. Of the
// language-model backends the settings hold only what is stored (the raw value, the setting of the
// backend's own model: aiBackendRows below); everything else about each (its name, key, presets,
// provider) is its row of BackendTable (llm/backendtable.h).

enum class STTEngineKind { System = 1, SystemSpeakers, Whisper, WhisperSpeakers };
enum class AIBackend { OnDevice = 1, LocalModel, OpenAIAPI, AnthropicAPI, GeminiAPI, OpenAICompatible };
enum class TextScale { Standard = 1, Large, XLarge };
enum class AppAppearance { System = 1, Light, Dark };
enum class UILanguage { System = 1, Ja, En };

// Raw values, in the order of all cases.
template<class E>
struct OptionTable;

template<>
struct OptionTable<STTEngineKind>
{
    static constexpr std::array<std::pair<STTEngineKind, const char16_t *>, 4> rows{{
        {STTEngineKind::System, u"speechAnalyzer"},
        {STTEngineKind::SystemSpeakers, u"speechAnalyzerSpeakers"},
        {STTEngineKind::Whisper, u"whisperKit"},
        {STTEngineKind::WhisperSpeakers, u"whisperKitSpeakers"},
    }};
};

// What the settings store of each backend: its raw value and, for a backend with a choice of
// model, the key and the default of the setting that holds its own model (AppSettings::backendModel;
// a role whose model is empty uses it).
struct AIBackendRow
{
    AIBackend backend;
    const char16_t *raw;
    const char16_t *modelKey = nullptr;
    const char16_t *modelDefault = u"";
};

inline constexpr std::array<AIBackendRow, 6> aiBackendRows{{
    {AIBackend::OnDevice, u"appleOnDevice"},
    {AIBackend::LocalModel, u"mlxLocal", u"settings.mlxModel", u"mlx-community/Qwen3.5-4B-MLX-4bit"},
    {AIBackend::OpenAIAPI, u"openAIAPI", u"settings.gptModel", u"gpt-4o-mini"},
    {AIBackend::AnthropicAPI, u"anthropicAPI", u"settings.anthropicModel", u"claude-sonnet-4-5"},
    {AIBackend::GeminiAPI, u"geminiAPI", u"settings.geminiModel", u"gemini-2.5-flash"},
    {AIBackend::OpenAICompatible, u"openAICompatible", u"settings.apiModel"},
}};

template<>
struct OptionTable<AIBackend>
{
    static constexpr auto rows = [] {
        std::array<std::pair<AIBackend, const char16_t *>, aiBackendRows.size()> pairs{};
        for (std::size_t i = 0; i < aiBackendRows.size(); ++i)
            pairs[i] = {aiBackendRows[i].backend, aiBackendRows[i].raw};
        return pairs;
    }();
};

template<>
struct OptionTable<TextScale>
{
    static constexpr std::array<std::pair<TextScale, const char16_t *>, 3> rows{{
        {TextScale::Standard, u"standard"},
        {TextScale::Large, u"large"},
        {TextScale::XLarge, u"xLarge"},
    }};
};

template<>
struct OptionTable<AppAppearance>
{
    static constexpr std::array<std::pair<AppAppearance, const char16_t *>, 3> rows{{
        {AppAppearance::System, u"system"},
        {AppAppearance::Light, u"light"},
        {AppAppearance::Dark, u"dark"},
    }};
};

template<>
struct OptionTable<UILanguage>
{
    static constexpr std::array<std::pair<UILanguage, const char16_t *>, 3> rows{{
        {UILanguage::System, u"system"},
        {UILanguage::Ja, u"ja"},
        {UILanguage::En, u"en"},
    }};
};

template<class E>
QString rawValue(E option)
{
    for (const auto &[value, raw] : OptionTable<E>::rows) {
        if (value == option)
            return QString::fromUtf16(raw);
    }
    return {};
}

// The option whose raw value is exactly the text (letter case counts); nothing otherwise.
template<class E>
std::optional<E> optionFromRawValue(const QString &text)
{
    for (const auto &[value, raw] : OptionTable<E>::rows) {
        if (text == QStringView(raw))
            return value;
    }
    return std::nullopt;
}

template<class E>
QList<E> allCases()
{
    QList<E> cases;
    for (const auto &row : OptionTable<E>::rows)
        cases.append(row.first);
    return cases;
}

// The speaker-separating kind of the same engine family.
STTEngineKind withSpeakers(STTEngineKind kind);

QString displayName(STTEngineKind kind);
QString label(TextScale scale);
QString label(AppAppearance appearance);

// A Whisper speech-to-text model: its folder name in the model repository, a short name, and a
// localized note on size and character.
struct WhisperModelOption
{
    QString id;
    QString displayName;
    QString note;

    // The preset models in order, built once (notes localized at that moment).
    static const QList<WhisperModelOption> &presets();
    bool operator==(const WhisperModelOption &) const = default;
};

// A local language model: its model-hub repository, a short name and a localized note.
struct LocalModelOption
{
    QString id;
    QString displayName;
    QString note;

    static const QList<LocalModelOption> &presets();
    bool operator==(const LocalModelOption &) const = default;
};

// A recognition locale handed to the speech engines, with its localized name.
struct LocaleOption
{
    QString id;
    QString displayName;

    static const QList<LocaleOption> &presets();
    bool operator==(const LocaleOption &) const = default;
};

size_t qHash(const WhisperModelOption &option, size_t seed = 0);
size_t qHash(const LocalModelOption &option, size_t seed = 0);
size_t qHash(const LocaleOption &option, size_t seed = 0);

} // namespace tovra
