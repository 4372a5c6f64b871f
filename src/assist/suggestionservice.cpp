/*
 * Turns new transcript text into at most one card of web links through two model requests with a
 * web search between them. suggest passes its arguments to the runSuggestion coroutine, which gets
 * a query from the first reply, compares it with the recent topics, searches, and has the second
 * request pick from the results. Each step runs only when the one before gave something usable;
 * otherwise the run ends without a card. The static functions build the prompts and read the
 * replies without any state, and each prompt has to agree with its reader on the format: one line
 * for queryFromReply, a JSON array for parseItems.
 */
#include "assist/suggestionservice.h"

#include "assist/bigrams.h"
#include "assist/duckduckgosearch.h"
#include "assist/textrules.h"
#include "assist/webaddress.h"

#include "llm/llmerror.h"
#include "llm/llmproviderfactory.h"

#include "core/async/cancellation.h"
#include "core/settings/applanguage.h"
#include "core/settings/appsettings.h"
#include "core/text/debuglog.h"
#include "core/text/graphemes.h"
#include "core/text/wellformedtext.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace tovra {

namespace {

// Lower-cased, only letters, marks and numbers kept (kana and kanji stay; spaces, symbols and
// punctuation go), in composed form so that equivalent spellings compare equal.
QString normalizeTopic(const QString &topic)
{
    // Works on whole code points, so a letter stored as a surrogate pair is tested as one
    // character rather than as two halves. For example "Qt 6.5" becomes "qt65". Marks have to be
    // kept for the final composition: "e" followed by a combining acute ends up equal to the
    // single letter "é".
    const QString lower = topic.toLower();
    QString kept;
    kept.reserve(lower.size());
    for (const char32_t c : lower.toUcs4()) {
        if (QChar::isLetterOrNumber(c) || QChar::isMark(c))
            kept.append(QString::fromUcs4(&c, 1));
    }
    return kept.normalized(QString::NormalizationForm_C);
}

// A model step's reply, or nothing after logging its error under `label`. Cancellation of the
// calling task is passed on.
Task<std::optional<QString>> ask(const LLMProvider *provider, QString system, QString user, QString label,
                                 const ModelReply::FailureNote *failed)
{
    // The provider and the failure note are borrowed from the frame of runSuggestion, which awaits
    // this task and so keeps both alive until the request ends.
    std::exception_ptr error;
    try {
        co_return co_await provider->complete(std::move(system), std::move(user));
    } catch (...) {
        error = std::current_exception();
    }
    // Cancellation has to leave before the log and the note, or stopping a run would be reported
    // as a failed request.
    if (isCancellation(error))
        std::rethrow_exception(error);
    DebugLog::log(label + describeError(error));
    // The note is optional and empty by default, so it is tested before it is called.
    if (*failed)
        (*failed)(error);
    co_return std::nullopt;
}

// Numbers the results from 1 and separates them with a blank line, each as "[1] title", then "URL:
// link", then the snippet. The link is included because the model has to give it back in the "url"
// field that parseItems reads.
QString curationUser(const QList<DuckDuckGoSearch::Result> &results)
{
    QStringList blocks;
    for (qsizetype i = 0; i < results.size(); ++i) {
        const DuckDuckGoSearch::Result &result = results.at(i);
        blocks << u'[' + QString::number(i + 1) + QStringLiteral("] ") + result.title + QStringLiteral("\nURL: ")
                + result.url + u'\n' + result.snippet;
    }
    return blocks.join(QStringLiteral("\n\n"));
}

Task<std::optional<WebSuggestion>> runSuggestion(const AppSettings *settings, const LLMProviderFactory *factory,
                                                 const DuckDuckGoSearch *search, QString text, QString priorContext,
                                                 QString subject, QStringList recentTopics,
                                                 ModelReply::FailureNote failed)
{
    // The cut to the newest 2000 characters comes before the trim, so the part can end up shorter
    // than that. The minimum is checked on what remains: 19 characters end the run before a
    // provider is built, 20 continue.
    const QString newPart =
        TextRules::trimBlanksAndLineBreaks(Graphemes::trailing(text, SuggestionService::newPartCharacters));
    if (Graphemes::count(newPart) < SuggestionService::minimumNewCharacters)
        co_return std::nullopt;

    // One provider serves both model steps of the run, so the query and the curation use the same
    // backend and model.
    const std::unique_ptr<LLMProvider> provider =
        co_await factory->make(settings->suggestBackend(), settings->suggestModel(), *settings);
    const bool english = AppLanguage::isEnglish(settings->defaults());
    // May be empty, in which case queryUser sends the new part without headings.
    const QString priorPart =
        TextRules::trimBlanksAndLineBreaks(Graphemes::trailing(priorContext, SuggestionService::priorPartCharacters));

    QString querySystem = SuggestionService::querySystem(recentTopics, subject, english);
    QString queryUser = SuggestionService::queryUser(newPart, priorPart, english);
    QString queryLabel = QStringLiteral("サジェスト: クエリ抽出エラー ");
    const std::optional<QString> queryReply =
        co_await ask(provider.get(), std::move(querySystem), std::move(queryUser), std::move(queryLabel), &failed);
    if (!queryReply)
        co_return std::nullopt;
    const QString query = SuggestionService::queryFromReply(*queryReply);
    DebugLog::log(QStringLiteral("サジェスト: query=") + query);
    // An empty line is how the prompt lets the model say that nothing is worth searching; it
    // arrives here as an empty query and ends the run, as does a query of one character.
    if (Graphemes::count(query) < SuggestionService::minimumQueryCharacters)
        co_return std::nullopt;
    // The prompt already asks the model not to repeat topics, but its answer is checked here as
    // well, against the whole list and not just the newest ones shown in the prompt. Doing this
    // before the search saves a repeated topic both the search and the second request.
    for (const QString &topic : recentTopics) {
        if (SuggestionService::topicsSimilar(query, topic)) {
            DebugLog::log(QStringLiteral("サジェスト: 既出話題に類似のためスキップ query=") + query);
            co_return std::nullopt;
        }
    }

    QString region = english ? QStringLiteral("us-en") : QStringLiteral("jp-jp");
    const QList<DuckDuckGoSearch::Result> results =
        co_await search->search(query, SuggestionService::searchResults, std::move(region));
    DebugLog::log(QStringLiteral("サジェスト: DDG結果=") + QString::number(results.size()) + QStringLiteral("件"));
    if (results.isEmpty())
        co_return std::nullopt;

    QString curationSystem = SuggestionService::curationSystem(query, subject, english);
    QString curationLabel = QStringLiteral("サジェスト: 精選エラー ");
    const std::optional<QString> curationReply = co_await ask(provider.get(), std::move(curationSystem),
                                                              curationUser(results), std::move(curationLabel), &failed);
    if (!curationReply)
        co_return std::nullopt;
    const QList<WebSuggestion::Item> items = SuggestionService::parseItems(*curationReply);
    DebugLog::log(QStringLiteral("サジェスト: 精選=") + QString::number(items.size()) + QStringLiteral("件"));
    // Empty for a deliberate "[]", for a reply that could not be read and for one whose items were
    // all rejected; none of these makes a card.
    if (items.isEmpty())
        co_return std::nullopt;

    // The time comes from the calling task's clock and is read after both requests, so it marks
    // when the card was finished, not when the run began.
    Clock *const clock = co_await currentClock();
    WebSuggestion card;
    card.id = QUuid::createUuid();
    // The query itself becomes the card's topic, so a caller that passes card topics back as
    // recentTopics has new queries compared with earlier ones.
    card.topic = query;
    card.items = items;
    card.createdAt = clock->now();
    co_return card;
}

} // namespace

SuggestionService::SuggestionService(const AppSettings &settings, const LLMProviderFactory &factory,
                                     const DuckDuckGoSearch &search, ModelReply::FailureNote failed)
    : m_settings(&settings)
    , m_factory(&factory)
    , m_search(&search)
    , m_failed(std::move(failed))
{}

// The texts are moved into the coroutine and the failure note is copied, so the run does not read
// this object again; it still uses the settings, factory and search through their pointers.
Task<std::optional<WebSuggestion>> SuggestionService::suggest(QString text, QString priorContext, QString subject,
                                                              QStringList recentTopics) const
{
    return runSuggestion(m_settings, m_factory, m_search, std::move(text), std::move(priorContext), std::move(subject),
                         std::move(recentTopics), m_failed);
}

// The heading of the new part matches the wording querySystem uses to tell the model where to look
// for a topic, so the two texts need to change together, in both languages.
QString SuggestionService::queryUser(const QString &newPart, const QString &priorPart, bool english)
{
    if (priorPart.isEmpty())
        return newPart;
    if (english)
        return QStringLiteral("[Meeting so far]\n") + priorPart + QStringLiteral("\n\n[New part]\n") + newPart;
    return QStringLiteral("【これまでの流れ】\n") + priorPart + QStringLiteral("\n\n【新しい部分】\n") + newPart;
}

// Quotes are removed before the text is split, so a reply of just two double quotes leaves no
// query instead of a quoted nothing. Later lines, such as an explanation the model added anyway,
// are dropped.
QString SuggestionService::queryFromReply(const QString &reply)
{
    QString text = TextRules::trimBlanksAndLineBreaks(reply);
    text.remove(u'"');
    const QStringList lines = TextRules::replyLines(text);
    return lines.isEmpty() ? QString() : lines.first();
}

QString SuggestionService::querySystem(const QStringList &recentTopics, const QString &subject, bool english)
{
    // The topics come oldest first, so the newest eight are at the end: with 11 topics the list
    // starts at index 3. With 5 the difference is negative, and the maximum with 0 keeps them all.
    const QString shown = recentTopics.mid(std::max<qsizetype>(0, recentTopics.size() - promptTopics)).join(u" / ");
    QString system;
    if (english) {
        system = QStringLiteral("You read a meeting transcript and identify a topic worth looking up now.");
        if (!subject.isEmpty())
            system += QStringLiteral("\nThis meeting's subject: ") + subject + u'.';
        system += QStringLiteral(
            "\nFocus ONLY on topics that are central to this meeting's subject and the ongoing discussion.\nFrom the "
            "NEW part, if there is a new topic (proper noun, technical term, product name, event)\nthat is relevant to "
            "this meeting and where a web search would add useful context,\noutput only a concise search query (one "
            "line, up to ~8 words).\nIGNORE personal anecdotes, small talk, and proper nouns mentioned only in passing "
            "or as a tangent,\neven if a search would be possible — they are not what this meeting is about.\nWrite "
            "the query in the same language as the conversation. Keep proper nouns as-is.\nIf nothing relevant is "
            "worth searching, output an empty line only. No explanation or quotes.");
        // Left out when there are no topics, so the model is not shown an empty list. The empty
        // line requested here is the same "nothing" signal as in the general instructions above.
        if (!recentTopics.isEmpty())
            system += QStringLiteral("\nAlready covered recently (do NOT repeat these or output minor "
                                     "variations/sub-topics of them): ")
                + shown
                + QStringLiteral(".\nIf the new part only continues these same topics with nothing newly worth "
                                 "searching, output an empty line.");
        return system;
    }
    system = QStringLiteral("あなたは会議の文字起こしを読み、いま調べる価値のある主題を見極めるアシスタントです。");
    if (!subject.isEmpty())
        system += QStringLiteral("\nこの会議の主題: ") + subject + u'。';
    system += QStringLiteral(
        "\n会議の主題および進行中の議論の中心にある話題だけに注目します。\n「新しい部分」の中に、この会議に関係する新し"
        "い"
        "主題(固有名詞・専門用語・製品名・出来事)があり、\nWeb 検索で有用な補足が得られる場合のみ、簡潔な検索クエリ(1 "
        "行、最大 8 語程度)だけを出力してください。\n個人的な雑談・あいさつ・通りすがりに一度出ただけの固有名詞は、検索"
        "可能であっても無視します\n(それは会議の本題ではありません)。\n重要: 検索クエリは「会話と同じ言語」で書きます。"
        "会話が日本語なら必ず日本語のクエリにします\n(英語へ翻訳しないこと)。固有名詞など本来英語表記のものはそのままで"
        "構いません。\n関係する・調べる価値のある主題が無ければ、空行のみを出力します。説明や引用符は付けません。");
    if (!recentTopics.isEmpty())
        system += QStringLiteral("\n最近すでに調べた話題(これらの再掲・軽微な言い換え・下位話題は出力しない): ") + shown
            + QStringLiteral("。\n新しい部分がこれらの話題の継続にすぎず、新たに調べる価値が無ければ、空行のみを出力"
                             "します。");
    return system;
}

// The keys "title", "url" and "note" are the ones parseItems looks up, and the bare array is the
// only shape it accepts. The maximum of three is stated only in this text; the parser does not
// count items.
QString SuggestionService::curationSystem(const QString &query, const QString &subject, bool english)
{
    if (english) {
        QString system = QStringLiteral("You curate search results. From the given results, pick up to 3 items useful "
                                        "and relevant\nto the topic “")
            + query + QStringLiteral("”");
        if (!subject.isEmpty())
            system += QStringLiteral(" in the context of this meeting (") + subject + u')';
        system += QStringLiteral(
            ", and output only a JSON array. Each element is\n{\"title\": display name, \"url\": link, \"note\": one "
            "short line on why it's relevant/key point (English)}.\nPrefer English pages. Exclude weakly related "
            "results.\nIf none are clearly useful for this meeting, output an empty array []. Output nothing other "
            "than JSON.");
        return system;
    }
    QString system =
        QStringLiteral("あなたは検索結果の精選者です。会話の主題「") + query + QStringLiteral("」に関連して");
    if (!subject.isEmpty())
        system += QStringLiteral("(この会議「") + subject + QStringLiteral("」の文脈で)");
    system += QStringLiteral(
        "有用な項目を、\n与えられた検索結果から最大 3 件選び、JSON 配列だけを出力します。各要素は\n{\"title\": 表示名, "
        "\"url\": リンク, \"note\": なぜ関連か/要点を一言(日本語)} の形。\n会話が日本語の場合は、日本語のページ(日本語"
        "サイト)"
        "を優先して選びます。\n関連が薄い結果や、内容が会話言語と大きく異なる結果は含めません。\nこの会議に明確に"
        "役立つものが無ければ、空の配列 [] を出力します。JSON 以外は一切出力しないでください。");
    return system;
}

bool SuggestionService::topicsSimilar(const QString &a, const QString &b)
{
    const QString x = normalizeTopic(a);
    const QString y = normalizeTopic(b);
    // This check has to come before the containment test: every string contains the empty string,
    // so a topic made only of symbols would otherwise match any other.
    if (x.isEmpty() || y.isEmpty())
        return false;
    // Containment in either direction is enough: "Qt 6" and "Qt 6 release" become "qt6" and
    // "qt6release" and count as one topic. Bigrams are compared only when neither contains the
    // other.
    if (x == y || x.contains(y) || y.contains(x))
        return true;
    return bigramSimilarity(characterBigrams(x), characterBigrams(y)) >= similarTopicRatio;
}

QList<WebSuggestion::Item> SuggestionService::parseItems(const QString &reply)
{
    QString text = TextRules::trimBlanksAndLineBreaks(reply);
    const qsizetype open = text.indexOf(u'[');
    const qsizetype close = text.lastIndexOf(u']');
    // Drops a code fence or sentence around the array. Without a proper pair of brackets the text
    // goes to the parser unchanged and fails there or at the array check.
    if (open >= 0 && close > open)
        text = text.mid(open, close - open + 1);

    QList<WebSuggestion::Item> items;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isArray())
        return items;
    const QJsonArray array = document.array();
    // A first pass over the whole array, so that one element of another type voids the reply
    // before any item is built: an object followed by the number 5 gives no items at all.
    for (const QJsonValue &element : array) {
        if (!element.isObject())
            return {};
    }
    for (const QJsonValue &element : array) {
        const QJsonObject object = element.toObject();
        const QJsonValue title = object.value(u"title");
        const QJsonValue url = object.value(u"url");
        // A bad object is skipped on its own, unlike a wrong element type above: of two objects,
        // one without a "url", the other is still kept. The address is checked here because the
        // model may return a link that was not among the results.
        if (!title.isString() || title.toString().isEmpty() || !url.isString()
            || !WebAddress::isAcceptable(url.toString()))
            continue;
        // The model's JSON may hold a lone surrogate ("\ud800"), which no session file can.
        const QJsonValue note = object.value(u"note");
        // A missing or non-string note becomes an empty one and does not cost the item its place.
        items.append({QUuid::createUuid(), wellFormedText(title.toString()), wellFormedText(url.toString()),
                      note.isString() ? wellFormedText(note.toString()) : QString()});
    }
    return items;
}

} // namespace tovra
