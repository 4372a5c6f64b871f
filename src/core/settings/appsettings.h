#pragma once

#include "core/settings/options.h"
#include "core/settings/settingsstore.h"

#include <QObject>
#include <QString>

#include <functional>

namespace tovra {

// Every user preference, one property per setting, each stored under its own key ("settings.…")
// in the settings store. Every key is read once, at construction, with the reading rule of
// its setting; from then on every assignment writes the value back to its key at once (also when
// it did not change) and emits changed(key) only when it did. Main thread.
//
// Reading rules, by the type that was stored:
// - text: a stored string as it is (a stored number gives its decimal text); else the default.
// - choice: a stored string that is exactly a raw value of the option; else the default.
// - number: a value that converts exactly: an integer or a real for a real setting, an integer
//   or a whole real for an integer setting, a Boolean or the numbers 0 and 1 for a flag; no
//   range is checked. Strings never count as numbers.
// - activationReported reads the store's Boolean reading (false when absent).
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

    STTEngineKind engine() const { return m_engine.value; }
    void setEngine(STTEngineKind value) { assign(m_engine, value); }
    QString whisperModelID() const { return m_whisperModelID.value; }
    void setWhisperModelID(const QString &value) { assign(m_whisperModelID, value); }
    QString localeID() const { return m_localeID.value; }
    void setLocaleID(const QString &value) { assign(m_localeID, value); }
    TextScale textScale() const { return m_textScale.value; }
    void setTextScale(TextScale value) { assign(m_textScale, value); }
    AppAppearance appearance() const { return m_appearance.value; }
    void setAppearance(AppAppearance value) { assign(m_appearance, value, &AppSettings::applyAppearance); }
    UILanguage uiLanguage() const { return m_uiLanguage.value; }
    void setUILanguage(UILanguage value) { assign(m_uiLanguage, value, &AppSettings::applyUILanguage); }
    AIBackend consultBackend() const { return m_consultBackend.value; }
    void setConsultBackend(AIBackend value) { assign(m_consultBackend, value); }
    QString consultModel() const { return m_consultModel.value; }
    void setConsultModel(const QString &value) { assign(m_consultModel, value); }
    AIBackend suggestBackend() const { return m_suggestBackend.value; }
    void setSuggestBackend(AIBackend value) { assign(m_suggestBackend, value); }
    QString suggestModel() const { return m_suggestModel.value; }
    void setSuggestModel(const QString &value) { assign(m_suggestModel, value); }
    QString apiBaseURL() const { return m_apiBaseURL.value; }
    void setAPIBaseURL(const QString &value) { assign(m_apiBaseURL, value); }
    QString apiModel() const { return m_apiModel.value; }
    void setAPIModel(const QString &value) { assign(m_apiModel, value); }
    QString gptModel() const { return m_gptModel.value; }
    void setGptModel(const QString &value) { assign(m_gptModel, value); }
    QString anthropicModel() const { return m_anthropicModel.value; }
    void setAnthropicModel(const QString &value) { assign(m_anthropicModel, value); }
    QString geminiModel() const { return m_geminiModel.value; }
    void setGeminiModel(const QString &value) { assign(m_geminiModel, value); }
    QString localModel() const { return m_localModel.value; }
    void setLocalModel(const QString &value) { assign(m_localModel, value); }
    QString claudeSystemPrompt() const { return m_claudeSystemPrompt.value; }
    void setClaudeSystemPrompt(const QString &value) { assign(m_claudeSystemPrompt, value); }
    double micGain() const { return m_micGain.value; }
    void setMicGain(double value) { assign(m_micGain, value); }
    double systemGain() const { return m_systemGain.value; }
    void setSystemGain(double value) { assign(m_systemGain, value); }
    qint64 contextCharLimit() const { return m_contextCharLimit.value; }
    void setContextCharLimit(qint64 value) { assign(m_contextCharLimit, value); }
    double whisperWindowSeconds() const { return m_whisperWindowSeconds.value; }
    void setWhisperWindowSeconds(double value) { assign(m_whisperWindowSeconds, value); }
    bool autoStartOnLaunch() const { return m_autoStartOnLaunch.value; }
    void setAutoStartOnLaunch(bool value) { assign(m_autoStartOnLaunch, value); }
    bool recordingConsentAcknowledged() const { return m_recordingConsentAcknowledged.value; }
    void setRecordingConsentAcknowledged(bool value) { assign(m_recordingConsentAcknowledged, value); }
    bool onboardingCompleted() const { return m_onboardingCompleted.value; }
    void setOnboardingCompleted(bool value) { assign(m_onboardingCompleted, value); }
    qint64 termsAcceptedVersion() const { return m_termsAcceptedVersion.value; }
    void setTermsAcceptedVersion(qint64 value) { assign(m_termsAcceptedVersion, value); }
    bool activationReported() const { return m_activationReported.value; }
    void setActivationReported(bool value) { assign(m_activationReported, value); }
    bool webSuggestEnabled() const { return m_webSuggestEnabled.value; }
    void setWebSuggestEnabled(bool value) { assign(m_webSuggestEnabled, value); }
    double webSuggestIntervalSeconds() const { return m_webSuggestIntervalSeconds.value; }
    void setWebSuggestIntervalSeconds(double value) { assign(m_webSuggestIntervalSeconds, value); }
    bool suggestPopupEnabled() const { return m_suggestPopupEnabled.value; }
    void setSuggestPopupEnabled(bool value) { assign(m_suggestPopupEnabled, value); }
    bool analyticsEnabled() const { return m_analyticsEnabled.value; }
    void setAnalyticsEnabled(bool value) { assign(m_analyticsEnabled, value); }
    bool showTranscriptTopics() const { return m_showTranscriptTopics.value; }
    void setShowTranscriptTopics(bool value) { assign(m_showTranscriptTopics, value); }
    bool vadAutoPause() const { return m_vadAutoPause.value; }
    void setVADAutoPause(bool value) { assign(m_vadAutoPause, value); }
    double autoStopSilenceSeconds() const { return m_autoStopSilenceSeconds.value; }
    void setAutoStopSilenceSeconds(double value) { assign(m_autoStopSilenceSeconds, value); }
    double vadThreshold() const { return m_vadThreshold.value; }
    void setVADThreshold(double value) { assign(m_vadThreshold, value); }
    double vadOnsetSeconds() const { return m_vadOnsetSeconds.value; }
    void setVADOnsetSeconds(double value) { assign(m_vadOnsetSeconds, value); }
    bool idleAutoHistoryEnabled() const { return m_idleAutoHistoryEnabled.value; }
    void setIdleAutoHistoryEnabled(bool value) { assign(m_idleAutoHistoryEnabled, value); }
    double idleSegmentSeconds() const { return m_idleSegmentSeconds.value; }
    void setIdleSegmentSeconds(double value) { assign(m_idleSegmentSeconds, value); }
    bool calendarBoundaryEnabled() const { return m_calendarBoundaryEnabled.value; }
    void setCalendarBoundaryEnabled(bool value) { assign(m_calendarBoundaryEnabled, value); }
    QString calendarID() const { return m_calendarID.value; }
    void setCalendarID(const QString &value) { assign(m_calendarID, value); }
    bool correctionEnabled() const { return m_correctionEnabled.value; }
    void setCorrectionEnabled(bool value) { assign(m_correctionEnabled, value); }
    qint64 correctionTriggerSegments() const { return m_correctionTriggerSegments.value; }
    void setCorrectionTriggerSegments(qint64 value) { assign(m_correctionTriggerSegments, value); }
    AIBackend correctionBackend() const { return m_correctionBackend.value; }
    void setCorrectionBackend(AIBackend value) { assign(m_correctionBackend, value); }
    QString correctionModel() const { return m_correctionModel.value; }
    void setCorrectionModel(const QString &value) { assign(m_correctionModel, value); }
    QString correctionGlossary() const { return m_correctionGlossary.value; }
    void setCorrectionGlossary(const QString &value) { assign(m_correctionGlossary, value); }
    qint64 audioRetentionDays() const { return m_audioRetentionDays.value; }
    void setAudioRetentionDays(qint64 value) { assign(m_audioRetentionDays, value); }

Q_SIGNALS:
    // A setting got a different value; key is its settings-store key.
    void changed(const QString &key);

private:
    template<class T>
    struct Setting
    {
        QStringView key;
        T value{};
    };

    template<class T>
    void assign(Setting<T> &setting, const T &value, void (AppSettings::*sideEffect)() = nullptr)
    {
        const bool same = setting.value == value; // a real that is not a number never equals
        setting.value = value;
        write(setting.key, value);
        if (sideEffect)
            (this->*sideEffect)();
        if (!same)
            Q_EMIT changed(setting.key.toString());
    }

    void write(QStringView key, const QString &value);
    void write(QStringView key, double value);
    void write(QStringView key, qint64 value);
    void write(QStringView key, bool value);
    template<class E>
        requires std::is_enum_v<E>
    void write(QStringView key, E value) { write(key, rawValue(value)); }

    void readText(Setting<QString> &setting, const QString &fallback);
    void readNumber(Setting<double> &setting, double fallback);
    void readNumber(Setting<qint64> &setting, qint64 fallback);
    void readNumber(Setting<bool> &setting, bool fallback);
    void readFlag(Setting<bool> &setting);
    template<class E>
    void readChoice(Setting<E> &setting, E fallback)
    {
        const auto text = m_defaults.string(setting.key.toString());
        setting.value = text ? optionFromRawValue<E>(*text).value_or(fallback) : fallback;
    }

    SettingsStore &m_defaults;
    AppearanceApplier m_applyAppearance;
    UILanguage m_initialUILanguage = UILanguage::System;

    Setting<STTEngineKind> m_engine{u"settings.engine"};
    Setting<QString> m_whisperModelID{u"settings.whisperModel"};
    Setting<QString> m_localeID{u"settings.locale"};
    Setting<TextScale> m_textScale{u"settings.textScale"};
    Setting<AppAppearance> m_appearance{u"settings.appearance"};
    Setting<UILanguage> m_uiLanguage{u"settings.uiLanguage"};
    Setting<AIBackend> m_consultBackend{u"settings.consultBackend"};
    Setting<QString> m_consultModel{u"settings.consultModel"};
    Setting<AIBackend> m_suggestBackend{u"settings.suggestBackend"};
    Setting<QString> m_suggestModel{u"settings.suggestModel"};
    Setting<QString> m_apiBaseURL{u"settings.apiBaseURL"};
    Setting<QString> m_apiModel{u"settings.apiModel"};
    Setting<QString> m_gptModel{u"settings.gptModel"};
    Setting<QString> m_anthropicModel{u"settings.anthropicModel"};
    Setting<QString> m_geminiModel{u"settings.geminiModel"};
    Setting<QString> m_localModel{u"settings.mlxModel"};
    Setting<QString> m_claudeSystemPrompt{u"settings.claudeSystemPrompt"};
    Setting<double> m_micGain{u"settings.micGain"};
    Setting<double> m_systemGain{u"settings.systemGain"};
    Setting<qint64> m_contextCharLimit{u"settings.contextCharLimit"};
    Setting<double> m_whisperWindowSeconds{u"settings.whisperWindow"};
    Setting<bool> m_autoStartOnLaunch{u"settings.autoStart"};
    Setting<bool> m_recordingConsentAcknowledged{u"settings.recordingConsentAcknowledged"};
    Setting<bool> m_onboardingCompleted{u"settings.onboardingCompleted"};
    Setting<qint64> m_termsAcceptedVersion{u"settings.termsAcceptedVersion"};
    Setting<bool> m_activationReported{u"settings.activationReported"};
    Setting<bool> m_webSuggestEnabled{u"settings.webSuggest"};
    Setting<double> m_webSuggestIntervalSeconds{u"settings.webSuggestInterval"};
    Setting<bool> m_suggestPopupEnabled{u"settings.suggestPopup"};
    Setting<bool> m_analyticsEnabled{u"settings.analytics"};
    Setting<bool> m_showTranscriptTopics{u"settings.showTranscriptTopics"};
    Setting<bool> m_vadAutoPause{u"settings.vadAutoPause"};
    Setting<double> m_autoStopSilenceSeconds{u"settings.autoStopSilence"};
    Setting<double> m_vadThreshold{u"settings.vadThreshold"};
    Setting<double> m_vadOnsetSeconds{u"settings.vadOnset"};
    Setting<bool> m_idleAutoHistoryEnabled{u"settings.idleAutoHistory"};
    Setting<double> m_idleSegmentSeconds{u"settings.idleSegment"};
    Setting<bool> m_calendarBoundaryEnabled{u"settings.calendarBoundary"};
    Setting<QString> m_calendarID{u"settings.calendarID"};
    Setting<bool> m_correctionEnabled{u"settings.correctionEnabled"};
    Setting<qint64> m_correctionTriggerSegments{u"settings.correctionTrigger"};
    Setting<AIBackend> m_correctionBackend{u"settings.correctionBackend"};
    Setting<QString> m_correctionModel{u"settings.correctionModel"};
    Setting<QString> m_correctionGlossary{u"settings.correctionGlossary"};
    Setting<qint64> m_audioRetentionDays{u"settings.audioRetentionDays"};
};

} // namespace tovra
