#include "core/settings/appsettings.h"

#include "core/settings/applanguage.h"

#include <cmath>
#include <limits>

namespace tovra {

namespace {

const QString kLegacyDiarizationKey = QStringLiteral("settings.diarizationEnabled");

} // namespace

AppSettings::AppSettings(SettingsStore &defaults, AppearanceApplier applyAppearance, QObject *parent)
    : QObject(parent)
    , m_defaults(defaults)
    , m_applyAppearance(std::move(applyAppearance))
{
    const bool english = AppLanguage::isEnglish(defaults);

    readChoice(m_engine, STTEngineKind::System);
    // An earlier version kept speaker separation as a switch beside the engine; it becomes the
    // engine's speaker-separating kind, and the old key goes.
    if (m_defaults.boolValue(kLegacyDiarizationKey)) {
        m_engine.value = withSpeakers(m_engine.value);
        write(m_engine.key, m_engine.value);
    }
    if (m_defaults.contains(kLegacyDiarizationKey))
        m_defaults.remove(kLegacyDiarizationKey);

    readText(m_whisperModelID, QStringLiteral("openai_whisper-large-v3-v20240930_turbo_632MB"));
    readText(m_localeID, english ? QStringLiteral("en-US") : QStringLiteral("ja-JP"));
    readChoice(m_textScale, TextScale::Large);
    readChoice(m_appearance, AppAppearance::System);
    readChoice(m_uiLanguage, UILanguage::System);
    readChoice(m_consultBackend, AIBackend::OnDevice);
    readText(m_consultModel, QString());
    readChoice(m_suggestBackend, m_consultBackend.value);
    readText(m_suggestModel, QString());
    readText(m_apiBaseURL, QString());
    readText(m_apiModel, QString());
    readText(m_gptModel, QStringLiteral("gpt-4o-mini"));
    readText(m_anthropicModel, QStringLiteral("claude-sonnet-4-5"));
    readText(m_geminiModel, QStringLiteral("gemini-2.5-flash"));
    readText(m_localModel, QStringLiteral("mlx-community/Qwen3.5-4B-MLX-4bit"));
    readText(m_claudeSystemPrompt, defaultAssistantPrompt(english));
    readNumber(m_micGain, 1.0);
    readNumber(m_systemGain, 1.0);
    readNumber(m_contextCharLimit, 0);
    readNumber(m_whisperWindowSeconds, 12.0);
    readNumber(m_autoStartOnLaunch, true);
    readNumber(m_recordingConsentAcknowledged, false);
    readNumber(m_onboardingCompleted, false);
    readNumber(m_termsAcceptedVersion, 0);
    readFlag(m_activationReported);
    readNumber(m_webSuggestEnabled, true);
    readNumber(m_webSuggestIntervalSeconds, 60.0);
    readNumber(m_suggestPopupEnabled, true);
    readNumber(m_analyticsEnabled, true);
    readNumber(m_showTranscriptTopics, true);
    readNumber(m_vadAutoPause, true);
    readNumber(m_autoStopSilenceSeconds, 3.0);
    readNumber(m_vadThreshold, 0.02);
    readNumber(m_vadOnsetSeconds, 0.35);
    readNumber(m_idleAutoHistoryEnabled, true);
    readNumber(m_idleSegmentSeconds, 120.0);
    readNumber(m_calendarBoundaryEnabled, false);
    readText(m_calendarID, QString());
    readNumber(m_correctionEnabled, true);
    readNumber(m_correctionTriggerSegments, 8);
    readChoice(m_correctionBackend, AIBackend::OnDevice);
    readText(m_correctionModel, QStringLiteral("sonnet"));
    readText(m_correctionGlossary, QString());
    readNumber(m_audioRetentionDays, 0);

    m_initialUILanguage = m_uiLanguage.value;
}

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
    if (m_applyAppearance)
        m_applyAppearance(m_appearance.value);
}

void AppSettings::applyUILanguage()
{
    switch (m_uiLanguage.value) {
    case UILanguage::Ja:
        m_defaults.setStringList(AppLanguage::languagesKey, {QStringLiteral("ja")});
        break;
    case UILanguage::En:
        m_defaults.setStringList(AppLanguage::languagesKey, {QStringLiteral("en")});
        break;
    case UILanguage::System:
        m_defaults.remove(AppLanguage::languagesKey);
        break;
    }
}

void AppSettings::write(QStringView key, const QString &value)
{
    m_defaults.setString(key.toString(), value);
}

void AppSettings::write(QStringView key, double value)
{
    m_defaults.setDouble(key.toString(), value);
}

void AppSettings::write(QStringView key, qint64 value)
{
    m_defaults.setInteger(key.toString(), value);
}

void AppSettings::write(QStringView key, bool value)
{
    m_defaults.setBool(key.toString(), value);
}

void AppSettings::readText(Setting<QString> &setting, const QString &fallback)
{
    setting.value = m_defaults.string(setting.key.toString()).value_or(fallback);
}

void AppSettings::readNumber(Setting<double> &setting, double fallback)
{
    setting.value = fallback;
    const auto stored = m_defaults.object(setting.key.toString());
    if (!stored)
        return;
    if (const auto *d = std::get_if<double>(&*stored))
        setting.value = *d;
    else if (const auto *i = std::get_if<qint64>(&*stored))
        setting.value = double(*i);
}

void AppSettings::readNumber(Setting<qint64> &setting, qint64 fallback)
{
    setting.value = fallback;
    const auto stored = m_defaults.object(setting.key.toString());
    if (!stored)
        return;
    if (const auto *i = std::get_if<qint64>(&*stored)) {
        setting.value = *i;
    } else if (const auto *d = std::get_if<double>(&*stored)) {
        // Only a whole number inside the integer range converts exactly.
        if (std::isfinite(*d) && std::trunc(*d) == *d && *d >= -9223372036854775808.0 && *d < 9223372036854775808.0)
            setting.value = qint64(*d);
    }
}

void AppSettings::readNumber(Setting<bool> &setting, bool fallback)
{
    setting.value = fallback;
    const auto stored = m_defaults.object(setting.key.toString());
    if (!stored)
        return;
    if (const auto *b = std::get_if<bool>(&*stored))
        setting.value = *b;
    else if (const auto *i = std::get_if<qint64>(&*stored); i && (*i == 0 || *i == 1))
        setting.value = *i == 1;
    else if (const auto *d = std::get_if<double>(&*stored); d && (*d == 0 || *d == 1))
        setting.value = *d == 1;
}

void AppSettings::readFlag(Setting<bool> &setting)
{
    setting.value = m_defaults.boolValue(setting.key.toString());
}

} // namespace tovra
