/*
 * Implements how settings are read, registered and applied. Each declaration adds itself to its
 * owner's list while the members are built; the constructor body then reads them in that order, so
 * a computed default can use an earlier setting. The reading rules return nothing for a stored
 * value they cannot convert, which makes the setting take its default. The backends' models are
 * settings too, built from the rows of BackendTable.
 */
#include "core/settings/appsettings.h"

#include "core/settings/applanguage.h"
#include "core/settings/backendtable.h"
#include "core/text/catalogue.h"

#include <cmath>

namespace tovra {

namespace reading {

std::optional<QString> Text::read(const SettingsStore &store, const QString &key)
{
    return store.string(key);
}

void Text::write(SettingsStore &store, const QString &key, const QString &value)
{
    store.setString(key, value);
}

template<>
std::optional<double> Number<double>::read(const SettingsStore &store, const QString &key)
{
    const auto stored = store.object(key);
    if (!stored)
        return std::nullopt;
    if (const auto *d = std::get_if<double>(&*stored))
        return *d;
    // An integer serves as a real, so a stored 3 reads as 3.0.
    if (const auto *i = std::get_if<qint64>(&*stored))
        return double(*i);
    return std::nullopt;
}

template<>
std::optional<qint64> Number<qint64>::read(const SettingsStore &store, const QString &key)
{
    const auto stored = store.object(key);
    if (!stored)
        return std::nullopt;
    if (const auto *i = std::get_if<qint64>(&*stored))
        return *i;
    // Only a whole number inside the integer range converts exactly.
    if (const auto *d = std::get_if<double>(&*stored);
        d && std::isfinite(*d) && std::trunc(*d) == *d && *d >= -9223372036854775808.0 && *d < 9223372036854775808.0)
        return qint64(*d);
    // Reached by 8.5, for example, whereas 8.0 gives 8. The upper bound above is exclusive because
    // 2^63 does not fit in qint64, while -2^63 does.
    return std::nullopt;
}

template<>
std::optional<bool> Number<bool>::read(const SettingsStore &store, const QString &key)
{
    const auto stored = store.object(key);
    if (!stored)
        return std::nullopt;
    if (const auto *b = std::get_if<bool>(&*stored))
        return *b;
    // Other numbers are no flag: a stored 2 falls through, and the setting takes its default.
    if (const auto *i = std::get_if<qint64>(&*stored); i && (*i == 0 || *i == 1))
        return *i == 1;
    if (const auto *d = std::get_if<double>(&*stored); d && (*d == 0 || *d == 1))
        return *d == 1;
    return std::nullopt;
}

std::optional<bool> StoreBoolean::read(const SettingsStore &store, const QString &key)
{
    // boolValue alone cannot tell an absent key from a stored false, so absence is settled first
    // to let the default apply.
    if (!store.contains(key))
        return std::nullopt;
    return store.boolValue(key);
}

void StoreBoolean::write(SettingsStore &store, const QString &key, bool value)
{
    store.setBool(key, value);
}

} // namespace reading

AppSettings::Declaration::Declaration(AppSettings *owner, QStringView key, Traits traits)
    : m_owner(owner)
    , m_key(key)
    , m_traits(traits)
{
    // The list keeps the address, so a declaration must never move; copying is deleted for that
    // reason. The owner is still under construction here, and its list must already exist, which
    // its place before the settings ensures.
    owner->m_declarations.push_back(this);
}

// Translated at each call, not kept, so that it follows the language in force.
QString AppSettings::Declaration::label() const
{
    return m_traits.label ? Tr::tr(m_traits.label) : QString();
}

std::optional<AppSettings::Range> AppSettings::Declaration::range() const
{
    if (m_traits.range.step <= 0)
        return std::nullopt;
    return m_traits.range;
}

QMetaObject::Connection AppSettings::Declaration::subscribe(const QObject *context,
                                                            std::function<void()> onChange) const
{
    return QObject::connect(&m_signal, &SettingSignal::changed, context, std::move(onChange));
}

namespace {

const QString kLegacyDiarizationKey = QStringLiteral("settings.diarizationEnabled");

} // namespace

AppSettings::AppSettings(SettingsStore &defaults, AppearanceApplier applyAppearance, QObject *parent)
    : QObject(parent)
    , m_defaults(defaults)
    , m_applyAppearance(std::move(applyAppearance))
    , m_englishDefaults(AppLanguage::isEnglish(defaults))
{
    // The language of the defaults is already set in the initialiser list, as the computed
    // defaults need it. Defaults are held in memory only and not written to the store.
    for (Declaration *setting : m_declarations)
        setting->read();

    // An earlier version kept speaker separation as a switch beside the engine; it becomes the
    // engine's speaker-separating kind, and the old key goes.
    if (m_defaults.boolValue(kLegacyDiarizationKey))
        engine.store(withSpeakers(engine.value()));
    // Tested apart from the carry-over so that a key stored as false goes too. If a true one
    // stayed, every start would turn the engine back to its speaker-separating kind.
    if (m_defaults.contains(kLegacyDiarizationKey))
        m_defaults.remove(kLegacyDiarizationKey);

    // Kept apart from the setting, which may change while the process goes on in its starting
    // language.
    m_initialUILanguage = uiLanguage.value();
}

// A deque, because emplace_back leaves existing elements in place and needs no move, and moving
// the whole deque keeps their addresses, which the owner's list holds. The key is only viewed, so
// the row's text must outlive the setting.
std::deque<AppSettings::TextSetting> AppSettings::makeBackendModels(AppSettings *owner)
{
    std::deque<TextSetting> models;
    for (const BackendDescriptor &row : BackendTable::rows()) {
        if (row.modelKey)
            models.emplace_back(owner, QStringView(row.modelKey), QString::fromUtf16(row.modelDefault));
    }
    return models;
}

AppSettings::TextSetting *AppSettings::backendModel(AIBackend backend)
{
    // Counts only rows with a model key, to match how makeBackendModels filled the deque: with
    // rows A (key), B (none) and C (key), C is found at index 1.
    std::size_t index = 0;
    for (const BackendDescriptor &row : BackendTable::rows()) {
        if (!row.modelKey)
            continue;
        if (row.id == backend)
            return &m_backendModels[index];
        ++index;
    }
    return nullptr;
}

const AppSettings::TextSetting *AppSettings::backendModel(AIBackend backend) const
{
    return const_cast<AppSettings *>(this)->backendModel(backend);
}

QStringList AppSettings::keys() const
{
    QStringList keys;
    keys.reserve(qsizetype(m_declarations.size()));
    for (const Declaration *setting : m_declarations)
        keys.append(setting->key().toString());
    return keys;
}

std::vector<const AppSettings::Declaration *> AppSettings::declarations() const
{
    return {m_declarations.begin(), m_declarations.end()};
}

// Serves as the default of claudeSystemPrompt. It is not stored until assigned, so an untouched
// prompt follows the language of the next launch.
QString AppSettings::defaultAssistantPrompt(bool english)
{
    if (english) {
        return QStringLiteral(
            "You are a capable assistant that helps with meeting/call transcripts. The \"conversation history\" "
            "provided by the user is an automatic speech-to-text transcript and may contain recognition errors "
            "and mixed speakers. Answer concisely and accurately in English, considering the context. You handle "
            "summaries, organizing key points, proposing next actions, and explaining technical terms.");
    }
    return QStringLiteral(
        "あなたは会議・通話の文字起こしを補助する有能なアシスタントです。ユーザーから渡される「会話履歴」は"
        "音声からの自動文字起こしであり、誤認識や話者の混在を含み得ます。文脈を踏まえて簡潔かつ的確に"
        "日本語で回答してください。要約・論点整理・次のアクション提案・専門用語の解説などに対応します。");
}

void AppSettings::applyAppearance()
{
    // Without an applier, as when none is handed in, the setting is still stored and announced.
    if (m_applyAppearance)
        m_applyAppearance(appearance.value());
}

// Runs after each assignment of uiLanguage, when the new value is already held. It does not touch
// the language of the defaults, which was fixed at construction.
void AppSettings::applyUILanguage()
{
    switch (uiLanguage.value()) {
    case UILanguage::Ja:
        m_defaults.setStringList(AppLanguage::languagesKey, {QStringLiteral("ja")});
        break;
    case UILanguage::En:
        m_defaults.setStringList(AppLanguage::languagesKey, {QStringLiteral("en")});
        break;
    case UILanguage::System:
        // Removed, not written as an empty list: AppLanguage takes any stored list as the choice,
        // and an empty one would mean English instead of the system's languages.
        m_defaults.remove(AppLanguage::languagesKey);
        break;
    }
}

} // namespace tovra
