/*
 * Builds a row of suggestion tiles from a list of cards and slides it sideways one tile at a time.
 * The paging buttons and the arrow keys both end in step, which moves the index, and scrollToCard
 * then animates the hidden horizontal scroll bar to that tile. setPanels replaces all tiles
 * whenever the list differs and decides whether paging is possible, whether to return to the start
 * and which tiles fade in. The list of items and the list of tiles run parallel, so an index into
 * one is valid for the other.
 */
#include "views/suggestionstrip.h"

#include "core/text/catalogue.h"
#include "views/linkopening.h"
#include "views/suggestioncards.h"
#include "widgets/symbolicons.h"
#include "widgets/viewcolors.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPropertyAnimation>
#include <QScrollBar>
#include <QSet>

namespace tovra {

namespace {

constexpr int stripHeight = 144;

// The strip's scroll view: no Tab stop of its own (the cards are), it turns the arrow keys that
// come up from a card into paging.
class StripScrollArea final : public QScrollArea
{
public:
    // The strip is kept apart from the Qt parent because the scroll area calls step on it
    // directly.
    StripScrollArea(SuggestionStripView *strip, QWidget *parent)
        : QScrollArea(parent)
        , m_strip(strip)
    {}

protected:
    void keyPressEvent(QKeyEvent *event) override
    {
        // Accepted here so that the scroll area's own arrow-key scrolling does not move the row as
        // well and leave the index behind.
        if (event->key() == Qt::Key_Left || event->key() == Qt::Key_Right) {
            m_strip->step(event->key() == Qt::Key_Left ? -1 : 1);
            event->accept();
            return;
        }
        QScrollArea::keyPressEvent(event);
    }

private:
    SuggestionStripView *m_strip;
};

} // namespace

StripPagingButton::StripPagingButton(bool forward, QWidget *parent)
    : QWidget(parent)
    , m_forward(forward)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    // 6 px on either side of the 30 px circle that paintEvent draws. The width stays when the
    // button is inactive, so the cards do not shift.
    setFixedWidth(42);
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(forward ? Tr::tr("次へ") : Tr::tr("前へ"));
    setToolTip(accessibleName());
}

void StripPagingButton::setActive(bool active)
{
    m_active = active;
    // Lets clicks pass through to what lies beneath while nothing is drawn.
    setAttribute(Qt::WA_TransparentForMouseEvents, !active);
    update();
}

void StripPagingButton::mousePressEvent(QMouseEvent *event)
{
    m_pressed = event->button() == Qt::LeftButton && m_active;
}

void StripPagingButton::mouseReleaseEvent(QMouseEvent *event)
{
    // Counts as a click only if the press began here, the button is still active and the pointer
    // has not left it; setActive(false) between press and release cancels it.
    const bool click = m_pressed && m_active && rect().contains(event->position().toPoint());
    m_pressed = false;
    if (click)
        Q_EMIT clicked();
}

void StripPagingButton::paintEvent(QPaintEvent *)
{
    if (!m_active)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Centred vertically: at the strip's height of 144 the circle begins at y = 57.
    const QRectF circle(6, (height() - 30) / 2.0, 30, 30);
    painter.setBrush(ViewColors::withOpacity(palette().color(QPalette::Button), 0.92));
    painter.setPen(QPen(ViewColors::separator(palette()), 1));
    // Half a pixel inwards, so that the 1 px outline falls on whole pixels and stays inside the
    // circle's square.
    painter.drawEllipse(circle.adjusted(0.5, 0.5, -0.5, -0.5));
    const int side = 14;
    const QPixmap chevron = SymbolIcons::drawn(m_forward ? Symbol::ChevronRight : Symbol::ChevronLeft, side,
                                               palette().color(QPalette::ButtonText), devicePixelRatioF());
    painter.drawPixmap(QPointF(circle.center().x() - side / 2.0, circle.center().y() - side / 2.0), chevron);
}

SuggestionStripView::SuggestionStripView(const AppSettings &settings, LinkOpening &links, QWidget *parent)
    : QWidget(parent)
    , m_settings(settings)
    , m_links(links)
    , m_scroll(new StripScrollArea(this, this))
    , m_content(new QWidget)
    , m_row(new QHBoxLayout(m_content))
    , m_back(new StripPagingButton(false, this))
    , m_forward(new StripPagingButton(true, this))
    , m_animation(new QPropertyAnimation(m_scroll->horizontalScrollBar(), "value", this))
{
    // The initializers above follow the order of the members: the row needs m_content and the
    // animation needs the scroll area's bar, so both must be declared after them.
    setFixedHeight(stripHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(m_back);
    layout->addWidget(m_scroll, 1);
    layout->addWidget(m_forward);

    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setFocusPolicy(Qt::NoFocus);
    m_scroll->setAccessibleName(Tr::tr("関連情報"));
    m_scroll->viewport()->setAutoFillBackground(false);
    m_content->setAutoFillBackground(false);
    m_row->setContentsMargins(6, 8, 6, 8);
    m_row->setSpacing(8);
    // The stretch stays the last entry of the row and takes the spare width, keeping a few cards
    // at the left.
    m_row->addStretch(1);
    // The scroll area takes ownership of m_content, which was made without a parent.
    m_scroll->setWidget(m_content);
    m_scroll->setWidgetResizable(true);

    m_animation->setDuration(300);
    m_animation->setEasingCurve(QEasingCurve::InOutQuad);
    connect(m_back, &StripPagingButton::clicked, this, [this] { step(-1); });
    connect(m_forward, &StripPagingButton::clicked, this, [this] { step(1); });
    // Run once with no cards to make both buttons inactive, as they start out active.
    setPanels({});
}

void SuggestionStripView::setPanels(const QList<SuggestionPanelItem> &panels)
{
    const QString oldFirst = m_panels.isEmpty() ? QString() : m_panels.first().id;
    const bool hadCards = !m_cards.isEmpty();
    // An empty list is let through even when nothing changed; the constructor's call depends on
    // it.
    if (panels == m_panels && !m_cards.isEmpty())
        return;
    // Taken before m_panels is overwritten, to tell later which cards are new.
    QSet<QString> oldIDs;
    for (const SuggestionPanelItem &item : std::as_const(m_panels))
        oldIDs.insert(item.id);
    m_panels = panels;
    qDeleteAll(m_cards);
    m_cards.clear();
    for (const SuggestionPanelItem &item : m_panels) {
        // The url is captured by value, so the action does not depend on the list, which the next
        // setPanels replaces.
        auto *card = new SuggestionPanel(
            m_settings, item, [this, url = item.url] { m_links.openSuggestion(url); }, m_content);
        // Before the stretch: with two cards in the row count() is 3 and the third goes in at 2.
        m_row->insertWidget(m_row->count() - 1, card, 0, Qt::AlignVCenter);
        m_cards.append(card);
    }
    const bool paging = m_panels.size() > 1;
    m_back->setActive(paging);
    m_forward->setActive(paging);
    const QString newFirst = m_panels.isEmpty() ? QString() : m_panels.first().id;
    // Needs cards from before, so the first filling neither scrolls nor fades. If the first card
    // is the same, the index and the scroll position are left alone.
    if (newFirst != oldFirst && hadCards) {
        m_index = 0;
        if (!m_panels.isEmpty())
            scrollToCard(0);
        // The cards a new run brought fade in.
        for (SuggestionPanel *card : std::as_const(m_cards)) {
            if (oldIDs.contains(card->item().id))
                continue;
            auto *effect = new QGraphicsOpacityEffect(card);
            effect->setOpacity(0);
            card->setGraphicsEffect(effect);
            // No start value is set, so the fade begins at the effect's current opacity, 0. Effect
            // and animation belong to the card and go with it if the cards are replaced midway.
            auto *fade = new QPropertyAnimation(effect, "opacity", card);
            fade->setDuration(350);
            fade->setEasingCurve(QEasingCurve::OutCubic);
            fade->setEndValue(1.0);
            // Removing the effect deletes it and lets the card paint directly again.
            connect(fade, &QPropertyAnimation::finished, card, [card] { card->setGraphicsEffect(nullptr); });
            fade->start(QAbstractAnimation::DeleteWhenStopped);
        }
    }
}

void SuggestionStripView::step(int step)
{
    if (m_panels.isEmpty())
        return;
    const int count = int(m_panels.size());
    // Stops at the ends instead of wrapping: with 3 cards, index 2 and step 1 give min(2, 3) = 2.
    // It counts from the last index, not from the bar, so quick clicks during an animation add up.
    m_index = std::min(count - 1, std::max(0, m_index + step));
    scrollToCard(m_index);
}

void SuggestionStripView::scrollToCard(int index)
{
    // Lays the row out now; cards just inserted would otherwise not have their x() yet.
    m_row->activate();
    QScrollBar *bar = m_scroll->horizontalScrollBar();
    // With 178 px cards, an 8 px gap and a 6 px margin, card 2 lies at 6 + 2 × 186 = 378. If the
    // bar ends at 300 the target is 300, and the card stops short of the left edge.
    m_scrollTarget = std::clamp(m_cards[index]->x(), bar->minimum(), bar->maximum());
    m_animation->stop();
    // From where the bar is now, so a paging that interrupts another goes on without a jump.
    m_animation->setStartValue(bar->value());
    m_animation->setEndValue(m_scrollTarget);
    m_animation->start();
}

} // namespace tovra
