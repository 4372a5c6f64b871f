/*
 * Packs, de-duplicates, clips and parses short texts for summaries. Work that goes line by line
 * starts from the line splitter in TextRules, and lengths come from Graphemes, so counts are in
 * user-perceived characters while slicing is in code units. The functions share no state and can
 * be called in any order.
 */
#include "assist/wrapupchunk.h"

#include "assist/textrules.h"

#include "core/text/graphemes.h"

#include <QRegularExpression>
#include <QSet>

#include <algorithm>

namespace tovra::WrapUpChunk {

QStringList chunks(const QString &text, qsizetype limit)
{
    QStringList result;
    QString current;
    qsizetype currentLength = 0;
    for (const QString &line : TextRules::charactersLines(text)) {
        const qsizetype lineLength = Graphemes::count(line);
        // No line ends in a lone carriage return before the joining line feed (that pair would
        // not have ended the line), so the joined length is the sum.
        if (!current.isEmpty() && currentLength + 1 + lineLength > limit) {
            // The 1 stands for the joining line feed. With limit 10 and 6 characters collected, a
            // line of 3 still fits (6 + 1 + 3 = 10), while a line of 4 closes the chunk and starts
            // the next. A line over the limit enters an empty chunk and stays alone there.
            result.append(current);
            current.clear();
            currentLength = 0;
        }
        if (!current.isEmpty()) {
            current += u'\n';
            ++currentLength;
        }
        current += line;
        currentLength += lineLength;
    }
    if (!current.isEmpty())
        result.append(current);
    return result;
}

QStringList dedupe(const QStringList &texts)
{
    QStringList kept;
    QSet<QString> seen;
    for (const QString &text : texts) {
        const QString trimmed = TextRules::trimBlanksAndLineBreaks(text);
        if (trimmed.isEmpty())
            continue;
        // The normalised form serves as the key alone; the kept text retains its own composed or
        // decomposed spelling.
        const QString key = trimmed.normalized(QString::NormalizationForm_C);
        if (seen.contains(key))
            continue;
        seen.insert(key);
        kept.append(trimmed);
    }
    return kept;
}

QString clip(const QString &text, qsizetype limit)
{
    limit = std::max<qsizetype>(limit, 0);
    const QList<qsizetype> bounds = Graphemes::boundaries(text);
    // The boundaries include both ends of the text, so n characters have n + 1 of them. Past the
    // next test limit is below n, which keeps the index into bounds valid.
    const qsizetype characters = bounds.size() - 1;
    if (characters <= limit)
        return text;
    const QString prefix = text.left(bounds.at(limit));
    for (qsizetype i = limit - 1; i >= 0; --i) {
        if (QStringView(text).sliced(bounds.at(i), bounds.at(i + 1) - bounds.at(i)) != u"。")
            continue;
        // With limit 10 a full stop as 6th character ends the text there (6 > 5), while one as 5th
        // does not. The search then stops, since any earlier full stop leaves even less. The
        // fallback is one character longer than the limit because of the "…".
        if (i + 1 > limit / 2)
            return text.left(bounds.at(i + 1));
        break;
    }
    return prefix + u'…';
}

Glossary parseGlossary(const QString &glossary)
{
    static const QString separators[] = {QStringLiteral("→"), QStringLiteral("=>"), QStringLiteral("->")};
    Glossary result;
    for (const QString &raw : TextRules::charactersLines(glossary)) {
        const QString line = TextRules::trimBlanksAndLineBreaks(raw);
        if (line.isEmpty())
            continue;
        bool paired = false;
        // The order of the separators decides, not their position: "a->b→c" splits at the arrow
        // into "a->b" and "c".
        for (const QString &separator : separators) {
            const qsizetype at = line.indexOf(separator);
            if (at < 0)
                continue;
            const QString from = TextRules::trimBlanks(line.left(at));
            const QString to = TextRules::trimBlanks(line.mid(at + separator.size()));
            if (!from.isEmpty() && !to.isEmpty() && !TextRules::canonicallyEqual(from, to)) {
                result.pairs.append({from, to});
                paired = true;
            }
            // The first separator found settles the line even when a side is empty, so "→b->c"
            // becomes a term and is not tried again at "->".
            break;
        }
        if (!paired)
            result.terms.append(line);
    }
    return result;
}

QStringList carryOver(const QString &priorTodoSection, const QStringList &todayItems, const QString &priorLabel,
                      bool english, qsizetype maxItems)
{
    // An item carried before keeps the tag of the day it was first carried from.
    static const QRegularExpression continuationTag(
        QStringLiteral("[(（][^()（）]*(から継続|継続|carried over[^()（）]*)[)）]$"));
    QStringList carried;
    // The loop tests the limit after appending, so without this a limit of 0 would still let one
    // item through.
    if (maxItems <= 0)
        return carried;
    for (const QString &line : TextRules::charactersLines(priorTodoSection)) {
        const QString trimmed = TextRules::trimBlanksAndLineBreaks(line);
        if (!trimmed.startsWith(u'-'))
            continue;
        QString item = TextRules::trimBlanks(trimmed.mid(1));
        if (Graphemes::count(item) < 5)
            continue;
        // Taken before a new tag is added. An item "Send report to Ann" has the key "Send rep" and
        // is dropped when a to-do of today contains "Send report".
        const QString key = Graphemes::leading(item, 8);
        const bool doneToday = std::any_of(todayItems.begin(), todayItems.end(),
                                           [&](const QString &today) { return today.contains(key); });
        if (doneToday)
            continue;
        if (!continuationTag.match(item).hasMatch()) {
            item += english ? QStringLiteral(" (carried over from ") + priorLabel + u')'
                            : u'(' + priorLabel + QStringLiteral(" から継続)");
        }
        carried.append(item);
        if (carried.size() >= maxItems)
            break;
    }
    return carried;
}

} // namespace tovra::WrapUpChunk
