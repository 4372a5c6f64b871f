/*
 * Draws one suggested link as a clickable tile with its title, note, query and address, in two
 * forms: a card of fixed size and a row whose height follows its text. The shape given to the
 * constructor selects the form, and the two subclasses at the end differ only in it. A card fits
 * the text to its room in shownLines; a row asks for the height its text needs through
 * contentHeight. paintEvent walks down the same parts with the same gaps, so a change to one has
 * to be made in the other.
 */
#include "views/suggestioncards.h"

#include "core/text/catalogue.h"
#include "widgets/applicationstyle.h"
#include "widgets/symbolicons.h"
#include "widgets/textpainting.h"
#include "widgets/textscaling.h"
#include "widgets/viewcolors.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace tovra {

namespace {

constexpr int padding = 8;
constexpr int cardWidth = 178;
constexpr int cardHeight = 124;
// Extra height below the card's outline for its shadow: the widget is 126 px high, the card 124.
constexpr int shadowRoom = 2;

} // namespace

SuggestionTile::SuggestionTile(const AppSettings &settings, SuggestionPanelItem item, std::function<void()> onActivate,
                               Shape shape, QWidget *parent)
    : QWidget(parent)
    , m_settings(settings)
    , m_item(std::move(item))
    , m_onActivate(std::move(onActivate))
    , m_shape(shape)
{
    setAttribute(Qt::WA_Hover);
    setFocusPolicy(Qt::TabFocus);
    setAccessibleName(m_item.title.isEmpty() ? m_item.url : m_item.title);
    setAccessibleDescription(m_item.note);
    if (m_shape.fixedSize) {
        setFixedSize(cardWidth, cardHeight + shadowRoom);
        // Both texts go into one arg call, so a "%2" within the title is left as it is.
        setToolTip(Tr::tr("%1\n%2").arg(m_item.title, m_item.url));
    } else {
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        setToolTip(m_item.url);
    }
    TextScaling::follow(settings, this, [this] {
        m_fonts.title = TextScaling::font(m_settings, TextStyle::Callout, QFont::DemiBold);
        m_fonts.note = TextScaling::font(m_settings, TextStyle::Caption);
        m_fonts.small = TextScaling::font(m_settings, TextStyle::Caption2);
        // The heights are computed from these fonts, so a new text size needs a new layout as well
        // as a repaint.
        updateGeometry();
        update();
    });
}

SuggestionTile::Lines SuggestionTile::linesFor(int textWidth) const
{
    return {TextPainting::lines(m_item.title, m_fonts.title, textWidth, 2),
            TextPainting::lines(m_item.note, m_fonts.note, textWidth, m_shape.noteLines)};
}

QRect SuggestionTile::contentRect() const
{
    // For a card the room is 162 × 108 at (8, 8); the strip for the shadow does not count.
    const QRect outline = m_shape.fixedSize ? QRect(0, 0, cardWidth, cardHeight) : rect();
    return outline.adjusted(padding, padding, -padding, -padding);
}

int SuggestionTile::bottomLinesHeight() const
{
    // The query line, the address line and the gap between them.
    return 2 * QFontMetrics(m_fonts.small).lineSpacing() + m_shape.spacing;
}

SuggestionTile::Lines SuggestionTile::shownLines() const
{
    const QRect content = contentRect();
    if (!m_shape.fixedSize)
        return linesFor(content.width());
    // How many lines of a font fit in a height: each but the last takes its line spacing.
    const auto fitting = [](const QFont &font, int room) {
        const QFontMetrics metrics(font);
        // With a height of 16 and a line spacing of 18, a room of 50 takes 1 + 34 / 18 = 2 lines.
        // A room below 16, even a negative one, takes none.
        return room < metrics.height() ? 0 : 1 + (room - metrics.height()) / metrics.lineSpacing();
    };
    // What is left for title and note above the two bottom lines and the gap before them.
    const int room = content.height() - bottomLinesHeight() - m_shape.spacing;
    const bool hasNote = !m_item.note.isEmpty();
    const int noteLine = hasNote ? m_shape.spacing + QFontMetrics(m_fonts.note).height() : 0;
    // The title keeps at least one line, and leaves one to the note when there is one.
    const int titleLines = std::clamp(fitting(m_fonts.title, room - noteLine), 1, 2);
    Lines lines;
    lines.title = TextPainting::lines(m_item.title, m_fonts.title, content.width(), titleLines);
    // Counts the lines really used, so a title that needs only one leaves the rest to the note.
    const int titleHeight = int(lines.title.size()) * QFontMetrics(m_fonts.title).lineSpacing();
    const int noteLines = std::min(m_shape.noteLines, fitting(m_fonts.note, room - titleHeight - m_shape.spacing));
    lines.note = TextPainting::lines(m_item.note, m_fonts.note, content.width(), noteLines);
    return lines;
}

int SuggestionTile::contentHeight(const Lines &lines) const
{
    const int titleHeight = int(lines.title.size()) * QFontMetrics(m_fonts.title).lineSpacing();
    const int noteHeight = int(lines.note.size()) * QFontMetrics(m_fonts.note).lineSpacing();
    const int smallHeight = QFontMetrics(m_fonts.small).lineSpacing();
    const bool notePart = m_shape.noteAlways || !m_item.note.isEmpty();
    // Title, query and address are always there, the note sometimes, with one gap fewer than
    // parts. A note that is always counted keeps its gap even when empty, as in paintEvent. With
    // line spacings of 18, 14 and 12, a gap of 3, two title lines and one note line, the sum is 36
    // + 14 + 24 + 9 = 83.
    const int parts = 3 + (notePart ? 1 : 0);
    return titleHeight + (notePart ? noteHeight : 0) + 2 * smallHeight + (parts - 1) * m_shape.spacing;
}

int SuggestionTile::heightForWidth(int width) const
{
    if (m_shape.fixedSize)
        return cardHeight + shadowRoom;
    return contentHeight(linesFor(width - 2 * padding)) + 2 * padding;
}

QSize SuggestionTile::sizeHint() const
{
    if (m_shape.fixedSize)
        return {cardWidth, cardHeight + shadowRoom};
    // The width a row has in the bubble: 340 less a margin of 12 on each side.
    const int width = 316;
    return {width, heightForWidth(width)};
}

void SuggestionTile::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF outline = m_shape.fixedSize ? QRectF(0, 0, cardWidth, cardHeight) : QRectF(rect());
    QPainterPath shape;
    // Moved in by half a pixel so that the 1 px border falls on whole pixels and inside the
    // outline.
    shape.addRoundedRect(outline.adjusted(0.5, 0.5, -0.5, -0.5), m_shape.radius, m_shape.radius);
    if (m_shape.shadow) {
        painter.setPen(Qt::NoPen);
        // The wider, fainter layer goes first and the narrower, darker one over it. The wider one
        // ends 2 px below the outline, just at the widget's edge, and the card painted next covers
        // the middle.
        for (int spread = 2; spread >= 1; --spread) {
            painter.setBrush(QColor(0, 0, 0, spread == 2 ? 12 : 20));
            painter.drawRoundedRect(outline.translated(0, 1).adjusted(-spread / 2.0, 0, spread / 2.0, spread / 2.0),
                                    m_shape.radius + spread / 2.0, m_shape.radius + spread / 2.0);
        }
    }
    const QColor orange = ViewColors::named(NamedColor::Orange, palette());
    painter.setPen(QPen(ViewColors::withOpacity(orange, m_hovering || hasFocus() ? 0.6 : m_shape.restingBorder), 1));
    painter.setBrush(palette().color(QPalette::Base));
    painter.drawPath(shape);
    if (hasFocus())
        FocusRing::draw(painter, outline, palette(), m_shape.radius);

    const QRect content = contentRect();
    const Lines lines = shownLines();
    const QFontMetrics small(m_fonts.small);
    const int bottomLines = bottomLinesHeight();
    // The top of the next line. drawText wants the baseline, so each draw adds the font's ascent.
    int y = content.top();
    auto drawLines = [&](const QStringList &texts, const QFont &font, const QColor &colour) {
        const QFontMetrics metrics(font);
        painter.setFont(font);
        painter.setPen(colour);
        for (const QString &line : texts) {
            painter.drawText(QPoint(content.left(), y + metrics.ascent()), line);
            y += metrics.lineSpacing();
        }
    };
    drawLines(lines.title, m_fonts.title, palette().color(QPalette::WindowText));
    if (m_shape.noteAlways || !m_item.note.isEmpty()) {
        y += m_shape.spacing;
        drawLines(lines.note, m_fonts.note, ViewColors::named(NamedColor::Secondary, palette()));
    }
    if (m_shape.fixedSize)
        y = content.bottom() + 1 - bottomLines; // pushed to the bottom of the card
    else
        y += m_shape.spacing;
    const int iconSide = small.ascent();
    painter.drawPixmap(QPoint(content.left(), y + (small.lineSpacing() - iconSide) / 2),
                       SymbolIcons::pixmap(Symbol::MagnifyingGlass, iconSide, orange, devicePixelRatioF()));
    // The query gets what remains right of the icon: with the left edge at 8 and an icon of 10 it
    // starts at 22 and has 148 px on a card.
    const int queryLeft = content.left() + iconSide + 4;
    painter.setFont(m_fonts.small);
    painter.setPen(orange);
    painter.drawText(QPoint(queryLeft, y + small.ascent()),
                     small.elidedText(m_item.query, Qt::ElideRight, content.right() + 1 - queryLeft));
    y += small.lineSpacing() + m_shape.spacing;
    painter.setPen(ViewColors::named(NamedColor::Tertiary, palette()));
    // Shortened in the middle, so both the start and the end of the address stay readable.
    painter.drawText(QPoint(content.left(), y + small.ascent()),
                     small.elidedText(m_item.url, Qt::ElideMiddle, content.width()));
}

void SuggestionTile::enterEvent(QEnterEvent *event)
{
    m_hovering = true;
    update();
    QWidget::enterEvent(event);
}

void SuggestionTile::leaveEvent(QEvent *event)
{
    m_hovering = false;
    update();
    QWidget::leaveEvent(event);
}

void SuggestionTile::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton) {
        m_pressed = true;
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

void SuggestionTile::mouseReleaseEvent(QMouseEvent *event)
{
    // A click needs the press and the release of the left button on this tile; dragging off before
    // letting go cancels it.
    const bool click = m_pressed && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
    m_pressed = false;
    if (click && m_onActivate)
        m_onActivate();
    // Still uses the tile after the callback, which therefore must not delete it directly.
    QWidget::mouseReleaseEvent(event);
}

void SuggestionTile::keyPressEvent(QKeyEvent *event)
{
    // Return, Enter and Space act like a click. Without a callback they go on to the parent like
    // other keys.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space)
        && m_onActivate) {
        m_onActivate();
        return;
    }
    QWidget::keyPressEvent(event);
}

// The card form: fixed size, with a shadow and a place for the note even when it is empty.
SuggestionPanel::SuggestionPanel(const AppSettings &settings, SuggestionPanelItem item,
                                 std::function<void()> onActivate, QWidget *parent)
    : SuggestionTile(settings, std::move(item), std::move(onActivate), {true, true, 2, 3, 10, 0.3, true}, parent)
{}

// The row form: as wide as its list, without a shadow, and with no gap for a missing note.
SuggestionBubbleRow::SuggestionBubbleRow(const AppSettings &settings, SuggestionPanelItem item,
                                         std::function<void()> onActivate, QWidget *parent)
    : SuggestionTile(settings, std::move(item), std::move(onActivate), {false, false, 3, 2, 8, 0.25, false}, parent)
{}

} // namespace tovra
