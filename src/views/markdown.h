#pragma once

#include <QList>
#include <QString>
#include <QStringView>

#include <optional>
#include <utility>

namespace tovra {

// The reduced Markdown of model replies and wrap-up notes: one block per non-blank line
// (headings, bullet and numbered items, quotes, paragraphs) and fenced code. Lines are never
// joined and there is no nesting.
struct MarkdownBlock
{
    enum class Kind { Heading, Bullet, Ordered, Quote, Code, Paragraph };

    Kind kind = Kind::Paragraph;
    int level = 0; // headings: 1 to 4
    QString marker; // numbered items: the number as written
    QString text;

    bool operator==(const MarkdownBlock &) const = default;
};

// A piece of a block's text in one style.
struct InlineRun
{
    enum Style { Strong = 1, Emphasis = 2, Strike = 4, Code = 8 };

    QString text;
    int styles = 0;
    QString link; // the address opened by a click, fully encoded; empty: none

    bool operator==(const InlineRun &) const = default;
};

namespace Markdown {

// The blocks of a text, in the order of its lines ("\n", with a "\r" before it dropped).
QList<MarkdownBlock> parse(const QString &text);
// The marker and text of a numbered item ("12. x", "3) x", full-width digits too), or nothing.
std::optional<std::pair<QString, QString>> orderedBody(QStringView trimmed);

// The inline Markdown of one block as runs of plain text with their styles: emphasis, strong
// emphasis, strikethrough, code spans, links and autolinks. Nothing else is interpreted: markup,
// entities and block markers in the source stay text as written, and white space is kept. A
// link's runs carry its address only when it may be opened (http or https with a host, mailto);
// others show their text alone.
QList<InlineRun> inlineRuns(QStringView text);

} // namespace Markdown

} // namespace tovra
