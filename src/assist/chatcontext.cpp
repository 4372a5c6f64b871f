/*
 * Builds the text sent to a backend with a question. budget() says how many characters of context
 * fit, one of two composers fills them, and composePrompt() sets the result in its frame. The
 * on-device composer spends one running allowance on the summary, then on utterances matching the
 * question, then on the newest ones, so each section lowers what the next may use. The other
 * composer keeps the end of the transcript. No state is held between calls.
 */
#include "assist/chatcontext.h"

#include "assist/textrules.h"
#include "assist/wrapupchunk.h"

#include "core/records/historysearch.h"
#include "core/settings/backendtable.h"
#include "core/text/graphemes.h"

#include <QSet>

#include <algorithm>

namespace tovra::ChatContext {

namespace {

// The on-device model's window for the system text and the context together.
constexpr qsizetype onDeviceWindow = 1800;
// A system text of 1700 characters would leave 1800 - 1700 = 100; the floor raises that to 400, so
// a long system text still leaves room for some context.
constexpr qsizetype onDeviceFloor = 400;
constexpr qsizetype serverBudget = 24000;
constexpr qsizetype hostedBudget = 100000;
constexpr qsizetype limitFloor = 500;

// The summary takes at most two fifths of the budget, and never more than this.
constexpr qsizetype summaryCeiling = 700;
// A related utterance is clipped to this many characters.
constexpr qsizetype relatedClip = 120;
// The room below which no related section and no recent section are built.
constexpr qsizetype relatedThreshold = 200;
constexpr qsizetype recentThreshold = 100;

// The fixed wording in one language. The tables below fill it by position and all fields share one
// type, so a field moved here must be moved in both tables; the compiler would not notice a swap.
// Headings bring their own line breaks.
struct Texts
{
    const char16_t *introduction;
    const char16_t *subjectHeading;
    const char16_t *transcriptHeading;
    const char16_t *exchangeHeading;
    const char16_t *userLabel;
    const char16_t *assistantLabel;
    const char16_t *requestHeading;
    const char16_t *summaryHeading;
    const char16_t *relatedHeading;
    const char16_t *recentHeading;
    const char16_t *truncation;
    const char16_t *emptyTranscript;
};

constexpr Texts japanese{
    u"以下は音声からの自動文字起こしによる会話履歴です。誤認識を含む可能性があります。\n\n",
    u"【この会議の件名】\n",
    u"【会話履歴】\n",
    u"\n【この相談でのこれまでのやり取り】\n",
    u"ユーザー",
    u"アシスタント",
    u"\n【質問・依頼】\n",
    u"【会議全体の要約】\n",
    u"【質問に関連する発話】\n",
    u"【直近の発話】\n",
    u"…(省略)…\n",
    u"(まだ文字起こしはありません)",
};

constexpr Texts englishTexts{
    u"The following is an automatic speech-to-text transcript of a conversation. It may contain recognition "
    u"errors.\n\n",
    u"[Meeting subject]\n",
    u"[Transcript]\n",
    u"\n[Previous exchange in this consultation]\n",
    u"User",
    u"Assistant",
    u"\n[Request / question]\n",
    u"[Meeting summary]\n",
    u"[Utterances related to the question]\n",
    u"[Recent utterances]\n",
    u"…(truncated)…\n",
    u"(No transcript yet.)",
};

const Texts &texts(bool english)
{
    return english ? englishTexts : japanese;
}

QString text(const char16_t *literal)
{
    return QString::fromUtf16(literal);
}

// Blanks, line breaks, punctuation and symbols end a search window.
bool breaksWindow(char32_t c)
{
    return TextRules::isBlankOrLineBreak(c) || TextRules::isPunctuationOrSymbol(c);
}

// Kanji, katakana (with the prolonged sound mark) and ASCII letters and digits carry meaning on
// their own; a window of hiragana only does not.
bool anchorsWindow(char32_t c)
{
    if (c >= 0x4E00 && c <= 0x9FFF)
        return true;
    if (c >= 0x30A0 && c <= 0x30FF)
        return true;
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
}

// One breaking character rejects the window; otherwise one anchoring character is enough. "の会議"
// passes because of its kanji, "ですか" holds nothing but hiragana and fails.
bool isWindowKey(const QString &window)
{
    bool anchored = false;
    for (const char32_t c : window.toUcs4()) {
        if (breaksWindow(c))
            return false;
        anchored = anchored || anchorsWindow(c);
    }
    return anchored;
}

} // namespace

qsizetype budget(AIBackend effectiveBackend, qint64 contextCharLimit, const QString &systemText)
{
    switch (BackendTable::of(effectiveBackend).budget) {
    case ContextBudget::OnDeviceWindow:
        return std::max(onDeviceWindow - Graphemes::count(systemText), onDeviceFloor);
    case ContextBudget::Server:
        if (contextCharLimit == 0)
            return serverBudget;
        // A limit of 100 becomes 500 and one of 50000 becomes 24000; one from 500 to 24000 stays
        // as it is.
        return std::min(std::max<qint64>(contextCharLimit, limitFloor), qint64(serverBudget));
    case ContextBudget::Hosted:
        break;
    }
    if (contextCharLimit == 0)
        return hostedBudget;
    return std::max<qint64>(contextCharLimit, limitFloor);
}

QStringList questionKeys(const QString &question)
{
    QSet<QString> keys;
    for (const QString &token : HistorySearch::tokens(question)) {
        if (Graphemes::count(token) >= 2)
            keys.insert(token);
    }
    // Segments are lower-cased before they are searched, so the windows must be too, or a window
    // such as "API" would find nothing.
    const QString lowered = question.toLower();
    const QList<qsizetype> cuts = Graphemes::boundaries(lowered);
    // cuts has one entry more than there are characters.
    for (qsizetype i = 0; i + 3 < cuts.size(); ++i) {
        // The cuts are code unit offsets, so a character made of several units stays whole. Five
        // characters give six cuts and three windows: 0 to 3, 1 to 4 and 2 to 5.
        const QString window = lowered.mid(cuts[i], cuts[i + 3] - cuts[i]);
        if (isWindowKey(window))
            keys.insert(window);
    }
    return QStringList(keys.begin(), keys.end());
}

QString composeOnDeviceContext(const std::optional<QString> &summary, const QStringList &segments,
                               const QString &question, qsizetype budget, bool english)
{
    const Texts &t = texts(english);
    QStringList sections;
    qsizetype room = budget;

    const QString trimmedSummary = summary ? TextRules::trimBlanksAndLineBreaks(*summary) : QString();
    if (!trimmedSummary.isEmpty()) {
        // A budget of 1000 allows min(400, 700) = 400 characters, one of 1800 allows min(720, 700)
        // = 700.
        const QString clipped = WrapUpChunk::clip(trimmedSummary, std::min(budget * 2 / 5, summaryCeiling));
        sections.append(text(t.summaryHeading) + clipped);
        // Only the clipped text is charged; headings and the blank lines between sections are not
        // counted against the budget.
        room = budget - Graphemes::count(clipped);
    }

    const QStringList keys = questionKeys(question);
    if (!keys.isEmpty() && room > relatedThreshold) {
        const qsizetype relatedRoom = room / 2;
        QStringList taken;
        qsizetype used = 0;
        for (const QString &segment : segments) {
            const QString lowered = segment.toLower();
            const bool matches =
                std::any_of(keys.begin(), keys.end(), [&](const QString &key) { return lowered.contains(key); });
            if (!matches)
                continue;
            const QString clipped = WrapUpChunk::clip(segment, relatedClip);
            const qsizetype length = Graphemes::count(clipped);
            // Stops at the first match that does not fit rather than looking for a shorter one
            // later, so the section holds the oldest matches without a gap.
            if (used + length > relatedRoom)
                break;
            taken.append(clipped);
            used += length;
        }
        if (!taken.isEmpty()) {
            sections.append(text(t.relatedHeading) + taken.join(u'\n'));
            room -= used;
        }
    }

    if (room > recentThreshold) {
        QStringList taken;
        qsizetype used = 0;
        // Walks back from the newest segment and prepends, which keeps the original order. The
        // first one that does not fit ends the walk, so the section is an unbroken run up to the
        // last segment, or is left out if that one alone is too long.
        for (auto it = segments.crbegin(); it != segments.crend(); ++it) {
            const qsizetype length = Graphemes::count(*it);
            if (used + length > room)
                break;
            taken.prepend(*it);
            used += length;
        }
        if (!taken.isEmpty())
            sections.append(text(t.recentHeading) + taken.join(u'\n'));
    }

    if (sections.isEmpty())
        return text(t.emptyTranscript);
    return sections.join(QStringLiteral("\n\n"));
}

QString clippedTranscript(const QString &transcript, qsizetype budget, bool english)
{
    const Texts &t = texts(english);
    QString result = transcript;
    // A text of at most `budget` code units has at most that many characters; a longer one is cut
    // when its tail of `budget` characters is not all of it. Neither reads the whole of a long
    // transcript.
    if (transcript.size() > budget) {
        QString tail = Graphemes::trailing(transcript, budget);
        // Six code units can be three characters, as with surrogate pairs. A budget of 4 then gets
        // here, the tail is the whole text, and no truncation marker is added.
        if (tail.size() < transcript.size())
            result = text(t.truncation) + tail;
    }
    if (result.isEmpty())
        return text(t.emptyTranscript);
    return result;
}

QString composePrompt(const QString &contextBody, const QString &question, const QList<ChatMessage> &priorMessages,
                      qsizetype maxHistoryTurns, qsizetype historyClip, const QString &subject, bool english)
{
    const Texts &t = texts(english);

    QString subjectBlock;
    const QString trimmedSubject = TextRules::trimBlanksAndLineBreaks(subject);
    if (!trimmedSubject.isEmpty())
        subjectBlock = text(t.subjectHeading) + trimmedSubject + QStringLiteral("\n\n");

    QList<ChatMessage> usable;
    for (const ChatMessage &message : priorMessages) {
        // Messages without text and replies still arriving are left out before the turns are
        // counted, so that they do not use up places.
        if (!message.text.isEmpty() && !message.isStreaming)
            usable.append(message);
    }
    // A turn counts as two messages, a question and its reply: 3 turns keep 6, so of 8 usable
    // messages the first 2 are dropped. A negative count is treated as 0 and leaves none.
    const qsizetype keep = std::max<qsizetype>(0, 2 * maxHistoryTurns);
    if (usable.size() > keep)
        usable = usable.mid(usable.size() - keep);

    QString exchangeBlock;
    if (!usable.isEmpty()) {
        QStringList lines;
        for (const ChatMessage &message : usable) {
            QString body = message.text;
            if (Graphemes::count(body) > historyClip)
                body = Graphemes::leading(body, historyClip) + u'…';
            const char16_t *label = message.role == ChatMessage::Role::User ? t.userLabel : t.assistantLabel;
            lines.append(text(label) + QStringLiteral(": ") + body);
        }
        exchangeBlock = text(t.exchangeHeading) + lines.join(u'\n') + u'\n';
    }

    return text(t.introduction) + subjectBlock + text(t.transcriptHeading) + contextBody + u'\n' + exchangeBlock
        + text(t.requestHeading) + question;
}

} // namespace tovra::ChatContext
