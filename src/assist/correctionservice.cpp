/*
 * Sends numbered transcript lines to a language model for proofreading and maps its numbered
 * answers back to segment identifiers. correct() hands its data to the runCorrection coroutine,
 * which builds the two prompt texts, awaits a provider, awaits the whole reply and passes it to
 * parse(). userText() and parse() share one contract: the item at index i goes out as "[i + 1]"
 * and is looked up again by that number, so both must be given the same list in the same order.
 */
#include "assist/correctionservice.h"

#include "assist/textrules.h"

#include "llm/llmproviderfactory.h"

#include "core/settings/appsettings.h"
#include "core/text/catalogue.h"

namespace tovra {

namespace {

// "[n]" read as Swift's and C's integer rules: an optional sign, then decimal digits, nothing
// else; nothing when it does not read or lies outside 1 … count.
std::optional<qsizetype> itemNumber(QStringView text, qsizetype count)
{
    // With count 12, "+03" gives 3, while "13" is rejected at its second digit. An empty text or a
    // lone sign holds no digit and gives nothing, and so does a blank inside the brackets.
    qsizetype i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    if (i == text.size())
        return std::nullopt;
    qsizetype value = 0;
    for (; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9')
            return std::nullopt;
        value = value * 10 + (c - u'0');
        if (value > count) // also keeps the number from overflowing
            return std::nullopt;
    }
    if (negative || value < 1)
        return std::nullopt;
    return value;
}

// The texts and lists are taken by value, so they live in the coroutine's frame across the awaits
// and the service object is not needed once the task exists. Only the settings and the factory are
// reached through pointers.
Task<CorrectionService::Corrections> runCorrection(const AppSettings *settings, const LLMProviderFactory *factory,
                                                   QString glossary, QList<CorrectionService::Item> items,
                                                   QStringList context)
{
    // Has to come before the request: with no items parse() could only return an empty map, which
    // is raised as an error further down.
    if (items.isEmpty())
        co_return CorrectionService::Corrections();
    const bool english = CorrectionService::isEnglishLocale(settings->localeID());
    const QString system = CorrectionService::systemText(english);
    const QString user = CorrectionService::userText(glossary, context, items, english);
    const std::unique_ptr<LLMProvider> provider =
        co_await factory->make(settings->correctionBackend(), settings->correctionModel(), *settings);
    const QString reply = co_await provider->complete(system, user);
    CorrectionService::Corrections corrections = CorrectionService::parse(reply, items);
    if (corrections.isEmpty())
        throw CorrectionReplyError();
    co_return corrections;
}

} // namespace

CorrectionReplyError::CorrectionReplyError()
    : MessageError(Tr::tr("補正結果を読み取れませんでした"))
{}

CorrectionService::CorrectionService(const AppSettings &settings, const LLMProviderFactory &factory, QString glossary)
    : m_settings(&settings)
    , m_factory(&factory)
    , m_glossary(std::move(glossary))
{}

Task<CorrectionService::Corrections> CorrectionService::correct(QList<Item> items, QStringList context) const
{
    return runCorrection(m_settings, m_factory, m_glossary, std::move(items), std::move(context));
}

bool CorrectionService::isEnglishLocale(const QString &localeID)
{
    // "en-US" and "EN" both match; every other locale gets the Japanese texts.
    return localeID.toLower().startsWith(u"en");
}

QString CorrectionService::systemText(bool english)
{
    if (english)
        return QStringLiteral(
            "You are a proofreader for speech-recognition transcripts. Fix only recognition errors by replacing them "
            "with the correct word/phrase that sounds similar, using the context and glossary. Do not change meaning "
            "or the speaker's intent; do not summarize, paraphrase, or add/remove information. Leave anything "
            "uncertain unchanged. Prefer the glossary for proper nouns and technical terms. Return only the "
            "specified line format, with no explanation or preamble.");
    return QStringLiteral(
        "あなたは日本語音声認識の校正者です。文字起こしの誤認識のみを、読み(発音)が近い正しい語・文に、文脈と用語集を"
        "もとに補正します。意味や話者の意図は変えず、要約・言い換え・情報の追加削除はしません。判断できない箇所は原文の"
        "ままにします。固有名詞・専門用語は用語集を優先します。出力は指定の行フォーマットのみを返し、説明や前置きは一切"
        "付けません。");
}

QString CorrectionService::userText(const QString &glossary, const QStringList &context, const QList<Item> &items,
                                    bool english)
{
    QStringList lines;
    // Trimming only decides whether the block is sent; the glossary itself goes out untouched. The
    // empty string after a block becomes a blank line when the lines are joined.
    if (!TextRules::trimBlanksAndLineBreaks(glossary).isEmpty()) {
        lines << (english ? QStringLiteral("[Glossary / prior knowledge]") : QStringLiteral("【用語集・事前知識】"))
              << glossary << QString();
    }
    if (!context.isEmpty()) {
        lines << (english ? QStringLiteral("[Preceding context (do not correct; reference only)]")
                          : QStringLiteral("【直前の文脈(補正不要・参考)】"))
              << context.join(u'\n') << QString();
    }
    lines << (english ? QStringLiteral("[Items] For each line, return only the corrected text with the same number.")
                      : QStringLiteral("【補正対象】各行を同じ番号で、補正後テキストだけを返してください。"));
    // Numbers start at 1, and parse() subtracts that 1 again when it picks the item.
    for (qsizetype i = 0; i < items.size(); ++i)
        lines << u'[' + QString::number(i + 1) + QStringLiteral("] ") + items.at(i).text;
    lines << QString()
          << (english ? QStringLiteral("Output format (nothing else): each line \"[n] corrected text\"")
                      : QStringLiteral("出力形式(これ以外は書かない): 各行 \"[n] 補正後テキスト\""));
    return lines.join(u'\n');
}

CorrectionService::Corrections CorrectionService::parse(const QString &reply, const QList<Item> &items)
{
    Corrections corrections;
    for (const QString &line : TextRules::replyLines(reply)) {
        const QString candidate = TextRules::trimBlanks(line);
        if (!candidate.startsWith(u'['))
            continue;
        // The first bracket closes the number, so the text may hold brackets itself: "[2] see [a]"
        // gives number 2 and text "see [a]". The line starts with "[", so close is at least 1 and
        // the slice length never negative.
        const qsizetype close = candidate.indexOf(u']');
        if (close < 0)
            continue;
        const std::optional<qsizetype> number = itemNumber(QStringView(candidate).sliced(1, close - 1), items.size());
        if (!number)
            continue;
        // An answer without text is skipped, so it can neither blank out a transcript line nor
        // replace an earlier answer for the same item.
        const QString text = TextRules::trimBlanks(candidate.mid(close + 1));
        if (text.isEmpty())
            continue;
        corrections.insert(items.at(*number - 1).id, text);
    }
    return corrections;
}

} // namespace tovra
