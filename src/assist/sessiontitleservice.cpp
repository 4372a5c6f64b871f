/*
 * Asks a model once whether a transcript holds real conversation and turns its JSON reply into a
 * flag and an optional title. evaluate starts the runEvaluation coroutine, which answers very
 * short transcripts itself and otherwise builds a provider, sends systemText with the newest part
 * of the transcript and hands the reply to parse. A failed request and an unreadable reply both
 * end as content without a title, so only the length check or a clear answer from the model can
 * say there is none. The JSON keys requested in systemText must stay the ones parse looks up.
 */
#include "assist/sessiontitleservice.h"

#include "assist/modelreply.h"
#include "assist/textrules.h"

#include "llm/llmproviderfactory.h"

#include "core/settings/applanguage.h"
#include "core/settings/appsettings.h"
#include "core/text/graphemes.h"
#include "core/text/wellformedtext.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace tovra {

namespace {

// Takes pointers and values instead of the service, so the coroutine frame owns the transcript and
// the failure note while the request is pending.
Task<SessionTitleService::Result> runEvaluation(const AppSettings *settings, const LLMProviderFactory *factory,
                                                QString transcript, ModelReply::FailureNote failed)
{
    const QString trimmed = TextRules::trimBlanksAndLineBreaks(transcript);
    // Counted after trimming, so padding does not help a short text: 7 characters return the
    // default Result, which is no content, and 8 go on to the model.
    if (Graphemes::count(trimmed) < SessionTitleService::minimumCharacters)
        co_return SessionTitleService::Result();

    const std::unique_ptr<LLMProvider> provider =
        co_await factory->make(settings->consultBackend(), settings->consultModel(), *settings);
    QString user = Graphemes::trailing(trimmed, SessionTitleService::transcriptCharacters);
    const bool english = AppLanguage::isEnglish(settings->defaults());
    QString system = SessionTitleService::systemText(english);

    // A default Result says no content, so the fallback has to set the flag before anything can
    // fail.
    SessionTitleService::Result kept;
    kept.hasContent = true;
    QString logPrefix = QStringLiteral("件名生成エラー(既定名で履歴化): ");
    const std::optional<QString> reply = co_await ModelReply::trimmedOrLogged(
        *provider, std::move(system), std::move(user), std::move(logPrefix), std::move(failed));
    if (!reply)
        co_return kept;
    co_return SessionTitleService::parse(*reply, english).value_or(kept);
}

} // namespace

SessionTitleService::SessionTitleService(const AppSettings &settings, const LLMProviderFactory &factory,
                                         ModelReply::FailureNote failed)
    : m_settings(&settings)
    , m_factory(&factory)
    , m_failed(std::move(failed))
{}

Task<SessionTitleService::Result> SessionTitleService::evaluate(QString transcript) const
{
    return runEvaluation(m_settings, m_factory, std::move(transcript), m_failed);
}

std::optional<SessionTitleService::Result> SessionTitleService::parse(const QString &reply, bool english)
{
    QString text = TextRules::trimBlanksAndLineBreaks(reply);
    const qsizetype open = text.indexOf(u'{');
    const qsizetype close = text.lastIndexOf(u'}');
    if (open >= 0 && close >= 0) {
        // Braces in the wrong order, as in "} or {", enclose no object. With only one kind of
        // brace the text stays whole and the JSON parser rejects it.
        if (close < open)
            return std::nullopt;
        text = text.mid(open, close - open + 1);
    }

    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();

    Result result;
    const QJsonValue hasContent = object.value(u"hasContent");
    // A number counts as a flag, 0 for false and any other for true. The string "true" or a
    // missing key gives nothing, which runEvaluation turns into its fallback.
    if (hasContent.isBool())
        result.hasContent = hasContent.toBool();
    else if (hasContent.isDouble())
        result.hasContent = hasContent.toDouble() != 0;
    else
        return std::nullopt;

    const QJsonValue title = object.value(u"title");
    // A missing or non-string title does not void the reply; the flag read above still stands.
    if (title.isString()) {
        // The prompt only asks for a short title; this limit enforces it. Trimming comes before
        // the cut so that leading blanks do not use up the 20 or 60 characters.
        const qsizetype limit = english ? englishTitleCharacters : japaneseTitleCharacters;
        // The model's JSON may hold a lone surrogate ("\ud800"), which no session file can.
        const QString cut =
            Graphemes::leading(TextRules::trimBlanksAndLineBreaks(wellFormedText(title.toString())), limit);
        if (!cut.isEmpty())
            result.title = cut;
    }
    return result;
}

QString SessionTitleService::systemText(bool english)
{
    if (english)
        return QStringLiteral(
            "You evaluate meeting/call transcripts.\n"
            "Decide whether the given transcript contains substantive conversation.\n"
            "If it is only back-channels, greetings, or fillers (e.g. \"um\", \"yeah\", \"thanks\", \"good work\"),\n"
            "or only silence / unintelligible fragments / meaningless short words, judge it as no content.\n"
            "Only when there is substantive content, create a concise English title for it (max ~6 words, no "
            "symbols or quotes).\n"
            "Output JSON only: {\"hasContent\": true or false, \"title\": \"title (empty string if no content)\"}\n"
            "Output nothing other than JSON.");
    return QStringLiteral(
        "あなたは会議・通話の文字起こしを評価するアシスタントです。\n"
        "与えられた文字起こしに「実質的な会話内容」があるかを判定します。\n"
        "相づち・あいさつ・フィラー(例:「んー」「はい」「ありがとうございます」「お疲れさまです」)だけ、\n"
        "または無音・聞き取り断片・意味の取れない短い語のみの場合は「内容なし」と判定します。\n"
        "実質的な内容がある場合のみ、その内容を表す簡潔な件名を日本語で作ります(20文字以内、記号や引用符は付けない)。\n"
        "出力は JSON のみ:{\"hasContent\": true または false, \"title\": \"件名(内容なしなら空文字)\"}\n"
        "JSON 以外は一切出力しないでください。");
}

} // namespace tovra
