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

namespace Markdown {

// The blocks of a text, in the order of its lines ("\n", with a "\r" before it dropped).
QList<MarkdownBlock> parse(const QString &text);
// The marker and text of a numbered item ("12. x", "3) x", full-width digits too), or nothing.
std::optional<std::pair<QString, QString>> orderedBody(QStringView trimmed);

// Rich text of one block's inline Markdown: emphasis, strong emphasis, strikethrough, code
// spans, links and autolinks. Every character of the source is escaped, so markup and entities
// in it are shown as written; white space is kept. Links become anchors only for addresses that
// may be opened (http, https with a host, mailto); others show their text alone.
// monospaceFamily names the family of code spans.
QString inlineHTML(QStringView text, const QString &monospaceFamily);

} // namespace Markdown

} // namespace tovra
