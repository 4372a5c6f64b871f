/*
 * Supplies the texts and preset lists behind the settings' choices, and the hashes of the preset
 * types. The displayName and label functions ask the catalogue on every call, so they follow a
 * change of language. The presets functions instead build their list on the first call and keep
 * it, with the translations of that moment, until the program ends.
 */
#include "core/settings/options.h"

#include "core/base/hashing.h"
#include "core/text/catalogue.h"

namespace tovra {

namespace {

// One row of a model preset table; the note is a catalogue key, localized when the table is built.
struct ModelRow
{
    const char *id;
    const char *name;
    const char *note;
};

// Option appears only in the return type, so callers must name it, while N is deduced from the
// array. The braces fill Option by position: id, displayName, note. All three are strings, so a
// swapped order would still compile. Only the note is translated.
template<class Option, std::size_t N>
QList<Option> buildModelPresets(const ModelRow (&rows)[N])
{
    QList<Option> list;
    for (const ModelRow &row : rows)
        list.append({QString::fromUtf8(row.id), QString::fromUtf8(row.name), Tr::tr(row.note)});
    return list;
}

} // namespace

// Applying it twice changes nothing more: Whisper becomes WhisperSpeakers, and WhisperSpeakers
// stays as it is. The engine family is kept in both cases.
STTEngineKind withSpeakers(STTEngineKind kind)
{
    switch (kind) {
    case STTEngineKind::System:
    case STTEngineKind::SystemSpeakers:
        return STTEngineKind::SystemSpeakers;
    case STTEngineKind::Whisper:
    case STTEngineKind::WhisperSpeakers:
        return STTEngineKind::WhisperSpeakers;
    }
    return kind;
}

QString displayName(STTEngineKind kind)
{
    switch (kind) {
    case STTEngineKind::System:
        return Tr::tr("PocketSphinx(オンデバイス)");
    case STTEngineKind::SystemSpeakers:
        return Tr::tr("PocketSphinx + 話者分離");
    case STTEngineKind::Whisper:
        return Tr::tr("Whisper");
    case STTEngineKind::WhisperSpeakers:
        return Tr::tr("Whisper + 話者分離");
    }
    // Reached only by a value outside the enumerators, such as STTEngineKind{}, which is 0 while
    // the named kinds start at 1. The label functions below end the same way.
    return {};
}

QString label(TextScale scale)
{
    switch (scale) {
    case TextScale::Standard:
        return Tr::tr("標準");
    case TextScale::Large:
        return Tr::tr("大");
    case TextScale::XLarge:
        return Tr::tr("特大");
    }
    return {};
}

QString label(AppAppearance appearance)
{
    switch (appearance) {
    case AppAppearance::System:
        return Tr::tr("システムに従う");
    case AppAppearance::Light:
        return Tr::tr("ライト");
    case AppAppearance::Dark:
        return Tr::tr("ダーク");
    }
    return {};
}

const QList<WhisperModelOption> &WhisperModelOption::presets()
{
    // The lambda runs once, under the thread-safe initialisation of the static. The language
    // should be settled before the first call, since the notes are not translated again.
    static const QList<WhisperModelOption> table = [] {
        static const ModelRow rows[] = {
            {"openai_whisper-tiny", "tiny", QT_TRANSLATE_NOOP("Tovra", "最速・最軽量(~40MB)。精度は低め")},
            {"openai_whisper-base", "base", QT_TRANSLATE_NOOP("Tovra", "軽量(~150MB)。日常用途のバランス")},
            {"openai_whisper-small", "small", QT_TRANSLATE_NOOP("Tovra", "中精度(~480MB)。日本語も比較的安定")},
            {"openai_whisper-large-v3_947MB", "large-v3", QT_TRANSLATE_NOOP("Tovra", "高精度・重い(~947MB)")},
            {"openai_whisper-large-v3_turbo_954MB", "large-v3-turbo",
             QT_TRANSLATE_NOOP("Tovra", "高精度かつ高速(~954MB)")},
            {"openai_whisper-large-v3-v20240930_turbo_632MB", "large-v3-turbo (v20240930)",
             QT_TRANSLATE_NOOP("Tovra", "高精度かつ高速・推奨(~632MB)")},
            {"distil-whisper_distil-large-v3_594MB", "distil-large-v3",
             QT_TRANSLATE_NOOP("Tovra", "蒸留版。高速・英語寄り(~594MB)")},
        };
        return buildModelPresets<WhisperModelOption>(rows);
    }();
    return table;
}

const QList<LocalModelOption> &LocalModelOption::presets()
{
    // The backend table copies these ids as the suggestions of its LocalModel row and repeats the
    // second one as that row's default model, so a change to that id has to be made in both
    // places. Each id needs its slash, because chooseModel there takes a role's model only when it
    // contains one.
    static const QList<LocalModelOption> table = [] {
        static const ModelRow rows[] = {
            {"mlx-community/Qwen3.5-2B-MLX-4bit", "Qwen3.5 2B (4bit)",
             QT_TRANSLATE_NOOP("Tovra", "軽量(~1.7GB)。低スペック機向け")},
            {"mlx-community/Qwen3.5-4B-MLX-4bit", "Qwen3.5 4B (4bit)",
             QT_TRANSLATE_NOOP("Tovra", "推奨(~3.1GB)。日本語の品質と速度のバランス良")},
            {"mlx-community/Qwen3.5-9B-MLX-4bit", "Qwen3.5 9B (4bit)",
             QT_TRANSLATE_NOOP("Tovra", "高品質(~6GB)。旧30B級の品質。メモリ16GB以上推奨")},
            {"mlx-community/gemma-4-e4b-it-4bit", "Gemma 4 E4B (4bit)",
             QT_TRANSLATE_NOOP("Tovra", "日本語が自然・高速の中量級(~7GB)。16GB以上推奨")},
            {"mlx-community/gpt-oss-20b-MXFP4-Q8", "gpt-oss 20B (MXFP4)",
             QT_TRANSLATE_NOOP("Tovra", "別系統の比較用(~12GB)。24GB以上推奨")},
            {"mlx-community/GLM-4.7-Flash-4bit", "GLM-4.7-Flash 30B-A3B (4bit)",
             QT_TRANSLATE_NOOP("Tovra", "長文脈・日本語良の MoE(~17GB)。32GB以上推奨")},
            {"mlx-community/Qwen3.5-35B-A3B-4bit", "Qwen3.5 35B-A3B MoE (4bit)",
             QT_TRANSLATE_NOOP("Tovra", "品質本命(~20GB)。MoEで高速。32GB以上推奨")},
        };
        return buildModelPresets<LocalModelOption>(rows);
    }();
    return table;
}

const QList<LocaleOption> &LocaleOption::presets()
{
    // The names are translated right here, so they too keep the language of the first call.
    static const QList<LocaleOption> table{
        {QStringLiteral("ja-JP"), Tr::tr("日本語(ja-JP)")},
        {QStringLiteral("en-US"), Tr::tr("英語(en-US)")},
    };
    return table;
}

// Covers the same fields as the defaulted operator==, so equal options hash alike. As the note is
// localized, an option built in another language is unequal and may hash differently; use the id
// alone for a lasting key.
size_t qHash(const WhisperModelOption &option, size_t seed)
{
    hashCombine(seed, option.id);
    hashCombine(seed, option.displayName);
    hashCombine(seed, option.note);
    return seed;
}

size_t qHash(const LocalModelOption &option, size_t seed)
{
    hashCombine(seed, option.id);
    hashCombine(seed, option.displayName);
    hashCombine(seed, option.note);
    return seed;
}

size_t qHash(const LocaleOption &option, size_t seed)
{
    hashCombine(seed, option.id);
    hashCombine(seed, option.displayName);
    return seed;
}

} // namespace tovra
