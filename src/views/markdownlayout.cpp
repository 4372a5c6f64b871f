/*
 * Turns reply text into one row per Markdown block, gives the rows their places for a width, and
 * answers hit tests and paints from those places. setText and build prepare a row's document,
 * marker and links without geometry; layOut then fills in the rectangles that the hit tests and
 * paint read, so it has to run between a change and them. The width last laid out and the first
 * stale row carry what is left to do from one step to the next.
 */
#include "views/markdownlayout.h"

#include "core/records/historysearch.h"
#include "core/text/catalogue.h"
#include "widgets/textscaling.h"
#include "widgets/viewcolors.h"

#include <QAbstractTextDocumentLayout>
#include <QFontDatabase>
#include <QPainter>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>

#include <cmath>
#include <cstdint>

namespace tovra {

namespace {

using Kind = MarkdownBlock::Kind;

TextStyle styleOf(const MarkdownBlock &block)
{
    switch (block.kind) {
    case Kind::Heading:
        return block.level == 1 ? TextStyle::Title2 : block.level == 2 ? TextStyle::Title3 : TextStyle::Headline;
    case Kind::Code:
        return TextStyle::Callout;
    default:
        return TextStyle::Title3;
    }
}

QFont fontOf(const AppSettings &settings, const MarkdownBlock &block)
{
    if (block.kind == Kind::Heading)
        return TextScaling::font(settings, styleOf(block), QFont::Bold);
    return TextScaling::font(settings, styleOf(block), std::nullopt, block.kind == Kind::Code);
}

} // namespace

// One block with what is derived from it: build fills the document, font, marker and links, and
// layOut the two rectangles, which mean nothing before it has run.
struct MarkdownLayout::Row
{
    MarkdownBlock block;
    std::unique_ptr<QTextDocument> document;
    QFont font;
    QString marker;
    double markerWidth = 0;
    QRectF textRect; // at the laid-out width
    QRectF boxRect; // code: the box around the text
    QList<Link> links; // in text order
};

MarkdownLayout::MarkdownLayout(const AppSettings &settings)
    : m_settings(settings)
{}

// Defined here because destroying the unique_ptr rows needs Row complete, and the header only
// declares it.
MarkdownLayout::~MarkdownLayout() = default;

QList<MarkdownBlock> MarkdownLayout::blocks() const
{
    QList<MarkdownBlock> result;
    for (const auto &row : m_rows)
        result.append(row->block);
    return result;
}

const MarkdownBlock &MarkdownLayout::rowBlock(int row) const
{
    return m_rows.at(size_t(row))->block;
}

// The row owns the document, so the pointer is good only until setText replaces the row or rebuild
// makes a new document.
const QTextDocument *MarkdownLayout::rowDocument(int row) const
{
    return m_rows.at(size_t(row))->document.get();
}

QString MarkdownLayout::rowMarker(int row) const
{
    return m_rows.at(size_t(row))->marker;
}

const QList<MarkdownLayout::Link> &MarkdownLayout::rowLinks(int row) const
{
    return m_rows.at(size_t(row))->links;
}

bool MarkdownLayout::isSelectable(int row) const
{
    const Kind kind = m_rows.at(size_t(row))->block.kind;
    return kind == Kind::Paragraph || kind == Kind::Code;
}

QRectF MarkdownLayout::rowTextRect(int row) const
{
    return m_rows.at(size_t(row))->textRect;
}

QRectF MarkdownLayout::rowArea(int row) const
{
    const Row &r = *m_rows.at(size_t(row));
    return r.block.kind == Kind::Code ? r.boxRect : r.textRect;
}

// Matches old and new blocks by index: when a reply of lines a, b grows to a, bc, row 0 stays and
// row 1 is built anew, while a line inserted at the top also rebuilds the rows it shifts.
bool MarkdownLayout::setText(const QString &text, const QColor &linkColour)
{
    if (text == m_text && !m_rows.empty())
        return false;
    m_text = text;
    const QList<MarkdownBlock> blocks = Markdown::parse(text);
    // Starting at the row count covers a text that only lost rows at the end: no row is placed
    // again, but layOut still recomputes the height.
    size_t firstChanged = size_t(blocks.size());
    for (qsizetype i = 0; i < blocks.size(); ++i) {
        const size_t index = size_t(i);
        if (index < m_rows.size() && m_rows[index]->block == blocks[i])
            continue;
        firstChanged = std::min(firstChanged, index);
        auto row = std::make_unique<Row>();
        row->block = blocks[i];
        // The new row is complete before it replaces the old one, so its document has a different
        // address; MarkdownText::setText relies on that to tell a rebuilt row.
        build(*row, linkColour);
        if (index < m_rows.size())
            m_rows[index] = std::move(row);
        else
            m_rows.push_back(std::move(row));
    }
    m_rows.resize(size_t(blocks.size()));
    // The minimum keeps an earlier stale row when several texts arrive between two layouts: 2 from
    // one and 5 from the next leave 2.
    m_dirtyFrom = std::min(m_dirtyFrom, firstChanged);
    m_heights.clear();
    return true;
}

void MarkdownLayout::rebuild(const QColor &linkColour)
{
    for (auto &row : m_rows)
        build(*row, linkColour);
    // No real width equals -1, so the next layOut starts at row 0; until then the rectangles still
    // belong to the old documents.
    m_laidWidth = -1;
    m_heights.clear();
}

void MarkdownLayout::build(Row &row, const QColor &linkColour) const
{
    const MarkdownBlock &block = row.block;
    row.font = fontOf(m_settings, block);
    row.document = std::make_unique<QTextDocument>();
    row.links.clear();
    QTextDocument &document = *row.document;
    document.setUndoRedoEnabled(false);
    // Without a margin the document's origin is the corner of textRect, so hit tests and painting
    // need to shift by that corner alone.
    document.setDocumentMargin(0);
    document.setDefaultFont(row.font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    document.setDefaultTextOption(option);
    QTextCursor cursor(&document);
    if (block.kind == Kind::Code) {
        cursor.insertText(block.text);
    } else {
        // Code spans: the family of the code font at the size of their row.
        const QString mono = TextScaling::font(m_settings, TextStyle::Callout, std::nullopt, true).family();
        for (const InlineRun &run : Markdown::inlineRuns(block.text)) {
            QTextCharFormat format;
            if (run.styles & InlineRun::Strong)
                format.setFontWeight(QFont::Bold);
            if (run.styles & InlineRun::Emphasis)
                format.setFontItalic(true);
            if (run.styles & InlineRun::Strike)
                format.setFontStrikeOut(true);
            if (run.styles & InlineRun::Code) {
                format.setFontFamilies({mono});
                format.setFontFixedPitch(true);
            }
            if (!run.link.isEmpty()) {
                format.setAnchor(true);
                format.setAnchorHref(run.link);
                format.setFontUnderline(true);
                format.setForeground(linkColour);
            }
            const int start = cursor.position();
            cursor.insertText(run.text, format);
            // Runs that touch and share an address become one link, so a link whose text is partly
            // bold, say runs 0 to 4 and 4 to 9, is a single keyboard stop from 0 to 9.
            if (!run.link.isEmpty()) {
                if (!row.links.isEmpty() && row.links.last().end == start && row.links.last().href == run.link)
                    row.links.last().end = cursor.position();
                else
                    row.links.append({start, cursor.position(), run.link});
            }
        }
    }
    row.marker.clear();
    if (block.kind == Kind::Bullet)
        row.marker = Tr::tr("•");
    else if (block.kind == Kind::Ordered)
        row.marker = Tr::tr("%1.").arg(block.marker);
    row.markerWidth = row.marker.isEmpty() ? 0 : QFontMetricsF(row.font).horizontalAdvance(row.marker);
}

void MarkdownLayout::layOut(int width)
{
    // At the same width only the rows from the first changed one move.
    if (width == m_laidWidth && m_dirtyFrom == SIZE_MAX)
        return;
    const size_t start = width == m_laidWidth ? std::min(m_dirtyFrom, m_rows.size()) : 0;
    double y = 0;
    // Continues below the last row that keeps its place: with 10 rows and row 9 stale, only row 9
    // is placed again, 5 px under row 8.
    if (start > 0) {
        const Row &previous = *m_rows[start - 1];
        y = (previous.block.kind == Kind::Code ? previous.boxRect.bottom() : previous.textRect.bottom()) + rowSpacing;
    }
    for (size_t i = start; i < m_rows.size(); ++i) {
        const auto &row = m_rows[i];
        double x = 0;
        switch (row->block.kind) {
        case Kind::Bullet:
        case Kind::Ordered:
            x = row->markerWidth + markerSpacing;
            break;
        case Kind::Quote:
            x = quoteIndent;
            break;
        case Kind::Code:
            x = codePadding;
            break;
        default:
            break;
        }
        // At a width of 300 a code row leaves 300 - 8 - 8 = 284 for its text and a quote 290. The
        // floor of 1 matters in a very narrow view, as a text width of -1 would mean no limit.
        const double textWidth = std::max(1.0, width - x - (row->block.kind == Kind::Code ? codePadding : 0));
        row->document->setTextWidth(textWidth);
        const double height = row->document->size().height();
        if (row->block.kind == Kind::Code) {
            row->boxRect = QRectF(0, y, width, height + 2 * codePadding);
            row->textRect = QRectF(x, y + codePadding, textWidth, height);
            y += row->boxRect.height();
        } else {
            row->textRect = QRectF(x, y, textWidth, height);
            y += height;
        }
        y += rowSpacing;
    }
    m_laidWidth = width;
    m_dirtyFrom = SIZE_MAX;
    // The gap after the last row does not count: rows of 20 and 30 px bring y to 60 and give a
    // height of 55.
    m_height = m_rows.empty() ? 0 : int(std::ceil(y - rowSpacing));
}

// Measures by really laying out, then goes back to the earlier width so that the rectangles stay
// those of laidWidth. If nothing was laid out yet, the rows stay at the measured width.
int MarkdownLayout::heightForWidth(int width)
{
    if (const auto known = m_heights.constFind(width); known != m_heights.constEnd())
        return *known;
    const int current = m_laidWidth;
    layOut(width);
    const int height = m_height;
    if (current >= 0 && current != width)
        layOut(current);
    m_heights.insert(width, height);
    return height;
}

// The rows stay laid out at the given width afterwards. idealWidth is what the wrapped lines
// really use: for 100 px of text a code row needs 116 and a quote 110.
int MarkdownLayout::naturalWidth(int width)
{
    layOut(width);
    double widest = 0;
    for (const auto &row : m_rows) {
        const double ideal = row->document->idealWidth();
        const double used = row->block.kind == Kind::Code ? ideal + 2 * codePadding : row->textRect.left() + ideal;
        widest = std::max(widest, used);
    }
    return std::min(width, int(std::ceil(widest)));
}

// Only y counts, so a point beside a short row still finds it. The gap belongs to the row above: a
// row from 0 to 20 takes y from 0 up to, but not including, 25.
int MarkdownLayout::rowAt(const QPointF &point) const
{
    for (size_t i = 0; i < m_rows.size(); ++i) {
        const QRectF area = rowArea(int(i));
        if (point.y() >= area.top() && point.y() < area.bottom() + rowSpacing)
            return int(i);
    }
    return -1;
}

// FuzzyHit gives the nearest position for a point outside the text, which lets a drag go on beyond
// the row; a miss, -1, becomes the start.
int MarkdownLayout::positionAt(int row, const QPointF &point) const
{
    const Row &r = *m_rows.at(size_t(row));
    const int position = r.document->documentLayout()->hitTest(point - r.textRect.topLeft(), Qt::FuzzyHit);
    return std::max(0, position);
}

QString MarkdownLayout::linkAt(const QPointF &point) const
{
    const int row = rowAt(point);
    if (row < 0)
        return {};
    const Row &r = *m_rows[size_t(row)];
    // rowAt also accepts the gap and any x, so points outside the text are turned away here before
    // the document is asked.
    if (!r.textRect.contains(point))
        return {};
    return r.document->documentLayout()->anchorAt(point - r.textRect.topLeft());
}

// Uses the places from the last layOut, so callers lay out first. A row's box, bar or marker is
// drawn before its text.
void MarkdownLayout::paint(QPainter &painter, const QPalette &palette, const QRectF &exposed, const Marks &marks) const
{
    const QColor text = palette.color(QPalette::WindowText);
    const QColor secondary = ViewColors::named(NamedColor::Secondary, palette);
    const ViewColors::SearchMark searchMark = ViewColors::searchMark(palette);
    for (size_t i = 0; i < m_rows.size(); ++i) {
        const Row &row = *m_rows[i];
        const QRectF area = rowArea(int(i));
        // A quote's text starts 10 px in, so widening the area to the left by that much takes in
        // its bar when only the bar is exposed.
        if (!exposed.intersects(area.adjusted(-quoteIndent, 0, 0, 0)))
            continue;
        switch (row.block.kind) {
        case Kind::Code:
            painter.setPen(Qt::NoPen);
            painter.setBrush(ViewColors::withOpacity(text, 0.07));
            painter.drawRoundedRect(row.boxRect, 6, 6);
            break;
        case Kind::Quote:
            painter.fillRect(QRectF(0, row.textRect.top(), quoteBar, row.textRect.height()), secondary);
            break;
        case Kind::Bullet:
        case Kind::Ordered:
            painter.setFont(row.font);
            painter.setPen(row.block.kind == Kind::Ordered ? secondary : text);
            painter.drawText(QRectF(0, row.textRect.top(), row.markerWidth + 1, row.textRect.height()),
                             Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, row.marker);
            break;
        default:
            break;
        }
        QAbstractTextDocumentLayout::PaintContext context;
        context.palette = palette;
        context.palette.setColor(QPalette::Text, row.block.kind == Kind::Quote ? secondary : text);
        if (!marks.searchQuery.isEmpty()) {
            QTextCharFormat format;
            format.setBackground(searchMark.fill);
            format.setForeground(searchMark.text);
            // toPlainText has one character per document position, with a newline for each
            // paragraph separator, so the offsets found serve directly as cursor positions.
            for (const HistorySearch::Mark &found :
                 HistorySearch::highlighted(row.document->toPlainText(), marks.searchQuery)) {
                QTextCursor cursor(row.document.get());
                cursor.setPosition(int(found.start));
                cursor.setPosition(int(found.start + found.length), QTextCursor::KeepAnchor);
                context.selections.append({cursor, format});
            }
        }
        // Added after the search marks, so the selection is drawn over them where they overlap.
        // Equal ends are a click without a drag and mark nothing.
        if (int(i) == marks.selectionRow && marks.selectionAnchor != marks.selectionPosition) {
            QTextCursor cursor(row.document.get());
            cursor.setPosition(marks.selectionAnchor);
            cursor.setPosition(marks.selectionPosition, QTextCursor::KeepAnchor);
            QTextCharFormat format;
            format.setBackground(palette.color(QPalette::Highlight));
            format.setForeground(palette.color(QPalette::HighlightedText));
            context.selections.append({cursor, format});
        }
        painter.save();
        painter.translate(row.textRect.topLeft());
        context.clip = QRectF(QPointF(0, 0), row.textRect.size());
        row.document->documentLayout()->draw(&painter, context);
        if (int(i) == marks.focusedRow && marks.focusedLink >= 0 && marks.focusedLink < row.links.size()) {
            // The focused link: a frame around its first line.
            const Link &focused = row.links[marks.focusedLink];
            const QTextBlock block = row.document->findBlock(focused.start);
            // Link positions count from the document's start but a text layout counts from its
            // block's start, hence the subtraction of block.position().
            const QTextLine line = block.layout()->lineForTextPosition(focused.start - block.position());
            if (line.isValid()) {
                const int lineEnd = line.textStart() + line.textLength();
                // A link from 5 to 30 on a line that ends at 20 is framed from 5 to 20.
                const int end = std::min(focused.end - block.position(), lineEnd);
                const QPointF origin = block.layout()->position();
                const double from = line.cursorToX(focused.start - block.position());
                const QRectF frame(origin.x() + from, origin.y() + line.y(), line.cursorToX(end) - from, line.height());
                painter.setPen(QPen(palette.color(QPalette::Highlight), 1.5));
                painter.setBrush(Qt::NoBrush);
                painter.drawRoundedRect(frame.adjusted(-2, 0, 2, 0), 3, 3);
            }
        }
        painter.restore();
    }
}

} // namespace tovra
