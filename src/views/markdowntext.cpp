/*
 * A widget around MarkdownLayout that turns Qt's events into selection, copying and the opening of
 * links. The layout is brought to the view's width just before geometry is needed, so a new text
 * only marks rows as stale and asks for a repaint. The selection is one row with two positions in
 * that row's document, and the focused link is an index into the flat list from linkOrder; setText
 * and linksChanged check them again when the rows change.
 */
#include "views/markdowntext.h"

#include "core/text/catalogue.h"
#include "views/linkopening.h"
#include "widgets/textscaling.h"
#include "widgets/viewcolors.h"

#include <QClipboard>
#include <QContextMenuEvent>
#include <QFocusEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <tuple>

namespace tovra {

MarkdownText::MarkdownText(const AppSettings &settings, LinkOpening &links, QWidget *parent)
    : QWidget(parent)
    , m_links(links)
    , m_layout(settings)
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // Moves then arrive with no button held, which mouseMoveEvent needs to change the cursor
    // shape.
    setMouseTracking(true);
    setFocusPolicy(Qt::ClickFocus);
    TextScaling::follow(settings, this, [this] { rebuildAll(); });
}

MarkdownText::~MarkdownText() = default;

QColor MarkdownText::linkColour() const
{
    return palette().color(QPalette::Link);
}

void MarkdownText::layOut() const
{
    m_layout.layOut(width());
}

const QTextDocument *MarkdownText::rowDocument(int row) const
{
    return m_layout.rowDocument(row);
}

QRectF MarkdownText::rowTextRect(int row) const
{
    layOut();
    return m_layout.rowTextRect(row);
}

QString MarkdownText::rowMarker(int row) const
{
    return m_layout.rowMarker(row);
}

bool MarkdownText::isSelectable(int row) const
{
    return m_layout.isSelectable(row);
}

void MarkdownText::setText(const QString &text)
{
    // A selection stays while its row is not rebuilt.
    const QTextDocument *selected = m_selectionRow >= 0 ? m_layout.rowDocument(m_selectionRow) : nullptr;
    if (!m_layout.setText(text, linkColour()))
        return;
    // The range test comes first because rowDocument must not be asked for a row that is gone. A
    // different document means the positions may no longer fit; a selection in row 0 survives
    // while a later row grows.
    if (m_selectionRow >= 0 && (m_selectionRow >= rowCount() || m_layout.rowDocument(m_selectionRow) != selected))
        m_selectionRow = -1;
    linksChanged();
    setAccessibleDescription(text);
    updateGeometry();
    update();
}

// The blocks stay the same, so the selection's positions fit the new documents and are kept.
void MarkdownText::rebuildAll()
{
    m_layout.rebuild(linkColour());
    linksChanged();
    updateGeometry();
    update();
}

int MarkdownText::heightForWidth(int width) const
{
    return m_layout.heightForWidth(width);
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
    layOut();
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
    layOut();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    MarkdownLayout::Marks marks;
    marks.selectionRow = m_selectionRow;
    marks.selectionAnchor = m_selectionAnchor;
    marks.selectionPosition = m_selectionPosition;
    const QList<std::pair<int, int>> order = linkOrder();
    // The flat index becomes the row and link that paint expects; without focus both marks stay -1
    // and no frame is drawn.
    if (hasFocus() && m_focusedLink >= 0 && m_focusedLink < order.size())
        std::tie(marks.focusedRow, marks.focusedLink) = order[m_focusedLink];
    m_layout.paint(painter, palette(), QRectF(event->rect()), marks);
}

void MarkdownText::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return QWidget::mousePressEvent(event);
    const QPointF point = event->position();
    layOut();
    m_pressedLink = m_layout.linkAt(point);
    const int row = m_layout.rowAt(point);
    const bool hadSelection = m_selectionRow >= 0;
    m_selectionRow = -1;
    m_selecting = false;
    // A press on a link starts no selection; it waits for the release. Elsewhere both ends begin
    // at the same position, an empty selection until a drag moves one of them.
    if (m_pressedLink.isEmpty() && row >= 0 && isSelectable(row)) {
        m_selectionRow = row;
        m_selectionAnchor = m_selectionPosition = m_layout.positionAt(row, point);
        m_selecting = true;
    }
    if (hadSelection || m_selecting)
        update();
}

void MarkdownText::mouseMoveEvent(QMouseEvent *event)
{
    const QPointF point = event->position();
    layOut();
    if (m_selecting && (event->buttons() & Qt::LeftButton)) {
        m_selectionPosition = m_layout.positionAt(m_selectionRow, point);
        update();
        return;
    }
    const int row = m_layout.rowAt(point);
    if (!m_layout.linkAt(point).isEmpty())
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
        // A click without a drag leaves the selection empty, and copySelection then does not touch
        // the clipboard.
        copySelection(true);
    }
    layOut();
    const QString link = m_layout.linkAt(event->position());
    // Opens only when press and release hit the same address, so sliding off a link cancels the
    // click.
    if (!m_pressedLink.isEmpty() && link == m_pressedLink)
        m_links.openReplyLink(QUrl(link, QUrl::StrictMode));
    m_pressedLink.clear();
}

QString MarkdownText::selectedText() const
{
    if (m_selectionRow < 0 || m_selectionAnchor == m_selectionPosition)
        return {};
    // Built from a block because the document is const here and a cursor on a document needs a
    // non-const pointer.
    QTextCursor cursor(m_layout.rowDocument(m_selectionRow)->begin());
    cursor.setPosition(m_selectionAnchor);
    // A drag backwards works too: anchor 8 and position 3 select the text from 3 to 8.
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

// Rows with 2, 0 and 1 links give (0, 0), (0, 1), (2, 0), so flat index 2 is the first link of row
// 2.
QList<std::pair<int, int>> MarkdownText::linkOrder() const
{
    QList<std::pair<int, int>> order;
    for (int row = 0; row < m_layout.rowCount(); ++row) {
        for (int link = 0; link < m_layout.rowLinks(row).size(); ++link)
            order.append({row, link});
    }
    return order;
}

void MarkdownText::linksChanged()
{
    const QList<std::pair<int, int>> order = linkOrder();
    // Tab reaches the view only while it holds a link.
    setFocusPolicy(order.isEmpty() ? Qt::ClickFocus : Qt::StrongFocus);
    // Links appended by a growing reply leave earlier indexes as they were; an index past the end
    // is dropped.
    if (m_focusedLink >= order.size())
        m_focusedLink = -1;
}

QString MarkdownText::focusedLink() const
{
    const QList<std::pair<int, int>> order = linkOrder();
    if (m_focusedLink < 0 || m_focusedLink >= order.size())
        return {};
    const auto [row, link] = order[m_focusedLink];
    return m_layout.rowLinks(row)[link].href;
}

// Tab enters at the first link and Shift+Tab at the last: index 2 of 3 links, or -1 when there are
// none. Other reasons, such as a click, leave the index alone.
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

// Steps through the links before letting the focus leave: with 3 links, Tab at index 1 moves to 2
// and is consumed, and the next Tab would reach 3, out of range, so QWidget moves the focus on.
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
    // With no link focused these keys go on to QWidget, which leaves them to the parent.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space)
        && !focusedLink().isEmpty()) {
        m_links.openReplyLink(QUrl(focusedLink(), QUrl::StrictMode));
        return;
    }
    QWidget::keyPressEvent(event);
}

void MarkdownText::contextMenuEvent(QContextMenuEvent *event)
{
    // Without a selection the event goes to the base class, which ignores it so that the parent
    // can show its own menu.
    if (selectedText().isEmpty())
        return QWidget::contextMenuEvent(event);
    QMenu menu(this);
    QAction *copy = menu.addAction(Tr::tr("コピー"));
    copy->setShortcut(QKeySequence::Copy);
    connect(copy, &QAction::triggered, this, [this] { copySelection(false); });
    menu.exec(event->globalPos());
}

} // namespace tovra
