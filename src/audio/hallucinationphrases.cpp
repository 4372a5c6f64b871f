/*
 * Decides whether a transcribed text is one of the listed closing phrases. The text is normalized
 * once, the language code picks one list or both, and each phrase goes through the same
 * normalization before the two are compared. The lists can therefore be written as readable text,
 * with their spaces and punctuation.
 */
#include "audio/hallucinationphrases.h"

#include "core/text/graphemes.h"

namespace tovra::HallucinationPhrases {

namespace {

// Expects a text already normalized; the phrases are taken as listed and normalized here.
bool matches(const QString &normalized, const QStringList &phrases)
{
    const qsizetype length = Graphemes::count(normalized);
    for (const QString &phrase : phrases) {
        const QString p = normalizeForMatch(phrase);
        if (normalized == p)
            return true;
        // Both lengths are counted after normalization. "バイバイ" has 4 characters, so a text of up
        // to 8 that contains it matches, while one of 9 is kept as real speech.
        if (length <= Graphemes::count(p) + 4 && normalized.contains(p))
            return true;
    }
    return false;
}

} // namespace

const QStringList &ja()
{
    static const QStringList phrases{
        QStringLiteral("ご視聴ありがとうございました"),
        QStringLiteral("ご視聴ありがとうございます"),
        QStringLiteral("ご清聴ありがとうございました"),
        QStringLiteral("ご清聴ありがとうございます"),
        QStringLiteral("最後までご視聴いただきありがとうございました"),
        QStringLiteral("ご成長ありがとうございました"),
        QStringLiteral("チャンネル登録をお願いします"),
        QStringLiteral("チャンネル登録お願いします"),
        QStringLiteral("チャンネル登録よろしくお願いします"),
        QStringLiteral("高評価とチャンネル登録をお願いします"),
        QStringLiteral("字幕視聴ありがとうございました"),
        QStringLiteral("おやすみなさい"),
        QStringLiteral("バイバイ"),
    };
    return phrases;
}

const QStringList &en()
{
    static const QStringList phrases{
        QStringLiteral("thanks for watching"),
        QStringLiteral("thank you for watching"),
        QStringLiteral("thanks for watching!"),
        QStringLiteral("thank you so much for watching"),
        QStringLiteral("please subscribe"),
        QStringLiteral("please subscribe to my channel"),
        QStringLiteral("don't forget to subscribe"),
        QStringLiteral("like and subscribe"),
        QStringLiteral("see you next time"),
        QStringLiteral("see you in the next video"),
        QStringLiteral("subtitles by the amara.org community"),
        QStringLiteral("transcribed by"),
    };
    return phrases;
}

QString normalizeForMatch(const QString &text)
{
    QString normalized = text.toLower().trimmed();
    static const QStringList removed{
        QStringLiteral("。"), QStringLiteral("、"),     QStringLiteral(" "), QStringLiteral("\u3000"),
        QStringLiteral("."),  QStringLiteral(","),      QStringLiteral("!"), QStringLiteral("?"),
        QStringLiteral("！"), QStringLiteral("\uFF1F"), QStringLiteral("…"),
    };
    // Marks go from inside the text too, so "Thanks, for watching!" becomes "thanksforwatching".
    for (const QString &mark : removed)
        normalized.remove(mark);
    return normalized;
}

bool isHallucination(const QString &text, const QString &language)
{
    const QString normalized = normalizeForMatch(text);
    // A text of nothing but marks, such as "…", ends up empty here and is not a phrase.
    if (normalized.isEmpty())
        return false;
    // The prefix also takes regional codes such as "en-US"; the test is case-sensitive, so "EN" is
    // checked against both lists.
    if (language.startsWith(u"en"))
        return matches(normalized, en());
    if (language.startsWith(u"ja"))
        return matches(normalized, ja());
    return matches(normalized, ja()) || matches(normalized, en());
}

} // namespace tovra::HallucinationPhrases
