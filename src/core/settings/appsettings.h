#pragma once

#include "core/settings/options.h"
#include "core/settings/settingsstore.h"

#include <QObject>
#include <QString>

#include <concepts>
#include <functional>
#include <optional>
#include <type_traits>
#include <vector>

namespace tovra {

// The reading rules of the settings: how a setting turns what the store holds into its value,
// and how it writes a value back. A reading gives nothing when the stored value does not serve
// (absent, of another type, no exact conversion); the setting then takes its default.
namespace reading {

// A stored string as it is, untrimmed and unchecked (a stored number gives its decimal text).
struct Text
{
    using Value = QString;
    static std::optional<QString> read(const SettingsStore &store, const QString &key);
    static void write(SettingsStore &store, const QString &key, const QString &value);
};

// A stored string that is exactly a raw value of the option; written as its raw value.
template<class E>
struct Choice
{
    using Value = E;
    static std::optional<E> read(const SettingsStore &store, const QString &key)
    {
        const std::optional<QString> text = store.string(key);
        return text ? optionFromRawValue<E>(*text) : std::nullopt;
    }
    static void write(SettingsStore &store, const QString &key, E value) { store.setString(key, rawValue(value)); }
};

// A stored number that converts exactly to T: an integer or a real for a real; an integer or a
// whole real within range for an integer; a Boolean or the numbers 0 and 1 for a flag. Strings
// never count as numbers, and no range is checked. Written as a real, an integer or a Boolean.
template<class T>
struct Number
{
    static_assert(std::is_same_v<T, double> || std::is_same_v<T, qint64> || std::is_same_v<T, bool>);
    using Value = T;
    static std::optional<T> read(const SettingsStore &store, const QString &key);
    static void write(SettingsStore &store, const QString &key, T value)
    {
        if constexpr (std::is_same_v<T, double>)
            store.setDouble(key, value);
        else if constexpr (std::is_same_v<T, qint64>)
            store.setInteger(key, value);
        else
            store.setBool(key, value);
    }
};

template<>
std::optional<double> Number<double>::read(const SettingsStore &store, const QString &key);
template<>
std::optional<qint64> Number<qint64>::read(const SettingsStore &store, const QString &key);
template<>
std::optional<bool> Number<bool>::read(const SettingsStore &store, const QString &key);

// The store's own Boolean reading of any stored value (SettingsStore::boolValue); written as a
// Boolean.
struct StoreBoolean
{
    using Value = bool;
    static std::optional<bool> read(const SettingsStore &store, const QString &key);
    static void write(SettingsStore &store, const QString &key, bool value);
};

} // namespace reading

// Every user preference, one property per setting, each stored under its own key ("settings.…")
// in the settings store. Each setting is declared once, as one member that carries its key, its
// reading rule and its default (a value, or a function of the settings read before it and the
// language of the defaults). Construction reads every declaration in declaration order by its
// rule; from then on every assignment writes the value back to its key at once (also when it did
// not change) and emits changed(key) only when it did. Main thread.
class AppSettings final : public QObject
{
    Q_OBJECT

public:
    using TextScale = tovra::TextScale;
    using AppAppearance = tovra::AppAppearance;
    using UILanguage = tovra::UILanguage;
    using AppearanceApplier = std::function<void(AppAppearance)>;

    // Reads every setting from the store; notifies nobody and applies neither the appearance
    // nor the language. The applier makes the appearance visible (the shell hands in the one of
    // the widget toolkit).
    explicit AppSettings(SettingsStore &defaults, AppearanceApplier applyAppearance = {}, QObject *parent = nullptr);

    SettingsStore &defaults() const { return m_defaults; }
    // The interface language this process started with.
    UILanguage initialUILanguage() const { return m_initialUILanguage; }

    // Applies `appearance` to the running application: light, dark, or the system's own look.
    void applyAppearance();
    // Writes the interface language of the next launch: AppLanguage::languagesKey = ["ja"] or ["en"], or
    // removed for the system language.
    void applyUILanguage();

    static QString defaultAssistantPrompt(bool english);
    // The store keys of every setting, in declaration order.
    QStringList keys() const;

    STTEngineKind engine() const { return m_engine.value(); }
    void setEngine(STTEngineKind value) { assign(m_engine, value); }
    QString whisperModelID() const { return m_whisperModelID.value(); }
    void setWhisperModelID(const QString &value) { assign(m_whisperModelID, value); }
    QString localeID() const { return m_localeID.value(); }
    void setLocaleID(const QString &value) { assign(m_localeID, value); }
    TextScale textScale() const { return m_textScale.value(); }
    void setTextScale(TextScale value) { assign(m_textScale, value); }
    AppAppearance appearance() const { return m_appearance.value(); }
    void setAppearance(AppAppearance value) { assign(m_appearance, value, &AppSettings::applyAppearance); }
    UILanguage uiLanguage() const { return m_uiLanguage.value(); }
    void setUILanguage(UILanguage value) { assign(m_uiLanguage, value, &AppSettings::applyUILanguage); }
    AIBackend consultBackend() const { return m_consultBackend.value(); }
    void setConsultBackend(AIBackend value) { assign(m_consultBackend, value); }
    QString consultModel() const { return m_consultModel.value(); }
    void setConsultModel(const QString &value) { assign(m_consultModel, value); }
    AIBackend suggestBackend() const { return m_suggestBackend.value(); }
    void setSuggestBackend(AIBackend value) { assign(m_suggestBackend, value); }
    QString suggestModel() const { return m_suggestModel.value(); }
    void setSuggestModel(const QString &value) { assign(m_suggestModel, value); }
    QString apiBaseURL() const { return m_apiBaseURL.value(); }
    void setAPIBaseURL(const QString &value) { assign(m_apiBaseURL, value); }
    QString apiModel() const { return m_apiModel.value(); }
    void setAPIModel(const QString &value) { assign(m_apiModel, value); }
    QString gptModel() const { return m_gptModel.value(); }
    void setGptModel(const QString &value) { assign(m_gptModel, value); }
    QString anthropicModel() const { return m_anthropicModel.value(); }
    void setAnthropicModel(const QString &value) { assign(m_anthropicModel, value); }
    QString geminiModel() const { return m_geminiModel.value(); }
    void setGeminiModel(const QString &value) { assign(m_geminiModel, value); }
    QString localModel() const { return m_localModel.value(); }
    void setLocalModel(const QString &value) { assign(m_localModel, value); }
    QString claudeSystemPrompt() const { return m_claudeSystemPrompt.value(); }
    void setClaudeSystemPrompt(const QString &value) { assign(m_claudeSystemPrompt, value); }
    double micGain() const { return m_micGain.value(); }
    void setMicGain(double value) { assign(m_micGain, value); }
    double systemGain() const { return m_systemGain.value(); }
    void setSystemGain(double value) { assign(m_systemGain, value); }
    qint64 contextCharLimit() const { return m_contextCharLimit.value(); }
    void setContextCharLimit(qint64 value) { assign(m_contextCharLimit, value); }
    double whisperWindowSeconds() const { return m_whisperWindowSeconds.value(); }
    void setWhisperWindowSeconds(double value) { assign(m_whisperWindowSeconds, value); }
    bool autoStartOnLaunch() const { return m_autoStartOnLaunch.value(); }
    void setAutoStartOnLaunch(bool value) { assign(m_autoStartOnLaunch, value); }
    bool recordingConsentAcknowledged() const { return m_recordingConsentAcknowledged.value(); }
    void setRecordingConsentAcknowledged(bool value) { assign(m_recordingConsentAcknowledged, value); }
    bool onboardingCompleted() const { return m_onboardingCompleted.value(); }
    void setOnboardingCompleted(bool value) { assign(m_onboardingCompleted, value); }
    qint64 termsAcceptedVersion() const { return m_termsAcceptedVersion.value(); }
    void setTermsAcceptedVersion(qint64 value) { assign(m_termsAcceptedVersion, value); }
    bool activationReported() const { return m_activationReported.value(); }
    void setActivationReported(bool value) { assign(m_activationReported, value); }
    bool webSuggestEnabled() const { return m_webSuggestEnabled.value(); }
    void setWebSuggestEnabled(bool value) { assign(m_webSuggestEnabled, value); }
    double webSuggestIntervalSeconds() const { return m_webSuggestIntervalSeconds.value(); }
    void setWebSuggestIntervalSeconds(double value) { assign(m_webSuggestIntervalSeconds, value); }
    bool suggestPopupEnabled() const { return m_suggestPopupEnabled.value(); }
    void setSuggestPopupEnabled(bool value) { assign(m_suggestPopupEnabled, value); }
    bool analyticsEnabled() const { return m_analyticsEnabled.value(); }
    void setAnalyticsEnabled(bool value) { assign(m_analyticsEnabled, value); }
    bool showTranscriptTopics() const { return m_showTranscriptTopics.value(); }
    void setShowTranscriptTopics(bool value) { assign(m_showTranscriptTopics, value); }
    bool vadAutoPause() const { return m_vadAutoPause.value(); }
    void setVADAutoPause(bool value) { assign(m_vadAutoPause, value); }
    double autoStopSilenceSeconds() const { return m_autoStopSilenceSeconds.value(); }
    void setAutoStopSilenceSeconds(double value) { assign(m_autoStopSilenceSeconds, value); }
    double vadThreshold() const { return m_vadThreshold.value(); }
    void setVADThreshold(double value) { assign(m_vadThreshold, value); }
    double vadOnsetSeconds() const { return m_vadOnsetSeconds.value(); }
    void setVADOnsetSeconds(double value) { assign(m_vadOnsetSeconds, value); }
    bool idleAutoHistoryEnabled() const { return m_idleAutoHistoryEnabled.value(); }
    void setIdleAutoHistoryEnabled(bool value) { assign(m_idleAutoHistoryEnabled, value); }
    double idleSegmentSeconds() const { return m_idleSegmentSeconds.value(); }
    void setIdleSegmentSeconds(double value) { assign(m_idleSegmentSeconds, value); }
    bool calendarBoundaryEnabled() const { return m_calendarBoundaryEnabled.value(); }
    void setCalendarBoundaryEnabled(bool value) { assign(m_calendarBoundaryEnabled, value); }
    QString calendarID() const { return m_calendarID.value(); }
    void setCalendarID(const QString &value) { assign(m_calendarID, value); }
    bool correctionEnabled() const { return m_correctionEnabled.value(); }
    void setCorrectionEnabled(bool value) { assign(m_correctionEnabled, value); }
    qint64 correctionTriggerSegments() const { return m_correctionTriggerSegments.value(); }
    void setCorrectionTriggerSegments(qint64 value) { assign(m_correctionTriggerSegments, value); }
    AIBackend correctionBackend() const { return m_correctionBackend.value(); }
    void setCorrectionBackend(AIBackend value) { assign(m_correctionBackend, value); }
    QString correctionModel() const { return m_correctionModel.value(); }
    void setCorrectionModel(const QString &value) { assign(m_correctionModel, value); }
    QString correctionGlossary() const { return m_correctionGlossary.value(); }
    void setCorrectionGlossary(const QString &value) { assign(m_correctionGlossary, value); }
    qint64 audioRetentionDays() const { return m_audioRetentionDays.value(); }
    void setAudioRetentionDays(qint64 value) { assign(m_audioRetentionDays, value); }

Q_SIGNALS:
    // A setting got a different value; key is its settings-store key.
    void changed(const QString &key);

private:
    // What the settings have in common: the key and the reading at construction. Each
    // declaration puts itself on its owner's list when the member is built, so the members'
    // order is the reading order.
    class Declaration
    {
    public:
        Declaration(const Declaration &) = delete;
        Declaration &operator=(const Declaration &) = delete;

        QStringView key() const { return m_key; }
        // Takes the stored value by the setting's rule, else its default.
        virtual void read(const AppSettings &owner) = 0;

    protected:
        Declaration(AppSettings *owner, QStringView key)
            : m_key(key)
        {
            owner->m_declarations.push_back(this);
        }
        ~Declaration() = default;

    private:
        QStringView m_key;
    };

    // One setting: key, rule and default, and the value it holds.
    template<class Rule>
    class Setting final : public Declaration
    {
    public:
        using Value = typename Rule::Value;
        using ComputedDefault = Value (*)(const AppSettings &);

        Setting(AppSettings *owner, QStringView key, Value fallback)
            : Declaration(owner, key)
            , m_fallback(std::move(fallback))
        {}
        // A default computed when the setting is read: from the settings declared before it or
        // from the language of the defaults.
        template<std::convertible_to<ComputedDefault> F>
        Setting(AppSettings *owner, QStringView key, F computeDefault)
            : Declaration(owner, key)
            , m_computeDefault(computeDefault)
        {}

        const Value &value() const { return m_value; }

        void read(const AppSettings &owner) override
        {
            std::optional<Value> stored = Rule::read(owner.m_defaults, key().toString());
            if (stored)
                m_value = std::move(*stored);
            else
                m_value = m_computeDefault ? m_computeDefault(owner) : m_fallback;
        }

        // Holds the value and writes it to the key; whether it differs from the value held before
        // (a real that is not a number never equals).
        bool store(SettingsStore &defaults, const Value &value)
        {
            const bool different = !(m_value == value);
            m_value = value;
            Rule::write(defaults, key().toString(), value);
            return different;
        }

    private:
        Value m_fallback{};
        ComputedDefault m_computeDefault = nullptr;
        Value m_value{};
    };

    template<class Rule>
    void assign(Setting<Rule> &setting, const typename Rule::Value &value, void (AppSettings::*sideEffect)() = nullptr)
    {
        const bool different = setting.store(m_defaults, value);
        if (sideEffect)
            (this->*sideEffect)();
        if (different)
            Q_EMIT changed(setting.key().toString());
    }

    SettingsStore &m_defaults;
    AppearanceApplier m_applyAppearance;
    // The language of the defaults that depend on it (locale, assistant prompt).
    bool m_englishDefaults = false;
    UILanguage m_initialUILanguage = UILanguage::System;
    std::vector<Declaration *> m_declarations; // before the settings, which join it as they are built

    // The settings, in reading order: the suggestion backend's default is the consultation
    // backend just read.
    Setting<reading::Choice<STTEngineKind>> m_engine{this, u"settings.engine", STTEngineKind::System};
    Setting<reading::Text> m_whisperModelID{this, u"settings.whisperModel",
                                            QStringLiteral("openai_whisper-large-v3-v20240930_turbo_632MB")};
    Setting<reading::Text> m_localeID{this, u"settings.locale", [](const AppSettings &s) {
                                          return s.m_englishDefaults ? QStringLiteral("en-US")
                                                                     : QStringLiteral("ja-JP");
                                      }};
    Setting<reading::Choice<TextScale>> m_textScale{this, u"settings.textScale", TextScale::Large};
    Setting<reading::Choice<AppAppearance>> m_appearance{this, u"settings.appearance", AppAppearance::System};
    Setting<reading::Choice<UILanguage>> m_uiLanguage{this, u"settings.uiLanguage", UILanguage::System};
    Setting<reading::Choice<AIBackend>> m_consultBackend{this, u"settings.consultBackend", AIBackend::OnDevice};
    Setting<reading::Text> m_consultModel{this, u"settings.consultModel", QString()};
    Setting<reading::Choice<AIBackend>> m_suggestBackend{
        this, u"settings.suggestBackend", [](const AppSettings &s) { return s.m_consultBackend.value(); }};
    Setting<reading::Text> m_suggestModel{this, u"settings.suggestModel", QString()};
    Setting<reading::Text> m_apiBaseURL{this, u"settings.apiBaseURL", QString()};
    Setting<reading::Text> m_apiModel{this, u"settings.apiModel", QString()};
    Setting<reading::Text> m_gptModel{this, u"settings.gptModel", QStringLiteral("gpt-4o-mini")};
    Setting<reading::Text> m_anthropicModel{this, u"settings.anthropicModel", QStringLiteral("claude-sonnet-4-5")};
    Setting<reading::Text> m_geminiModel{this, u"settings.geminiModel", QStringLiteral("gemini-2.5-flash")};
    Setting<reading::Text> m_localModel{this, u"settings.mlxModel",
                                        QStringLiteral("mlx-community/Qwen3.5-4B-MLX-4bit")};
    Setting<reading::Text> m_claudeSystemPrompt{this, u"settings.claudeSystemPrompt", [](const AppSettings &s) {
                                                    return defaultAssistantPrompt(s.m_englishDefaults);
                                                }};
    Setting<reading::Number<double>> m_micGain{this, u"settings.micGain", 1.0};
    Setting<reading::Number<double>> m_systemGain{this, u"settings.systemGain", 1.0};
    Setting<reading::Number<qint64>> m_contextCharLimit{this, u"settings.contextCharLimit", 0};
    Setting<reading::Number<double>> m_whisperWindowSeconds{this, u"settings.whisperWindow", 12.0};
    Setting<reading::Number<bool>> m_autoStartOnLaunch{this, u"settings.autoStart", true};
    Setting<reading::Number<bool>> m_recordingConsentAcknowledged{this, u"settings.recordingConsentAcknowledged",
                                                                  false};
    Setting<reading::Number<bool>> m_onboardingCompleted{this, u"settings.onboardingCompleted", false};
    Setting<reading::Number<qint64>> m_termsAcceptedVersion{this, u"settings.termsAcceptedVersion", 0};
    Setting<reading::StoreBoolean> m_activationReported{this, u"settings.activationReported", false};
    Setting<reading::Number<bool>> m_webSuggestEnabled{this, u"settings.webSuggest", true};
    Setting<reading::Number<double>> m_webSuggestIntervalSeconds{this, u"settings.webSuggestInterval", 60.0};
    Setting<reading::Number<bool>> m_suggestPopupEnabled{this, u"settings.suggestPopup", true};
    Setting<reading::Number<bool>> m_analyticsEnabled{this, u"settings.analytics", true};
    Setting<reading::Number<bool>> m_showTranscriptTopics{this, u"settings.showTranscriptTopics", true};
    Setting<reading::Number<bool>> m_vadAutoPause{this, u"settings.vadAutoPause", true};
    Setting<reading::Number<double>> m_autoStopSilenceSeconds{this, u"settings.autoStopSilence", 3.0};
    Setting<reading::Number<double>> m_vadThreshold{this, u"settings.vadThreshold", 0.02};
    Setting<reading::Number<double>> m_vadOnsetSeconds{this, u"settings.vadOnset", 0.35};
    Setting<reading::Number<bool>> m_idleAutoHistoryEnabled{this, u"settings.idleAutoHistory", true};
    Setting<reading::Number<double>> m_idleSegmentSeconds{this, u"settings.idleSegment", 120.0};
    Setting<reading::Number<bool>> m_calendarBoundaryEnabled{this, u"settings.calendarBoundary", false};
    Setting<reading::Text> m_calendarID{this, u"settings.calendarID", QString()};
    Setting<reading::Number<bool>> m_correctionEnabled{this, u"settings.correctionEnabled", true};
    Setting<reading::Number<qint64>> m_correctionTriggerSegments{this, u"settings.correctionTrigger", 8};
    Setting<reading::Choice<AIBackend>> m_correctionBackend{this, u"settings.correctionBackend", AIBackend::OnDevice};
    Setting<reading::Text> m_correctionModel{this, u"settings.correctionModel", QStringLiteral("sonnet")};
    Setting<reading::Text> m_correctionGlossary{this, u"settings.correctionGlossary", QString()};
    Setting<reading::Number<qint64>> m_audioRetentionDays{this, u"settings.audioRetentionDays", 0};
};

} // namespace tovra
