#pragma once

#include "core/settings/options.h"
#include "core/settings/settingsstore.h"

#include <QMetaObject>
#include <QObject>
#include <QString>

#include <concepts>
#include <deque>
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

// Announces the changes of one setting (AppSettings::Declaration::subscribe).
class SettingSignal final : public QObject
{
    Q_OBJECT

Q_SIGNALS:
    void changed();
};

// Every user preference, one public member per setting (the backends' own models: backendModel()),
// each stored under its own key ("settings.…") in the settings store. Each setting is declared
// once, as one member that carries its key, its reading rule, its default (a value, or a function
// of the settings read before it and the language of the defaults) and what its settings row
// shows: its label and, for a number, its range. Read it as settings.micGain(), assign it with
// settings.setMicGain(v) (or settings.micGain.set(v)), and follow it with
// settings.micGain.subscribe(context, …).
//
// Construction reads every declaration in declaration order by its rule, and carries the speaker
// switch of earlier versions ("settings.diarizationEnabled") over into the engine's
// speaker-separating kind and removes it; it writes nothing else. From then on every
// assignment writes the value back to its key at once (also when it did not change), runs what the
// setting applies, and, only when the value changed, announces it on the setting's own signal,
// then as changed(key). Main thread.
class AppSettings final : public QObject
{
    Q_OBJECT

public:
    using TextScale = tovra::TextScale;
    using AppAppearance = tovra::AppAppearance;
    using UILanguage = tovra::UILanguage;
    using AppearanceApplier = std::function<void(AppAppearance)>;

    // The range a settings row offers a number in, by steps (a step of 0: none). A stored value
    // outside it is kept as it is; the row shows the nearest end.
    struct Range
    {
        double lower = 0;
        double upper = 0;
        double step = 0;
    };

    // What a setting declares besides its key, rule and default.
    struct Traits
    {
        // The label of its settings row: a catalogue text (QT_TRANSLATE_NOOP), looked up when
        // read; a number's label may hold its value as "%1".
        const char *label = nullptr;
        // The range of a number its row shows on a slider or a stepper.
        Range range;
        // Runs after every assignment, also one that did not change the value.
        void (AppSettings::*applied)() = nullptr;
    };

    // What the settings have in common: the key, the traits, the change signal and the reading
    // at construction. Each declaration puts itself on its owner's list when the member is built,
    // so the members' order is the reading order.
    class Declaration
    {
    public:
        Declaration(const Declaration &) = delete;
        Declaration &operator=(const Declaration &) = delete;

        QStringView key() const { return m_key; }
        // The label in the language in force; empty when the setting declares none.
        QString label() const;
        // The range of a number's row; none when it declares none.
        std::optional<Range> range() const;
        // Calls onChange after every assignment that changed the value, until the context goes.
        QMetaObject::Connection subscribe(const QObject *context, std::function<void()> onChange) const;

    protected:
        Declaration(AppSettings *owner, QStringView key, Traits traits);
        ~Declaration() = default;

        AppSettings *const m_owner;

    private:
        friend class AppSettings;
        // Takes the stored value by the setting's rule, else its default.
        virtual void read() = 0;

        QStringView m_key;
        Traits m_traits;
        SettingSignal m_signal;
    };

    // One setting: key, rule, default and traits, and the value it holds.
    template<class Rule>
    class Setting final : public Declaration
    {
    public:
        using Value = typename Rule::Value;
        using ComputedDefault = Value (*)(const AppSettings &);

        // Without traits: overloads, not a default argument, which clang would have to evaluate
        // inside AppSettings' own definition, before Traits' member initialisers are complete.
        Setting(AppSettings *owner, QStringView key, Value fallback, Traits traits)
            : Declaration(owner, key, traits)
            , m_fallback(std::move(fallback))
        {}
        Setting(AppSettings *owner, QStringView key, Value fallback)
            : Setting(owner, key, std::move(fallback), Traits{})
        {}
        // A default computed when the setting is read: from the settings declared before it or
        // from the language of the defaults.
        template<std::convertible_to<ComputedDefault> F>
        Setting(AppSettings *owner, QStringView key, F computeDefault, Traits traits)
            : Declaration(owner, key, traits)
            , m_computeDefault(computeDefault)
        {}
        template<std::convertible_to<ComputedDefault> F>
        Setting(AppSettings *owner, QStringView key, F computeDefault)
            : Setting(owner, key, computeDefault, Traits{})
        {}

        // The value, as a property's getter reads it: settings.micGain().
        Value operator()() const { return m_value; }
        const Value &value() const { return m_value; }
        // Assigns the value (see the class).
        void set(const Value &value) { m_owner->assign(*this, value); }

        using Declaration::subscribe;
        // Calls onChange with the new value after every assignment that changed it, until the
        // context goes.
        template<class F>
            requires std::invocable<F &, const Value &> QMetaObject::Connection subscribe(const QObject *context,
                                                                                          F onChange)
        const
        {
            return Declaration::subscribe(context,
                                          [this, onChange = std::move(onChange)]() mutable { onChange(m_value); });
        }

    private:
        friend class AppSettings;

        void read() override
        {
            std::optional<Value> stored = Rule::read(m_owner->m_defaults, key().toString());
            if (stored)
                m_value = std::move(*stored);
            else
                m_value = m_computeDefault ? m_computeDefault(*m_owner) : m_fallback;
        }

        // Holds the value and writes it to the key; whether it differs from the value held before
        // (a real that is not a number never equals).
        bool store(const Value &value)
        {
            const bool different = !(m_value == value);
            m_value = value;
            Rule::write(m_owner->m_defaults, key().toString(), value);
            return different;
        }

        Value m_fallback{};
        ComputedDefault m_computeDefault = nullptr;
        Value m_value{};
    };

    using TextSetting = Setting<reading::Text>;
    using FlagSetting = Setting<reading::Number<bool>>;
    using RealSetting = Setting<reading::Number<double>>;
    using IntegerSetting = Setting<reading::Number<qint64>>;
    template<class E>
    using ChoiceSetting = Setting<reading::Choice<E>>;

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
    static constexpr QStringView whisperServerURLKey = u"settings.whisperServerURL";
    static constexpr QStringView whisperServerModelKey = u"settings.whisperServerModel";
    // The SecretStore account of the Whisper server's key.
    static constexpr const char *whisperServerAccount = "whisper.server.apiKey";
    // Whether a Whisper server is set: its address has more than blanks.
    bool hasWhisperServer() const { return !whisperServerURL().trimmed().isEmpty(); }
    // The store keys of every setting, in declaration order.
    QStringList keys() const;
    // Every setting, in declaration order.
    std::vector<const Declaration *> declarations() const;
    // The setting that holds a backend's own model, the one a role without a model of its own
    // uses; none for a backend without a choice of model.
    TextSetting *backendModel(AIBackend backend);
    const TextSetting *backendModel(AIBackend backend) const;

    // The setters of the settings declared below.
    void setEngine(STTEngineKind value) { engine.set(value); }
    void setWhisperModelID(const QString &value) { whisperModelID.set(value); }
    void setLocaleID(const QString &value) { localeID.set(value); }
    void setTextScale(TextScale value) { textScale.set(value); }
    void setAppearance(AppAppearance value) { appearance.set(value); }
    void setUILanguage(UILanguage value) { uiLanguage.set(value); }
    void setConsultBackend(AIBackend value) { consultBackend.set(value); }
    void setConsultModel(const QString &value) { consultModel.set(value); }
    void setSuggestBackend(AIBackend value) { suggestBackend.set(value); }
    void setSuggestModel(const QString &value) { suggestModel.set(value); }
    void setAPIBaseURL(const QString &value) { apiBaseURL.set(value); }
    void setAPIModel(const QString &value) { apiModel.set(value); }
    void setWhisperServerURL(const QString &value) { whisperServerURL.set(value); }
    void setWhisperServerModel(const QString &value) { whisperServerModel.set(value); }
    void setLocalModel(const QString &value) { localModel.set(value); }
    void setClaudeSystemPrompt(const QString &value) { claudeSystemPrompt.set(value); }
    void setMicGain(double value) { micGain.set(value); }
    void setSystemGain(double value) { systemGain.set(value); }
    void setContextCharLimit(qint64 value) { contextCharLimit.set(value); }
    void setWhisperWindowSeconds(double value) { whisperWindowSeconds.set(value); }
    void setAutoStartOnLaunch(bool value) { autoStartOnLaunch.set(value); }
    void setRecordingConsentAcknowledged(bool value) { recordingConsentAcknowledged.set(value); }
    void setOnboardingCompleted(bool value) { onboardingCompleted.set(value); }
    void setTermsAcceptedVersion(qint64 value) { termsAcceptedVersion.set(value); }
    void setActivationReported(bool value) { activationReported.set(value); }
    void setWebSuggestEnabled(bool value) { webSuggestEnabled.set(value); }
    void setWebSuggestIntervalSeconds(double value) { webSuggestIntervalSeconds.set(value); }
    void setSuggestPopupEnabled(bool value) { suggestPopupEnabled.set(value); }
    void setAnalyticsEnabled(bool value) { analyticsEnabled.set(value); }
    void setShowTranscriptTopics(bool value) { showTranscriptTopics.set(value); }
    void setVadAutoPause(bool value) { vadAutoPause.set(value); }
    void setAutoStopSilenceSeconds(double value) { autoStopSilenceSeconds.set(value); }
    void setVadThreshold(double value) { vadThreshold.set(value); }
    void setVadOnsetSeconds(double value) { vadOnsetSeconds.set(value); }
    void setIdleAutoHistoryEnabled(bool value) { idleAutoHistoryEnabled.set(value); }
    void setIdleSegmentSeconds(double value) { idleSegmentSeconds.set(value); }
    void setCalendarBoundaryEnabled(bool value) { calendarBoundaryEnabled.set(value); }
    void setCalendarID(const QString &value) { calendarID.set(value); }
    void setCorrectionEnabled(bool value) { correctionEnabled.set(value); }
    void setCorrectionTriggerSegments(qint64 value) { correctionTriggerSegments.set(value); }
    void setCorrectionBackend(AIBackend value) { correctionBackend.set(value); }
    void setCorrectionModel(const QString &value) { correctionModel.set(value); }
    void setCorrectionGlossary(const QString &value) { correctionGlossary.set(value); }
    void setAudioRetentionDays(qint64 value) { audioRetentionDays.set(value); }

Q_SIGNALS:
    // A setting got a different value; key is its settings-store key.
    void changed(const QString &key);

private:
    template<class Rule>
    void assign(Setting<Rule> &setting, const typename Rule::Value &value)
    {
        const bool different = setting.store(value);
        // Taken into a local first: g++ 12's vptr check misreads `(this->*other.member)()` and
        // stops a sanitizer build's tests (a member access "not of type Declaration").
        if (const auto applied = setting.m_traits.applied)
            (this->*applied)();
        if (different) {
            Q_EMIT setting.m_signal.changed();
            Q_EMIT changed(setting.key().toString());
        }
    }

    SettingsStore &m_defaults;
    AppearanceApplier m_applyAppearance;
    // The language of the defaults that depend on it (locale, assistant prompt).
    bool m_englishDefaults = false;
    UILanguage m_initialUILanguage = UILanguage::System;
    std::vector<Declaration *> m_declarations; // before the settings, which join it as they are built

    static std::deque<TextSetting> makeBackendModels(AppSettings *owner);

public:
    // The settings, in reading order: the suggestion backend's default is the consultation
    // backend just read.
    ChoiceSetting<STTEngineKind> engine{
        this, u"settings.engine", STTEngineKind::System, {.label = QT_TRANSLATE_NOOP("Tovra", "ライブ書き起こし")}};
    TextSetting whisperModelID{this, u"settings.whisperModel",
                               QStringLiteral("openai_whisper-large-v3-v20240930_turbo_632MB")};
    TextSetting localeID{
        this,
        u"settings.locale",
        [](const AppSettings &s) { return s.m_englishDefaults ? QStringLiteral("en-US") : QStringLiteral("ja-JP"); },
        {.label = QT_TRANSLATE_NOOP("Tovra", "文字起こしの言語")}};
    ChoiceSetting<TextScale> textScale{
        this, u"settings.textScale", TextScale::Large, {.label = QT_TRANSLATE_NOOP("Tovra", "文字サイズ")}};
    ChoiceSetting<AppAppearance> appearance{
        this,
        u"settings.appearance",
        AppAppearance::System,
        {.label = QT_TRANSLATE_NOOP("Tovra", "外観"), .applied = &AppSettings::applyAppearance}};
    ChoiceSetting<UILanguage> uiLanguage{
        this,
        u"settings.uiLanguage",
        UILanguage::System,
        {.label = QT_TRANSLATE_NOOP("Tovra", "表示言語"), .applied = &AppSettings::applyUILanguage}};
    ChoiceSetting<AIBackend> consultBackend{
        this, u"settings.consultBackend", AIBackend::OnDevice, {.label = QT_TRANSLATE_NOOP("Tovra", "相談")}};
    TextSetting consultModel{this, u"settings.consultModel", QString()};
    ChoiceSetting<AIBackend> suggestBackend{this,
                                            u"settings.suggestBackend",
                                            [](const AppSettings &s) { return s.consultBackend.value(); },
                                            {.label = QT_TRANSLATE_NOOP("Tovra", "サジェスト")}};
    TextSetting suggestModel{this, u"settings.suggestModel", QString()};
    TextSetting apiBaseURL{this, u"settings.apiBaseURL", QString()};
    // The Whisper server: its address (empty: none, the in-process runtime runs the models) and
    // the model it is asked for; its key is kept in the keyring under whisperServerAccount.
    TextSetting whisperServerURL{this, whisperServerURLKey, QString()};
    TextSetting whisperServerModel{this, whisperServerModelKey, QStringLiteral("whisper-1")};

private:
    // The settings of the backends' own models (backendModel()), one for each backend with a
    // choice of model, in the order of BackendTable (core/settings/backendtable.h), whose rows
    // give their keys and defaults.
    std::deque<TextSetting> m_backendModels = makeBackendModels(this);

public:
    // The two the program names apart: the OpenAI-compatible server's model and the local model.
    TextSetting &apiModel = *backendModel(AIBackend::OpenAICompatible);
    TextSetting &localModel = *backendModel(AIBackend::LocalModel);
    TextSetting claudeSystemPrompt{this,
                                   u"settings.claudeSystemPrompt",
                                   [](const AppSettings &s) { return defaultAssistantPrompt(s.m_englishDefaults); },
                                   {.label = QT_TRANSLATE_NOOP("Tovra", "システムプロンプト(相談)")}};
    RealSetting micGain{
        this, u"settings.micGain", 1.0, {.label = QT_TRANSLATE_NOOP("Tovra", "マイク"), .range = {0, 3, 0.1}}};
    RealSetting systemGain{
        this, u"settings.systemGain", 1.0, {.label = QT_TRANSLATE_NOOP("Tovra", "システム音声"), .range = {0, 3, 0.1}}};
    // 0: the whole transcript; the row's range is that of a limit.
    IntegerSetting contextCharLimit{
        this,
        u"settings.contextCharLimit",
        0,
        {.label = QT_TRANSLATE_NOOP("Tovra", "履歴文字数の上限: %1"), .range = {1000, 40000, 1000}}};
    RealSetting whisperWindowSeconds{this,
                                     u"settings.whisperWindow",
                                     12.0,
                                     {.label = QT_TRANSLATE_NOOP("Tovra", "ストリーミング窓長"), .range = {6, 30, 1}}};
    FlagSetting autoStartOnLaunch{
        this, u"settings.autoStart", true, {.label = QT_TRANSLATE_NOOP("Tovra", "起動時に自動で文字起こしを開始")}};
    FlagSetting recordingConsentAcknowledged{this, u"settings.recordingConsentAcknowledged", false};
    FlagSetting onboardingCompleted{this, u"settings.onboardingCompleted", false};
    IntegerSetting termsAcceptedVersion{this, u"settings.termsAcceptedVersion", 0};
    Setting<reading::StoreBoolean> activationReported{this, u"settings.activationReported", false};
    FlagSetting webSuggestEnabled{this,
                                  u"settings.webSuggest",
                                  true,
                                  {.label = QT_TRANSLATE_NOOP("Tovra", "会話トピックを Web 検索して自動サジェスト")}};
    RealSetting webSuggestIntervalSeconds{
        this,
        u"settings.webSuggestInterval",
        60.0,
        {.label = QT_TRANSLATE_NOOP("Tovra", "サジェスト間隔"), .range = {20, 300, 10}}};
    FlagSetting suggestPopupEnabled{
        this,
        u"settings.suggestPopup",
        true,
        {.label = QT_TRANSLATE_NOOP("Tovra", "新規の関連情報をトレイから自動でポップアップ表示")}};
    FlagSetting analyticsEnabled{this,
                                 u"settings.analytics",
                                 true,
                                 {.label = QT_TRANSLATE_NOOP("Tovra", "利用状況を匿名で送信して改善に役立てる")}};
    FlagSetting showTranscriptTopics{this, u"settings.showTranscriptTopics", true};
    FlagSetting vadAutoPause{this,
                             u"settings.vadAutoPause",
                             true,
                             {.label = QT_TRANSLATE_NOOP("Tovra", "無音時に自動停止・音声検知で自動再開")}};
    RealSetting autoStopSilenceSeconds{
        this,
        u"settings.autoStopSilence",
        3.0,
        {.label = QT_TRANSLATE_NOOP("Tovra", "自動停止までの無音"), .range = {1, 15, 0.5}}};
    RealSetting vadThreshold{this,
                             u"settings.vadThreshold",
                             0.02,
                             {.label = QT_TRANSLATE_NOOP("Tovra", "しきい値"), .range = {0, 0.1, 0.002}}};
    RealSetting vadOnsetSeconds{
        this,
        u"settings.vadOnset",
        0.2,
        {.label = QT_TRANSLATE_NOOP("Tovra", "再開に必要な発話の長さ"), .range = {0.1, 1.5, 0.05}}};
    FlagSetting idleAutoHistoryEnabled{
        this,
        u"settings.idleAutoHistory",
        true,
        {.label = QT_TRANSLATE_NOOP("Tovra", "無音が続いたら自動で履歴化(AIで内容確認・件名自動生成)")}};
    RealSetting idleSegmentSeconds{this,
                                   u"settings.idleSegment",
                                   120.0,
                                   {.label = QT_TRANSLATE_NOOP("Tovra", "履歴化までの無音"), .range = {30, 600, 30}}};
    FlagSetting calendarBoundaryEnabled{
        this,
        u"settings.calendarBoundary",
        false,
        {.label = QT_TRANSLATE_NOOP("Tovra", "カレンダー予定の時間で履歴を自動分割・保存")}};
    TextSetting calendarID{
        this, u"settings.calendarID", QString(), {.label = QT_TRANSLATE_NOOP("Tovra", "カレンダー")}};
    FlagSetting correctionEnabled{this,
                                  u"settings.correctionEnabled",
                                  true,
                                  {.label = QT_TRANSLATE_NOOP("Tovra", "一定量たまったら AI で補正する")}};
    IntegerSetting correctionTriggerSegments{
        this,
        u"settings.correctionTrigger",
        8,
        {.label = QT_TRANSLATE_NOOP("Tovra", "補正の起動: 未補正 %1 文ごと"), .range = {3, 50, 1}}};
    ChoiceSetting<AIBackend> correctionBackend{
        this, u"settings.correctionBackend", AIBackend::OnDevice, {.label = QT_TRANSLATE_NOOP("Tovra", "補正")}};
    TextSetting correctionModel{this, u"settings.correctionModel", QStringLiteral("sonnet")};
    TextSetting correctionGlossary{this,
                                   u"settings.correctionGlossary",
                                   QString(),
                                   {.label = QT_TRANSLATE_NOOP("Tovra", "事前知識(用語集・固有名詞)")}};
    IntegerSetting audioRetentionDays{
        this, u"settings.audioRetentionDays", 0, {.label = QT_TRANSLATE_NOOP("Tovra", "履歴音声の保存期間")}};
};

} // namespace tovra
