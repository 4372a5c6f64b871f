#include "views/markdowntext.h"

#include "core/text/catalogue.h"
#include "views/linkopening.h"
#include "views/textscaling.h"
#include "views/viewcolors.h"

#include <QAbstractTextDocumentLayout>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFocusEvent>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>

#include <cstdint>

namespace tovra {

namespace {

using Kind = MarkdownBlock::Kind;

constexpr int rowSpacing = 5;
constexpr int markerSpacing = 6;
constexpr int quoteIndent = 10;
constexpr int quoteBar = 3;
constexpr int codePadding = 8;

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

struct MarkdownText::Row
{
    MarkdownBlock block;
    std::unique_ptr<QTextDocument> document;
    QFont font;
    QString marker;
    double markerWidth = 0;
    QRectF textRect; // at the laid-out width
    QRectF boxRect; // code: the box around the text
    struct Link
    {
        int start;
        int end;
        QString href;
    };
    QList<Link> links; // in text order
};

MarkdownText::MarkdownText(const AppSettings &settings, LinkOpening &links, QWidget *parent)
    : QWidget(parent)
    , m_settings(settings)
    , m_links(links)
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    setMouseTracking(true);
    setFocusPolicy(Qt::ClickFocus);
    TextScaling::follow(settings, this, [this] { rebuildAll(); });
}

MarkdownText::~MarkdownText() = default;

QList<MarkdownBlock> MarkdownText::blocks() const
{
    QList<MarkdownBlock> result;
    for (const auto &row : m_rows)
        result.append(row->block);
    return result;
}

const QTextDocument *MarkdownText::rowDocument(int row) const
{
    return m_rows.at(size_t(row))->document.get();
}

QRectF MarkdownText::rowTextRect(int row) const
{
    layOut(width());
    return m_rows.at(size_t(row))->textRect;
}

QString MarkdownText::rowMarker(int row) const
{
    return m_rows.at(size_t(row))->marker;
}

bool MarkdownText::isSelectable(int row) const
{
    const Kind kind = m_rows.at(size_t(row))->block.kind;
    return kind == Kind::Paragraph || kind == Kind::Code;
}

void MarkdownText::setText(const QString &text)
{
    if (text == m_text && !m_rows.empty())
        return;
    m_text = text;
    const QList<MarkdownBlock> blocks = Markdown::parse(text);
    bool selectionKept = true;
    size_t firstChanged = size_t(blocks.size());
    for (qsizetype i = 0; i < blocks.size(); ++i) {
        const size_t index = size_t(i);
        if (index < m_rows.size() && m_rows[index]->block == blocks[i])
            continue;
        firstChanged = std::min(firstChanged, index);
        if (int(i) == m_selectionRow)
            selectionKept = false;
        auto row = std::make_unique<Row>();
        row->block = blocks[i];
        build(*row);
        if (index < m_rows.size())
            m_rows[index] = std::move(row);
        else
            m_rows.push_back(std::move(row));
    }
    m_rows.resize(size_t(blocks.size()));
    if (!selectionKept || m_selectionRow >= rowCount())
        m_selectionRow = -1;
    m_dirtyFrom = std::min(m_dirtyFrom, firstChanged);
    m_heights.clear();
    linksChanged();
    setAccessibleDescription(text);
    updateGeometry();
    update();
}

void MarkdownText::rebuildAll()
{
    for (auto &row : m_rows)
        build(*row);
    m_laidWidth = -1;
    m_heights.clear();
    linksChanged();
    updateGeometry();
    update();
}

void MarkdownText::build(Row &row) const
{
    const MarkdownBlock &block = row.block;
    row.font = fontOf(m_settings, block);
    row.document = std::make_unique<QTextDocument>();
    row.links.clear();
    QTextDocument &document = *row.document;
    document.setUndoRedoEnabled(false);
    document.setDocumentMargin(0);
    document.setDefaultFont(row.font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    document.setDefaultTextOption(option);
    QTextCursor cursor(&document);
    if (block.kind == Kind::Code) {
        cursor.insertText(block.text);
    } else {
        const QString mono = QFontDatabase::systemFont(QFontDatabase::FixedFont).family();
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
                format.setForeground(palette().color(QPalette::Link));
            }
            const int start = cursor.position();
            cursor.insertText(run.text, format);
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

void MarkdownText::layOut(int width) const
{
    // At the same width only the rows from the first changed one move.
    if (width == m_laidWidth && m_dirtyFrom == SIZE_MAX)
        return;
    const size_t start = width == m_laidWidth ? std::min(m_dirtyFrom, m_rows.size()) : 0;
    double y = 0;
    if (start > 0) {
        const Row &previous = *m_rows[start - 1];
        y = (previous.block.kind == Kind::Code ? previous.boxRect.bottom() : previous.textRect.bottom()) + rowSpacing;
    }
    for (size_t i = start; i < m_rows.size(); ++i) {
        const auto &row = m_rows[i];
        double x = 0;
        double textWidth = width;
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
        textWidth = std::max(1.0, width - x - (row->block.kind == Kind::Code ? codePadding : 0));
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
    m_height = m_rows.empty() ? 0 : int(std::ceil(y - rowSpacing));
}

int MarkdownText::heightForWidth(int width) const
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

QSize MarkdownText::sizeHint() const
{
    const int w = width() > 0 ? width() : 400;
    return {w, heightForWidth(w)};
}

QSize MarkdownText::minimumSizeHint() const
{
    return {0, 0};
}

void MarkdownText::resizeEvent(QResizeEvent *event)
{
    layOut(width());
    QWidget::resizeEvent(event);
}

void MarkdownText::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        rebuildAll(); // links take the palette's link colour when built
}

void MarkdownText::paintEvent(QPaintEvent *event)
{
    layOut(width());
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor text = palette().color(QPalette::WindowText);
    const QColor secondary = ViewColors::named(NamedColor::Secondary, palette());
    for (size_t i = 0; i < m_rows.size(); ++i) {
        const Row &row = *m_rows[i];
        const QRectF area = row.block.kind == Kind::Code ? row.boxRect : row.textRect;
        if (!event->rect().intersects(area.toAlignedRect().adjusted(-quoteIndent, 0, 0, 0)))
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
        context.palette = palette();
        context.palette.setColor(QPalette::Text, row.block.kind == Kind::Quote ? secondary : text);
        if (int(i) == m_selectionRow && m_selectionAnchor != m_selectionPosition) {
            QTextCursor cursor(row.document.get());
            cursor.setPosition(m_selectionAnchor);
            cursor.setPosition(m_selectionPosition, QTextCursor::KeepAnchor);
            QTextCharFormat format;
            format.setBackground(palette().color(QPalette::Highlight));
            format.setForeground(palette().color(QPalette::HighlightedText));
            context.selections.append({cursor, format});
        }
        painter.save();
        painter.translate(row.textRect.topLeft());
        context.clip = QRectF(QPointF(0, 0), row.textRect.size());
        row.document->documentLayout()->draw(&painter, context);
        for (int link = 0; link < row.links.size(); ++link) {
            if (!hasFocus() || linkOrder().indexOf(std::pair{int(i), link}) != m_focusedLink)
                continue;
            // The focused link: a frame around its first line.
            const Row::Link &focused = row.links[link];
            const QTextBlock block = row.document->findBlock(focused.start);
            const QTextLine line = block.layout()->lineForTextPosition(focused.start - block.position());
            if (!line.isValid())
                continue;
            const int lineEnd = line.textStart() + line.textLength();
            const int end = std::min(focused.end - block.position(), lineEnd);
            const QPointF origin = block.layout()->position();
            const QRectF frame(origin.x() + line.cursorToX(focused.start - block.position()), origin.y() + line.y(),
                               line.cursorToX(end) - line.cursorToX(focused.start - block.position()), line.height());
            painter.setPen(QPen(palette().color(QPalette::Highlight), 1.5));
            painter.setBrush(Qt::NoBrush);
            painter.drawRoundedRect(frame.adjusted(-2, 0, 2, 0), 3, 3);
        }
        painter.restore();
    }
}

int MarkdownText::rowAt(const QPointF &point) const
{
    layOut(width());
    for (size_t i = 0; i < m_rows.size(); ++i) {
        const Row &row = *m_rows[i];
        const QRectF area = row.block.kind == Kind::Code ? row.boxRect : row.textRect;
        if (point.y() >= area.top() && point.y() < area.bottom() + rowSpacing)
            return int(i);
    }
    return -1;
}

int MarkdownText::positionAt(int row, const QPointF &point) const
{
    const Row &r = *m_rows.at(size_t(row));
    const int position = r.document->documentLayout()->hitTest(point - r.textRect.topLeft(), Qt::FuzzyHit);
    return std::max(0, position);
}

QString MarkdownText::linkAt(const QPointF &point) const
{
    const int row = rowAt(point);
    if (row < 0)
        return {};
    const Row &r = *m_rows[size_t(row)];
    if (!r.textRect.contains(point))
        return {};
    return r.document->documentLayout()->anchorAt(point - r.textRect.topLeft());
}

void MarkdownText::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return QWidget::mousePressEvent(event);
    const QPointF point = event->position();
    m_pressedLink = linkAt(point);
    const int row = rowAt(point);
    const bool hadSelection = m_selectionRow >= 0;
    m_selectionRow = -1;
    m_selecting = false;
    if (m_pressedLink.isEmpty() && row >= 0 && isSelectable(row)) {
        m_selectionRow = row;
        m_selectionAnchor = m_selectionPosition = positionAt(row, point);
        m_selecting = true;
    }
    if (hadSelection || m_selecting)
        update();
}

void MarkdownText::mouseMoveEvent(QMouseEvent *event)
{
    const QPointF point = event->position();
    if (m_selecting && (event->buttons() & Qt::LeftButton)) {
        m_selectionPosition = positionAt(m_selectionRow, point);
        update();
        return;
    }
    const int row = rowAt(point);
    if (!linkAt(point).isEmpty())
        setCursor(Qt::PointingHandCursor);
    else if (row >= 0 && isSelectable(row))
        setCursor(Qt::IBeamCursor);
    else
        unsetCursor();
}

void MarkdownText::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return QWidget::mouseReleaseEvent(event);
    if (m_selecting) {
        m_selecting = false;
        copySelection(true);
    }
    const QString link = linkAt(event->position());
    if (!m_pressedLink.isEmpty() && link == m_pressedLink)
        m_links.openReplyLink(QUrl(link, QUrl::StrictMode));
    m_pressedLink.clear();
}

QString MarkdownText::selectedText() const
{
    if (m_selectionRow < 0 || m_selectionAnchor == m_selectionPosition)
        return {};
    QTextCursor cursor(m_rows[size_t(m_selectionRow)]->document.get());
    cursor.setPosition(m_selectionAnchor);
    cursor.setPosition(m_selectionPosition, QTextCursor::KeepAnchor);
    // Lines of code come out as the paragraph separators of the document.
    return cursor.selectedText().replace(QChar::ParagraphSeparator, u'\n');
}

void MarkdownText::copySelection(bool toSelectionClipboard) const
{
    const QString selected = selectedText();
    if (selected.isEmpty())
        return;
    QClipboard *clipboard = QGuiApplication::clipboard();
    if (!toSelectionClipboard)
        clipboard->setText(selected);
    else if (clipboard->supportsSelection())
        clipboard->setText(selected, QClipboard::Selection);
}

QList<std::pair<int, int>> MarkdownText::linkOrder() const
{
    QList<std::pair<int, int>> order;
    for (size_t row = 0; row < m_rows.size(); ++row) {
        for (int link = 0; link < m_rows[row]->links.size(); ++link)
            order.append({int(row), link});
    }
    return order;
}

void MarkdownText::linksChanged()
{
    const QList<std::pair<int, int>> order = linkOrder();
    // Tab reaches the view only while it holds a link.
    setFocusPolicy(order.isEmpty() ? Qt::ClickFocus : Qt::StrongFocus);
    if (m_focusedLink >= order.size())
        m_focusedLink = -1;
}

QString MarkdownText::focusedLink() const
{
    const QList<std::pair<int, int>> order = linkOrder();
    if (m_focusedLink < 0 || m_focusedLink >= order.size())
        return {};
    const auto [row, link] = order[m_focusedLink];
    return m_rows[size_t(row)]->links[link].href;
}

void MarkdownText::focusInEvent(QFocusEvent *event)
{
    const qsizetype count = linkOrder().size();
    if (event->reason() == Qt::TabFocusReason)
        m_focusedLink = count > 0 ? 0 : -1;
    else if (event->reason() == Qt::BacktabFocusReason)
        m_focusedLink = int(count) - 1;
    update();
    QWidget::focusInEvent(event);
}

void MarkdownText::focusOutEvent(QFocusEvent *event)
{
    m_focusedLink = -1;
    update();
    QWidget::focusOutEvent(event);
}

bool MarkdownText::focusNextPrevChild(bool next)
{
    const qsizetype count = linkOrder().size();
    if (hasFocus() && m_focusedLink >= 0) {
        const int moved = m_focusedLink + (next ? 1 : -1);
        if (moved >= 0 && moved < count) {
            m_focusedLink = moved;
            update();
            return true;
        }
    }
    return QWidget::focusNextPrevChild(next);
}

void MarkdownText::keyPressEvent(QKeyEvent *event)
{
    if (event->matches(QKeySequence::Copy)) {
        copySelection(false);
        return;
    }
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space)
        && !focusedLink().isEmpty()) {
        m_links.openReplyLink(QUrl(focusedLink(), QUrl::StrictMode));
        return;
    }
    QWidget::keyPressEvent(event);
}

void MarkdownText::contextMenuEvent(QContextMenuEvent *event)
{
    if (selectedText().isEmpty())
        return QWidget::contextMenuEvent(event);
    QMenu menu(this);
    QAction *copy = menu.addAction(Tr::tr("コピー"));
    copy->setShortcut(QKeySequence::Copy);
    connect(copy, &QAction::triggered, this, [this] { copySelection(false); });
    menu.exec(event->globalPos());
}

} // namespace tovra
