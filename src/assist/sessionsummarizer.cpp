/*
 * Produces the summary of one session record and has it stored in the session's file. A record
 * that already has summary text is answered from it at once; otherwise the segments' texts are
 * joined into a transcript, the subject and output language are worked out, and the configured
 * backend decides whether the on-device model or an LLM provider writes the summary. Both ways cut
 * the transcript to a length of their own, keeping its end, and give nothing when there is no
 * summary. A new summary passes through the store callback before it is returned.
 */
#include "assist/sessionsummarizer.h"

#include "assist/modelreply.h"
#include "assist/ondevicewrapupgenerator.h"
#include "assist/textrules.h"
#include "assist/wrapupchunk.h"

#include "llm/llmproviderfactory.h"

#include "core/settings/appsettings.h"
#include "core/text/debuglog.h"
#include "core/text/graphemes.h"

#include <QStringList>

namespace tovra {

namespace {

// What the summary is about, worked out from the record.
struct Subject
{
    // May be empty, when the page title, event title or session title used is itself empty.
    QString text;
    bool viewing = false;
};

// A session whose audio came mostly from a media player is a viewing record named by the page it
// played (else its title); any other is a meeting named by its calendar event (else its title).
// Only an absent name falls back: an empty one is used as it is.
Subject subjectOf(const TranscriptSession &session)
{
    // Stays empty for a record without audio sources, which therefore counts as a meeting.
    const std::optional<AudioSourceObservation> dominant =
        session.audioSources ? dominantAudioSource(*session.audioSources) : std::nullopt;
    Subject subject;
    subject.viewing = dominant && dominant->kind == AudioSourceKind::Media;
    // `viewing` is true only when `dominant` holds a value, so the dereference in this branch
    // depends on the test above.
    if (subject.viewing)
        subject.text = dominant->pageTitle.value_or(session.title);
    else
        subject.text = session.eventTitle.value_or(session.title);
    return subject;
}

// Gives nothing when the model is unavailable or has nothing to say. The strings are taken by
// value because the coroutine's frame must own them across the await.
Task<std::optional<QString>> onDeviceSummary(const AppSettings *settings, OnDeviceLanguageModel *model,
                                             QString transcript, Subject subject, bool english)
{
    // The generator leaves this check to its callers, so it has to come before the generator is
    // used.
    if (!model->availability(OnDeviceModelUse::PermissiveContentTransformations).available) {
        DebugLog::log(QStringLiteral("要約: オンデバイスモデルが利用できません"));
        co_return std::nullopt;
    }
    // The generator chunks the transcript itself; the cut only bounds the work.
    QString cut = Graphemes::trailing(transcript, SessionSummarizer::onDeviceTranscriptCharacters);
    WrapUpChunk::Glossary glossary = WrapUpChunk::parseGlossary(settings->correctionGlossary());
    const OnDeviceWrapUpGenerator generator(*model);
    std::optional<QString> summary = co_await generator.sessionSummary(std::move(subject.text), std::move(cut),
                                                                       subject.viewing, english, std::move(glossary));
    // An empty text becomes nothing here because runSummary tests only for a value and would
    // otherwise store the empty text.
    if (!summary || summary->isEmpty())
        co_return std::nullopt;
    co_return summary;
}

Task<std::optional<QString>> providerSummary(const AppSettings *settings, const LLMProviderFactory *factory,
                                             AIBackend backend, QString transcript, Subject subject, bool english,
                                             ModelReply::FailureNote failed)
{
    // Keeps the end of the transcript, so a long session loses its beginning.
    const QString cut = Graphemes::trailing(transcript, SessionSummarizer::providerTranscriptCharacters);
    // The subject heads the message: "Weekly" gives "【Weekly】" for a meeting and "【視聴: Weekly】"
    // for a viewing record, with the transcript on the next line.
    QString user = (subject.viewing ? QStringLiteral("【視聴: ") : QStringLiteral("【")) + subject.text
        + QStringLiteral("】\n") + cut;
    QString system = SessionSummarizer::systemText(english, subject.viewing);
    system += ModelReply::glossaryBlock(settings->correctionGlossary(), english);

    // The frame owns the provider, which keeps it alive until the reply awaited below has arrived.
    const std::unique_ptr<LLMProvider> provider = co_await factory->make(backend, settings->consultModel(), *settings);
    QString logPrefix = QStringLiteral("要約エラー: ");
    co_return co_await ModelReply::trimmedOrLogged(*provider, std::move(system), std::move(user), std::move(logPrefix),
                                                   std::move(failed));
}

// A free function given copies of the summarizer's members: the running task never touches the
// summarizer, which may go before the task ends. What the three pointers refer to must still
// outlive the task.
Task<std::optional<QString>> runSummary(const AppSettings *settings, const LLMProviderFactory *factory,
                                        OnDeviceLanguageModel *onDevice, SavedSessionUpdate store,
                                        TranscriptSession session, ModelReply::FailureNote failed)
{
    // An empty summary counts as none and is written anew.
    if (session.summary && !session.summary->isEmpty())
        co_return session.summary;

    QStringList texts;
    texts.reserve(session.segments.size());
    for (const TranscriptSegment &segment : std::as_const(session.segments))
        texts.append(segment.text);
    // Empty for a session without segments or with only blank ones; it then ends before a model is
    // asked or a file written.
    QString transcript = TextRules::trimBlanksAndLineBreaks(texts.join(u'\n'));
    if (transcript.isEmpty())
        co_return std::nullopt;

    Subject subject = subjectOf(session);
    // "en", "en-US" and "EN_gb" all give English; any other locale, an empty one included, gives
    // Japanese.
    const bool english = settings->localeID().toLower().startsWith(u"en");
    const AIBackend backend = settings->consultBackend();
    std::optional<QString> summary;
    // Either branch moves the transcript and subject away, so neither may be used after it. Only
    // the provider branch is given the failure note.
    if (backend == AIBackend::OnDevice)
        summary = co_await onDeviceSummary(settings, onDevice, std::move(transcript), std::move(subject), english);
    else
        summary = co_await providerSummary(settings, factory, backend, std::move(transcript), std::move(subject),
                                           english, std::move(failed));
    if (!summary)
        co_return std::nullopt;

    // The record handed in may be older than its file by now (renamed, bound to an event, chatted
    // about while the model wrote): only the summary is set on the record as the file holds it. A
    // failed write has logged itself; the summary is still the answer.
    const QString stored = *summary;
    // The change owns its copy of the text, so it does not depend on this frame's variables. It
    // replaces whatever summary the file's record holds by then.
    SessionPersistence::Change change = [stored](TranscriptSession &record) { record.summary = stored; };
    // Awaited, so the caller gets the summary only after the write has been tried.
    const std::optional<TranscriptSession> written = co_await store(session.id, std::move(change));
    Q_UNUSED(written);
    co_return summary;
}

} // namespace

// Keeps the addresses of the settings, factory and model, which must outlive the summarizer and
// its running tasks.
SessionSummarizer::SessionSummarizer(const AppSettings &settings, const LLMProviderFactory &factory,
                                     OnDeviceLanguageModel &onDevice, SavedSessionUpdate store,
                                     ModelReply::FailureNote failed)
    : m_settings(&settings)
    , m_factory(&factory)
    , m_onDevice(&onDevice)
    , m_store(std::move(store))
    , m_failed(std::move(failed))
{
    // An empty callback would otherwise show only once a model has written a summary, when calling
    // it throws.
    Q_ASSERT(m_store);
}

Task<std::optional<QString>> SessionSummarizer::summary(TranscriptSession session) const
{
    return runSummary(m_settings, m_factory, m_onDevice, m_store, std::move(session), m_failed);
}

// The order of the tests matters: past the first, `english` alone means an English meeting, and
// `viewing` alone a Japanese viewing record.
QString SessionSummarizer::systemText(bool english, bool viewing)
{
    if (english && viewing)
        return QStringLiteral(
            "You summarize watched/listened content (videos, streams, audio). This is not a meeting but a viewing "
            "record. From the transcript (which may contain recognition errors), concisely summarize it in English "
            "for later review. Output 3–6 bullet points focused on the content's theme, main points, and any proper "
            "nouns. Do not treat it as decisions or action items. No preamble or explanation.");
    // The fixed reply asked for with thin content is ordinary text to runSummary, which stores it
    // as the session's summary.
    if (english)
        return QStringLiteral(
            "You summarize meeting notes. Concisely summarize the transcript (which may contain recognition errors) "
            "in English so it can be quickly reviewed later for context. Output 3–6 bullet points focused on the "
            "agenda, decisions, key discussion points, action items (TODOs), and any proper nouns mentioned. No "
            "preamble or explanation.\n"
            "\n"
            "- You may naturally fix obvious speech-recognition errors (company/product names, terms) from context. "
            "If unsure about a proper noun, soften or omit it rather than asserting it.\n"
            "- If the transcript is too thin or garbled to summarize, do NOT fabricate items to fill the format — "
            "just write \"insufficient content (brief chatter / unintelligible)\".");
    if (viewing)
        return QStringLiteral("あなたは視聴・聴取したコンテンツ(動画・配信・音声など)"
                              "の要約者です。これは会議ではなく視聴記録です。文字起こ"
                              "し(誤認識を含む可能性あり)"
                              "から、後で振り返れるよう日本語で簡潔にまとめます。出力は箇条書き3〜6 行で、コンテ"
                              "ンツのテーマ・主な内容・要点・登場した固有名詞を中心に。決定事項や宿題(TODO)"
                              "としては扱わないでください。前置"
                              "きや説明は不要。");
    return QStringLiteral(
        "あなたは会議メモの要約者です。文字起こし(誤認識を含む可能性あり)を、後から読み返して文脈を素早く把握できるよう"
        "日本語で簡潔にまとめます。出力は箇条書き 3〜6 行で、議題・決定事項・主要な論点・宿題(TODO)・登場した固有名詞を"
        "中心に。前置きや説明は不要。\n"
        "\n"
        "- "
        "明らかな音声認識の誤り(社名・製品名・用語)は文脈から自然に補正してよい。確信が持てない固有名詞は断定せず、ぼか"
        "すか省く。\n"
        "- "
        "内容が乏しい・意味が取れない場合は、項目を埋めるための創作をせず「内容不十分(短い雑談・聞き取り不能など)"
        "」とだけ"
        "書く。");
}

} // namespace tovra
