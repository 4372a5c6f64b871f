/*
 * Turns Markdown text into data to be drawn, in two separate steps. parse() splits a text into
 * blocks line by line and leaves the markup inside a block's text as it is; inlineRuns() turns a
 * piece of text into runs with a style and a link. For that, InlineRenderer first scans the text
 * into nodes, then pairs the emphasis delimiters among them, and last flattens the nodes into
 * runs; each stage needs the one before it.
 */
#include "views/markdown.h"

#include "views/linkopening.h"

#include <QUrl>

namespace tovra::Markdown {

namespace {

bool isSpaceSeparator(QChar c)
{
    return c == u'\t' || c.category() == QChar::Separator_Space;
}

// Without leading and trailing spaces, tabs and other space separators; line breaks stay.
QStringView trimmedLine(QStringView line)
{
    qsizetype start = 0;
    qsizetype end = line.size();
    while (start < end && isSpaceSeparator(line[start]))
        ++start;
    while (end > start && isSpaceSeparator(line[end - 1]))
        --end;
    return line.sliced(start, end - start);
}

// Whatever follows the three backquotes, such as a language name, does not matter, so inside a
// code block a line like that ends it.
bool startsWithFence(QStringView trimmed)
{
    return trimmed.startsWith(u"```");
}

bool allNumeric(QStringView text)
{
    if (text.isEmpty())
        return false;
    for (const char32_t c : text.toUcs4()) {
        if (!QChar::isNumber(c))
            return false;
    }
    return true;
}

} // namespace

// Splits "12. Buy" into "12" and "Buy". Only the first full stop or closing parenthesis is looked
// at, and a space must follow it: "3.14 m" fails on the 1, "No. 5" on its marker, and a bare "1."
// for want of the space.
std::optional<std::pair<QString, QString>> orderedBody(QStringView trimmed)
{
    qsizetype delimiter = -1;
    for (qsizetype i = 0; i < trimmed.size(); ++i) {
        if (trimmed[i] == u'.' || trimmed[i] == u')') {
            delimiter = i;
            break;
        }
    }
    if (delimiter < 0)
        return std::nullopt;
    const QStringView marker = trimmed.first(delimiter);
    if (!allNumeric(marker))
        return std::nullopt;
    if (delimiter + 1 >= trimmed.size() || trimmed[delimiter + 1] != u' ')
        return std::nullopt;
    return std::pair{marker.toString(), trimmed.sliced(delimiter + 2).toString()};
}

// Each line outside a code block is judged alone, so two text lines in a row give two paragraphs,
// and list items carry no nesting because the indentation is trimmed off. The tests run from fence
// to paragraph and the first that fits wins; blank lines give no block.
QList<MarkdownBlock> parse(const QString &text)
{
    QList<QStringView> lines;
    for (QStringView line : QStringView(text).tokenize(u'\n')) {
        if (line.endsWith(u'\r'))
            line.chop(1);
        lines.append(line);
    }
    QList<MarkdownBlock> blocks;
    using Kind = MarkdownBlock::Kind;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QStringView trimmed = trimmedLine(lines[i]);
        if (startsWithFence(trimmed)) {
            QStringList code;
            qsizetype next = i + 1;
            // Code lines are taken untrimmed to keep their indentation. Without a closing fence
            // the block runs to the end of the text, and the outer loop then ends.
            while (next < lines.size() && !startsWithFence(trimmedLine(lines[next])))
                code.append(lines[next++].toString());
            blocks.append({Kind::Code, 0, {}, code.join(u'\n')});
            i = next; // the closing fence, or past the end
            continue;
        }
        bool matched = false;
        // The space in the marker keeps "## A" from matching level 1. Five or more hashes, and a
        // lone "#" whose trailing space was trimmed, fall through to a paragraph.
        for (int level = 1; level <= 4 && !matched; ++level) {
            const QString marker = QString(level, u'#') + u' ';
            if (trimmed.startsWith(marker)) {
                blocks.append({Kind::Heading, level, {}, trimmed.sliced(level + 1).toString()});
                matched = true;
            }
        }
        if (matched)
            continue;
        if (trimmed.startsWith(u"> ") || trimmed == u">") {
            blocks.append({Kind::Quote, 0, {}, trimmedLine(trimmed.sliced(1)).toString()});
            continue;
        }
        for (const QStringView bullet : {u"- ", u"* ", u"+ ", u"• "}) {
            if (!matched && trimmed.startsWith(bullet)) {
                blocks.append({Kind::Bullet, 0, {}, trimmed.sliced(2).toString()});
                matched = true;
            }
        }
        if (matched)
            continue;
        if (auto item = orderedBody(trimmed)) {
            blocks.append({Kind::Ordered, 0, std::move(item->first), std::move(item->second)});
            continue;
        }
        if (!trimmed.isEmpty())
            blocks.append({Kind::Paragraph, 0, {}, trimmed.toString()});
    }
    return blocks;
}

namespace {

bool isASCIIPunctuation(QChar c)
{
    return c.unicode() < 128 && c.isPrint() && !c.isLetterOrNumber() && !c.isSpace();
}

bool isPunctuation(QChar c)
{
    return c.isPunct() || c.isSymbol();
}

// One piece of a line: text runs, or a run of emphasis delimiters not yet decided.
struct Node
{
    QList<InlineRun> runs;
    QChar delimiter; // null for text
    int count = 0;
    // The length as scanned, kept for ruleOfThreeForbids() since count shrinks with each pair.
    int originalCount = 0;
    bool canOpen = false;
    bool canClose = false;
    QList<int> opens; // styles this run opens, outermost first
    int closes = 0; // how many styles it closes
};

// Joins neighbours of equal style and link, so delimiters that stayed text merge with what
// surrounds them: "2 * 3" comes out as one run.
void appendRun(QList<InlineRun> &runs, QString text, int styles, const QString &link)
{
    if (text.isEmpty())
        return;
    if (!runs.isEmpty() && runs.last().styles == styles && runs.last().link == link)
        runs.last().text += text;
    else
        runs.append({std::move(text), styles, link});
}

// Serves one text once: scan() adds to m_nodes and nothing clears it, so a second render() would
// repeat the content. The text is a view and must stay alive until render() returns.
class InlineRenderer
{
public:
    InlineRenderer(QStringView text, bool allowLinks)
        : m_text(text)
        , m_allowLinks(allowLinks)
    {}

    QList<InlineRun> render()
    {
        scan();
        processEmphasis();
        QList<InlineRun> out;
        QList<int> stack;
        int current = 0;
        // Rebuilt from the stack rather than by clearing a bit, since the same style can be open
        // twice, as in "****a****".
        auto recompute = [&] {
            current = 0;
            for (const int style : stack)
                current |= style;
        };
        for (const Node &node : std::as_const(m_nodes)) {
            if (node.delimiter.isNull()) {
                for (const InlineRun &run : node.runs)
                    appendRun(out, run.text, run.styles | current, run.link);
                continue;
            }
            // Closing comes first, then the leftover delimiters, then opening, because leftovers
            // lie outside the pairs: "**a*" gives a plain "*" and an emphasised "a".
            for (int i = 0; i < node.closes && !stack.isEmpty(); ++i)
                stack.removeLast();
            recompute();
            appendRun(out, QString(node.count, node.delimiter), current, {});
            stack.append(node.opens);
            recompute();
        }
        return out;
    }

private:
    // Has to run before another kind of node is added, or the pending text would land after it.
    void flushText()
    {
        if (!m_pending.isEmpty()) {
            m_nodes.append({{{m_pending, 0, {}}}, {}});
            m_pending.clear();
        }
    }

    void appendNode(QList<InlineRun> runs)
    {
        flushText();
        m_nodes.append({std::move(runs), {}});
    }

    // The runs of a link's text, tied to the address when it may be opened.
    static QList<InlineRun> linked(QList<InlineRun> runs, const QString &destination)
    {
        const QUrl url(destination, QUrl::StrictMode);
        const QString link = LinkOpening::isOpenableReplyLink(url) ? url.toString(QUrl::FullyEncoded) : QString();
        for (InlineRun &run : runs)
            run.link = link;
        return runs;
    }

    // A run of backquotes at i: a code span up to the next run of the same length, else the run
    // as text.
    qsizetype scanCode(qsizetype i)
    {
        qsizetype n = 0;
        while (i + n < m_text.size() && m_text[i + n] == u'`')
            ++n;
        qsizetype j = i + n;
        while (j < m_text.size()) {
            if (m_text[j] != u'`') {
                ++j;
                continue;
            }
            qsizetype run = 0;
            while (j + run < m_text.size() && m_text[j + run] == u'`')
                ++run;
            if (run == n) {
                QStringView content = m_text.sliced(i + n, j - i - n);
                // One space on each side is dropped, which lets a span begin or end with a
                // backquote; a span of spaces alone stays as it is.
                if (content.size() >= 2 && content.startsWith(u' ') && content.endsWith(u' ')
                    && !content.trimmed().isEmpty())
                    content = content.sliced(1, content.size() - 2);
                appendNode({{content.toString(), InlineRun::Code, {}}});
                return j + run;
            }
            j += run;
        }
        m_pending += QString(n, u'`');
        return i + n;
    }

    // "[text](destination "title")" at i; the index after it, or -1.
    qsizetype scanLink(qsizetype i)
    {
        int depth = 0;
        qsizetype close = -1;
        for (qsizetype j = i; j < m_text.size(); ++j) {
            const QChar c = m_text[j];
            if (c == u'\\') {
                ++j;
            } else if (c == u'[') {
                ++depth;
            } else if (c == u']' && --depth == 0) {
                close = j;
                break;
            }
        }
        // Each -1 is returned before a node is added, so scan() can take the opening bracket as
        // text and go on right after it.
        if (close < 0 || close + 1 >= m_text.size() || m_text[close + 1] != u'(')
            return -1;
        qsizetype j = close + 2;
        auto skipSpaces = [&] {
            while (j < m_text.size() && m_text[j].isSpace())
                ++j;
        };
        skipSpaces();
        QString destination;
        if (j < m_text.size() && m_text[j] == u'<') {
            const qsizetype end = m_text.indexOf(u'>', j + 1);
            if (end < 0)
                return -1;
            destination = m_text.sliced(j + 1, end - j - 1).toString();
            j = end + 1;
        } else {
            int parens = 0;
            const qsizetype start = j;
            // A bare destination ends at a space or at the first unmatched closing parenthesis: in
            // "a_(b))" the first one brings parens from 1 to 0, the second ends the destination at
            // "a_(b)".
            while (j < m_text.size() && !m_text[j].isSpace()) {
                if (m_text[j] == u'(')
                    ++parens;
                else if (m_text[j] == u')' && parens-- == 0)
                    break;
                ++j;
            }
            destination = m_text.sliced(start, j - start).toString();
        }
        skipSpaces();
        if (j < m_text.size() && (m_text[j] == u'"' || m_text[j] == u'\'' || m_text[j] == u'(')) {
            const QChar end = m_text[j] == u'(' ? QChar(u')') : m_text[j];
            const qsizetype titleEnd = m_text.indexOf(end, j + 1);
            if (titleEnd < 0)
                return -1;
            j = titleEnd + 1;
            skipSpaces();
        }
        if (j >= m_text.size() || m_text[j] != u')')
            return -1;
        // Links are off inside a link's text, so links do not nest, while code and emphasis there
        // still work.
        appendNode(linked(InlineRenderer(m_text.sliced(i + 1, close - i - 1), false).render(), destination));
        return j + 1;
    }

    // "<scheme:…>" or "<name@host>" at i; the index after it, or -1.
    qsizetype scanAutolink(qsizetype i)
    {
        qsizetype j = i + 1;
        while (j < m_text.size() && m_text[j] != u'>' && m_text[j] != u'<' && !m_text[j].isSpace())
            ++j;
        if (j >= m_text.size() || m_text[j] != u'>' || j == i + 1)
            return -1;
        const QString body = m_text.sliced(i + 1, j - i - 1).toString();
        const qsizetype colon = body.indexOf(u':');
        QString destination;
        // The part before the colon must have 2 to 32 characters and start with a letter; a tag
        // like "<b>" has neither colon nor @ and stays text.
        if (colon >= 2 && colon <= 32 && body[0].isLetter())
            destination = body;
        else if (body.contains(u'@') && colon < 0)
            destination = QStringLiteral("mailto:") + body;
        else
            return -1;
        appendNode(linked({{body, 0, {}}}, destination));
        return j + 1;
    }

    // Decides from the characters on both sides whether the run may open or close emphasis; the
    // ends of the text count as spaces. A run opens towards a following non-space and closes
    // towards a preceding one, and punctuation beside it narrows this.
    void scanDelimiters(qsizetype i, qsizetype n)
    {
        const QChar c = m_text[i];
        const QChar before = i > 0 ? m_text[i - 1] : QChar(u' ');
        const QChar after = i + n < m_text.size() ? m_text[i + n] : QChar(u' ');
        const bool beforeSpace = before.isSpace();
        const bool afterSpace = after.isSpace();
        const bool beforePunct = isPunctuation(before);
        const bool afterPunct = isPunctuation(after);
        const bool left = !afterSpace && (!afterPunct || beforeSpace || beforePunct);
        const bool right = !beforeSpace && (!beforePunct || afterSpace || afterPunct);
        Node node{{}, c, static_cast<int>(n), static_cast<int>(n)};
        // Underscores inside a word do neither: in "snake_case" left and right both hold without
        // punctuation, so the run stays text. An asterisk there could do both.
        if (c == u'_') {
            node.canOpen = left && (!right || beforePunct);
            node.canClose = right && (!left || afterPunct);
        } else {
            node.canOpen = left;
            node.canClose = right;
        }
        flushText();
        m_nodes.append(node);
    }

    void scan()
    {
        qsizetype i = 0;
        while (i < m_text.size()) {
            const QChar c = m_text[i];
            // Goes straight to the pending text, so an escaped delimiter is not weighed as one;
            // before other characters the backslash itself is kept.
            if (c == u'\\' && i + 1 < m_text.size() && isASCIIPunctuation(m_text[i + 1])) {
                m_pending += m_text[i + 1];
                i += 2;
            } else if (c == u'`') {
                i = scanCode(i);
            } else if (c == u'*' || c == u'_' || c == u'~') {
                qsizetype n = 0;
                while (i + n < m_text.size() && m_text[i + n] == c)
                    ++n;
                scanDelimiters(i, n);
                i += n;
            } else if (c == u'[' && m_allowLinks) {
                const qsizetype next = scanLink(i);
                if (next < 0)
                    m_pending += m_text[i++];
                else
                    i = next;
            } else if (c == u'<' && m_allowLinks) {
                const qsizetype next = scanAutolink(i);
                if (next < 0)
                    m_pending += m_text[i++];
                else
                    i = next;
            } else {
                m_pending += c;
                ++i;
            }
        }
        flushText();
    }

    // In "*a**b*" the middle run can open and close, and 1 + 2 is divisible by 3, so it pairs with
    // neither single asterisk; those pair with each other around "a**b".
    static bool ruleOfThreeForbids(const Node &opener, const Node &closer)
    {
        if (opener.delimiter == u'~' || !(opener.canClose || closer.canOpen))
            return false;
        return (opener.originalCount + closer.originalCount) % 3 == 0
            && !(opener.originalCount % 3 == 0 && closer.originalCount % 3 == 0);
    }

    // Takes the closers from left to right and pairs each with the nearest fitting opener before
    // it, as long as it has delimiters left. Pairing only records styles and counts; render()
    // turns them into runs.
    void processEmphasis()
    {
        for (qsizetype c = 0; c < m_nodes.size(); ++c) {
            while (m_nodes[c].canClose && m_nodes[c].count > 0) {
                Node &closer = m_nodes[c];
                qsizetype o = c - 1;
                for (; o >= 0; --o) {
                    const Node &opener = m_nodes[o];
                    if (opener.delimiter != closer.delimiter || !opener.canOpen || opener.count == 0)
                        continue;
                    // Tildes pair only at equal length and are used up whole.
                    if (closer.delimiter == u'~' && opener.count != closer.count)
                        continue;
                    if (!ruleOfThreeForbids(opener, closer))
                        break;
                }
                if (o < 0) {
                    // A run that can also open stays a candidate for later closers, and
                    // ruleOfThreeForbids() then reads its canClose.
                    if (!closer.canOpen)
                        closer.canClose = false;
                    break;
                }
                Node &opener = m_nodes[o];
                int use = opener.count >= 2 && closer.count >= 2 ? 2 : 1;
                int style = use == 2 ? InlineRun::Strong : InlineRun::Emphasis;
                if (closer.delimiter == u'~') {
                    use = closer.count;
                    style = InlineRun::Strike;
                }
                // Pairs form from the inside out, so the later one goes in front: "***a***" gives
                // strong first, then emphasis around it.
                opener.opens.prepend(style);
                ++closer.closes;
                opener.count -= use;
                closer.count -= use;
                // Pairs must nest, as the stack in render() relies on it: in "*a _b* c_" the first
                // underscore is shut out, and both underscores stay text.
                for (qsizetype between = o + 1; between < c; ++between) {
                    m_nodes[between].canOpen = false;
                    m_nodes[between].canClose = false;
                }
                if (closer.count == 0)
                    break;
            }
        }
    }

    QStringView m_text;
    const bool m_allowLinks;
    QList<Node> m_nodes;
    QString m_pending;
};

} // namespace

QList<InlineRun> inlineRuns(QStringView text)
{
    return InlineRenderer(text, true).render();
}

} // namespace tovra::Markdown
