#pragma once

#include "views/markdown.h"

#include <QColor>
#include <QHash>
#include <QList>
#include <QRectF>
#include <QString>

#include <memory>
#include <vector>

class QPainter;
class QPalette;
class QTextDocument;

namespace tovra {

class AppSettings;

// Reduced Markdown laid out in rows, as every view that shows a model's reply draws it (the
// Markdown view, the answers of the transcript timeline): one row per block, 5 px apart, filling
// the width; headings, paragraphs, items and quotes at the sizes of their text roles, code in a
// box in the monospaced font; each row a text document built from plain-text runs, never from
// markup. Sizes follow the text-size setting when the rows are built. A new text rebuilds only
// the rows whose block changed, and laying out again at the same width moves only the rows from
// the first changed one. Main thread.
class MarkdownLayout final
{
public:
    static constexpr int rowSpacing = 5;
    static constexpr int markerSpacing = 6;
    static constexpr int quoteIndent = 10;
    static constexpr int quoteBar = 3;
    static constexpr int codePadding = 8;

    // A link of a row's document, in its positions.
    struct Link
    {
        int start;
        int end;
        QString href;
    };

    // What is painted over the rows' text.
    struct Marks
    {
        int selectionRow = -1; // none: no selection
        int selectionAnchor = 0;
        int selectionPosition = 0;
        int focusedRow = -1; // the link with the keyboard focus, framed; none: -1
        int focusedLink = -1; // in the row's links
        QString searchQuery; // its occurrences under the search's yellow; empty: none
    };

    explicit MarkdownLayout(const AppSettings &settings);
    ~MarkdownLayout();
    MarkdownLayout(const MarkdownLayout &) = delete;
    MarkdownLayout &operator=(const MarkdownLayout &) = delete;

    // Takes a new text; false when it is the text the rows show already. Links take linkColour.
    bool setText(const QString &text, const QColor &linkColour);
    // Builds every row again, for a new text size or link colour.
    void rebuild(const QColor &linkColour);

    const QString &text() const { return m_text; }
    QList<MarkdownBlock> blocks() const;
    int rowCount() const { return int(m_rows.size()); }
    const MarkdownBlock &rowBlock(int row) const;
    const QTextDocument *rowDocument(int row) const;
    // "•" for a bullet, the number and a full stop for a numbered item, else empty.
    QString rowMarker(int row) const;
    const QList<Link> &rowLinks(int row) const;
    // Paragraphs and code can be selected; headings, items and quotes cannot.
    bool isSelectable(int row) const;

    // Lays the rows out at the width (nothing to do when they are laid out there already).
    void layOut(int width);
    int laidWidth() const { return m_laidWidth; }
    // At the laid-out width: the height of all rows, where a row's text is drawn, and the area
    // the row covers (a code row's box).
    int height() const { return m_height; }
    QRectF rowTextRect(int row) const;
    QRectF rowArea(int row) const;
    // The height at a width (remembered per width until the rows change), keeping the laid-out
    // width.
    int heightForWidth(int width);
    // The width the rows take when laid out at most `width` wide: their widest line with its
    // marker or indent, code with its box.
    int naturalWidth(int width);

    // In the rows' coordinates, at the laid-out width: the row at a point (its area and the gap
    // under it), the position in a row's text nearest to a point, the link under a point.
    int rowAt(const QPointF &point) const;
    int positionAt(int row, const QPointF &point) const;
    QString linkAt(const QPointF &point) const;

    // Paints the rows that meet `exposed` (the rows' coordinates are the painter's): the text in
    // the palette's window text, quotes and numbers in the secondary colour.
    void paint(QPainter &painter, const QPalette &palette, const QRectF &exposed, const Marks &marks) const;

private:
    struct Row;
    void build(Row &row, const QColor &linkColour) const;

    const AppSettings &m_settings;
    QString m_text;
    std::vector<std::unique_ptr<Row>> m_rows;
    int m_laidWidth = -1;
    size_t m_dirtyFrom = 0; // the first row to lay out again at the laid-out width
    int m_height = 0;
    QHash<int, int> m_heights; // height by width, for the current rows
};

} // namespace tovra
