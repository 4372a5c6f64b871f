#include "core/text/graphemes.h"

#include <QTextBoundaryFinder>

#include <algorithm>

namespace tovra::Graphemes {

qsizetype count(const QString &text)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype characters = 0;
    while (finder.toNextBoundary() > 0)
        ++characters;
    return characters;
}

QString leading(const QString &text, qsizetype characters)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype end = 0;
    for (qsizetype i = 0; i < characters; ++i) {
        const qsizetype next = finder.toNextBoundary();
        if (next < 0)
            break;
        end = next;
    }
    return text.left(end);
}

namespace {

// The code-unit position where the last `characters` characters of text[0, size) begin, found
// by a boundary finder over that range alone; -1 when `skip` boundaries past the range's start
// are not left over before it (the range is then too short to be sure of its first clusters).
qsizetype tailStart(const QChar *text, qsizetype size, qsizetype characters, qsizetype skip)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text, size);
    finder.toEnd();
    qsizetype start = size;
    for (qsizetype i = 0; i < characters; ++i) {
        const qsizetype previous = finder.toPreviousBoundary();
        if (previous < 0)
            break;
        start = previous;
    }
    for (qsizetype i = 0; i < skip; ++i) {
        if (finder.toPreviousBoundary() <= 0)
            return -1;
    }
    return start;
}

bool isRegionalIndicatorHalf(QChar c)
{
    // U+1F1E6 to U+1F1FF: high surrogate D83C, low surrogates DDE6 to DDFF.
    return c.unicode() == 0xD83C || (c.unicode() >= 0xDDE6 && c.unicode() <= 0xDDFF);
}

} // namespace

QString trailing(const QString &text, qsizetype characters)
{
    if (characters <= 0)
        return {};
    // A boundary finder reads the whole text it is given, so for the tail of a long text (the end
    // of a three-hour transcript) it is given a window at the end, widened until the window holds
    // the characters asked for and a few whole clusters before them. Where a cluster breaks depends
    // only on the few characters before it, except within a run of regional indicators (flags,
    // whose pairing counts from the start of the run): a window holding one reads the whole text.
    constexpr qsizetype kSettledClusters = 3;
    for (qsizetype window = 2 * characters + 64; window < text.size(); window *= 2) {
        qsizetype from = text.size() - window;
        if (text.at(from).isLowSurrogate())
            --from;
        const QChar *begin = text.constData() + from;
        if (std::any_of(begin, text.constEnd(), isRegionalIndicatorHalf))
            break;
        const qsizetype start = tailStart(begin, text.size() - from, characters, kSettledClusters);
        if (start >= 0)
            return text.mid(from + start);
    }
    return text.mid(tailStart(text.constData(), text.size(), characters, 0));
}

QList<qsizetype> boundaries(const QString &text)
{
    QList<qsizetype> positions{0};
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    for (qsizetype next = finder.toNextBoundary(); next > 0; next = finder.toNextBoundary())
        positions.append(next);
    return positions;
}

bool isBoundary(const QString &text, qsizetype position)
{
    if (position <= 0 || position >= text.size())
        return position == 0 || position == text.size();
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    finder.setPosition(position);
    return finder.isAtBoundary();
}

bool hasPrefix(const QString &text, const QString &prefix)
{
    return text.startsWith(prefix) && isBoundary(text, prefix.size());
}

} // namespace tovra::Graphemes
