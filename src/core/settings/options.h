#pragma once

#include <QList>
#include <QString>

#include <array>
#include <optional>
#include <utility>

namespace tovra {

// The closed sets of choices of the settings. Each option is stored under its raw value, which
// is also its identity; an unknown stored text is no option, and the reader falls back to its
// default. Labels are looked up in the string catalogue every time they are read.

enum class STTEngineKind { System = 1, SystemSpeakers, Whisper, WhisperSpeakers };
// A language-model backend, whose row of BackendTable (core/settings/backendtable.h) holds its
// raw value and everything else about it. Only the backends that the code or its tests single
// out have a name here; the table gives every other row a value of its own after these.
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

// The backends' raw values and order are their rows' (core/settings/backendtable.cpp).
template<>
QString rawValue(AIBackend option);
template<>
std::optional<AIBackend> optionFromRawValue(const QString &text);
template<>
QList<AIBackend> allCases();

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
