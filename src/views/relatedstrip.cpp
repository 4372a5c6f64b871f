/*
 * Shows related sessions as a row of hand-painted cards under a small header. The host passes
 * matches to setMatches(), which keeps the present cards if they would look the same and otherwise
 * replaces them all; a click hands the session's id to the callback given at construction. The
 * cards themselves are the record of what is shown, found again through cards() rather than kept
 * in a list. The preparing note follows the box's signal on its own, and colours are renewed on
 * palette changes.
 */
#include "views/relatedstrip.h"

#include "core/text/catalogue.h"
#include "core/text/dateformatters.h"
#include "widgets/applicationstyle.h"
#include "widgets/symbolicons.h"
#include "widgets/textscaling.h"
#include "widgets/viewcolors.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <cmath>

namespace tovra {

namespace {

// The platform's own sizes: these texts do not follow the text-size setting.
QFont platformFont(TextStyle style, std::optional<QFont::Weight> weight = std::nullopt)
{
    return TextScaling::font(TextScale::Standard, style, weight);
}

} // namespace

// The texts are fixed at construction and a card is not updated later; a match whose texts change
// gets a new card from setMatches().
RelatedCard::RelatedCard(const RelatedSessionsService::Match &match, QWidget *parent)
    : QAbstractButton(parent)
    , m_id(match.session.id)
    , m_title(titleText(match))
    , m_detail(detailText(match))
{
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setToolTip(helpText(match));
    // The texts are painted rather than held in labels, so assistive tools learn them from the
    // accessible name and description.
    setAccessibleName(m_title);
    setAccessibleDescription(m_detail);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QString RelatedCard::titleText(const RelatedSessionsService::Match &match)
{
    // An event title that is present but empty also falls back to the session's title.
    return match.session.eventTitle && !match.session.eventTitle->isEmpty() ? *match.session.eventTitle
                                                                            : match.session.title;
}

QString RelatedCard::helpText(const RelatedSessionsService::Match &match)
{
    return Tr::tr("関連理由: %1(スコア %2)").arg(match.reason, QString::number(match.score, 'f', 2));
}

QString RelatedCard::detailText(const RelatedSessionsService::Match &match)
{
    return Tr::tr("%1 · %2").arg(DateFormatters::dayWithWeekday().format(match.session.startedAt), match.reason);
}

QSize RelatedCard::sizeHint() const
{
    const QFontMetricsF title(platformFont(TextStyle::Callout), this);
    const QFontMetricsF detail(platformFont(TextStyle::Caption2), this);
    // The wider of the two lines decides, with 4 pixels to spare and a limit of 280. Lines of 150
    // and 200 pixels give 204, and 224 with the side margins added below.
    const double width =
        std::min(280.0, std::max(title.horizontalAdvance(m_title), detail.horizontalAdvance(m_detail)) + 4);
    // The 20 and 12 are twice the margins of 10 and 6 that paintEvent() takes off, and the 1 is
    // its gap between the lines; change them together.
    return {int(std::ceil(width)) + 20, int(std::ceil(title.height() + 1 + detail.height())) + 12};
}

void RelatedCard::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor text = palette().color(QPalette::WindowText);
    QPainterPath shape;
    // Half a pixel inwards keeps the antialiased edge inside the widget.
    shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    p.fillPath(shape, ViewColors::withOpacity(text, underMouse() || isDown() ? 0.12 : 0.06));
    if (hasFocus())
        FocusRing::draw(p, rect(), palette(), 8);
    const QRect inner = rect().adjusted(10, 6, -10, -6);
    const QFont titleFont = platformFont(TextStyle::Callout);
    const QFont detailFont = platformFont(TextStyle::Caption2);
    const QFontMetrics tm(titleFont, this);
    p.setFont(titleFont);
    p.setPen(text);
    // Texts wider than the limit in sizeHint() end in an ellipsis here; the tool tip still gives
    // the reason in full.
    p.drawText(QRect(inner.left(), inner.top(), inner.width(), tm.height()), Qt::AlignLeft | Qt::AlignVCenter,
               tm.elidedText(m_title, Qt::ElideRight, inner.width()));
    const QFontMetrics dm(detailFont, this);
    p.setFont(detailFont);
    p.setPen(ViewColors::named(NamedColor::Secondary, palette()));
    p.drawText(QRect(inner.left(), inner.top() + tm.height() + 1, inner.width(), dm.height()),
               Qt::AlignLeft | Qt::AlignVCenter, dm.elidedText(m_detail, Qt::ElideRight, inner.width()));
}

RelatedStrip::RelatedStrip(RelatedContextBox &box, SelectSession onSelect, QWidget *parent)
    : QWidget(parent)
    , m_box(box)
    , m_onSelect(std::move(onSelect))
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 8, 12, 8);
    layout->setSpacing(6);

    auto *header = new QHBoxLayout;
    header->setSpacing(6);
    m_icon = new QLabel(this);
    m_label = new QLabel(Tr::tr("関連"), this);
    m_label->setFont(platformFont(TextStyle::Callout, QFont::Medium));
    header->addWidget(m_icon);
    header->addWidget(m_label);
    header->addStretch(1);
    // Bar and text share one parent, so refreshPreparing() shows or hides both with a single call.
    m_preparing = new QWidget(this);
    auto *preparing = new QHBoxLayout(m_preparing);
    preparing->setContentsMargins(0, 0, 0, 0);
    preparing->setSpacing(6);
    auto *busy = new QProgressBar(m_preparing);
    busy->setRange(0, 0); // busy: no fraction is known
    busy->setFixedSize(40, 8);
    busy->setTextVisible(false);
    busy->setAccessibleName(Tr::tr("要約準備中…"));
    auto *preparingText = new QLabel(Tr::tr("要約準備中…"), m_preparing);
    preparingText->setFont(platformFont(TextStyle::Caption));
    preparing->addWidget(busy);
    preparing->addWidget(preparingText);
    header->addWidget(m_preparing);
    layout->addLayout(header);

    m_scroll = new QScrollArea(this);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setFocusPolicy(Qt::NoFocus); // a container: its cards are the stops
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setWidgetResizable(true);
    m_scroll->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_scroll->viewport()->setAutoFillBackground(false);
    m_scroll->setAutoFillBackground(false);
    QPalette clear = m_scroll->palette();
    // Only the base: the window colour tells the cards which appearance they paint in.
    clear.setColor(QPalette::Base, Qt::transparent);
    m_scroll->setPalette(clear);
    m_scroll->viewport()->setPalette(clear);
    m_scroll->viewport()->installEventFilter(this);
    // Made without a parent because setWidget() below hands it to the scroll area, which then owns
    // it.
    m_row = new QWidget;
    m_row->setAutoFillBackground(false);
    m_rowLayout = new QHBoxLayout(m_row);
    m_rowLayout->setContentsMargins(0, 0, 0, 2);
    m_rowLayout->setSpacing(8);
    // This stretch stays the last item: cards go in before it and are thus packed to the left.
    m_rowLayout->addStretch(1);
    m_scroll->setWidget(m_row);
    m_row->setAutoFillBackground(false); // setWidget() turned it on
    layout->addWidget(m_scroll);

    for (QLabel *label : {m_label, preparingText}) {
        QPalette p = label->palette();
        p.setColor(QPalette::WindowText, ViewColors::named(NamedColor::Secondary, p));
        label->setPalette(p);
    }
    connect(&m_box, &RelatedContextBox::isPreparingChanged, this, &RelatedStrip::refreshPreparing);
    refreshIcon();
    refreshPreparing();
    // Starts the strip hidden, as there are no matches yet.
    setMatches({});
}

void RelatedStrip::setMatches(const QList<RelatedSessionsService::Match> &matches)
{
    // The host hands the matches in again on every change of the history: cards that would
    // show the same stay.
    const QList<RelatedCard *> shown = cards();
    // With both ends given, lists of different lengths compare unequal; order counts too, so the
    // same matches rearranged rebuild the row.
    const bool same = std::equal(shown.cbegin(), shown.cend(), matches.cbegin(), matches.cend(),
                                 [](const RelatedCard *card, const RelatedSessionsService::Match &match) {
                                     return card->sessionID() == match.session.id
                                         && card->title() == RelatedCard::titleText(match)
                                         && card->detail() == RelatedCard::detailText(match)
                                         && card->toolTip() == RelatedCard::helpText(match);
                                 });
    // Two empty lists also compare equal, but must go on to the end, where the strip is hidden.
    if (same && !shown.isEmpty())
        return;
    for (RelatedCard *card : shown) {
        // The list may be rebuilt from a click of one of its own entries.
        card->hide();
        // Takes the card out of the row at once. Until the deferred deletion runs, cards() would
        // otherwise still find it and the next comparison would include it.
        card->setParent(nullptr);
        card->deleteLater();
    }
    int height = 0;
    for (const auto &match : matches) {
        auto *card = new RelatedCard(match, m_row);
        // The handler keeps its own copy of the id, since the match is a reference into the
        // caller's list.
        const QUuid id = match.session.id;
        connect(card, &QAbstractButton::clicked, this, [this, id] {
            if (m_onSelect)
                m_onSelect(id);
        });
        // The last index belongs to the stretch: with two cards in place the count is 3, and the
        // new card goes in at 2.
        m_rowLayout->insertWidget(m_rowLayout->count() - 1, card);
        card->show(); // added to a strip that may already be shown
        height = std::max(height, card->sizeHint().height());
    }
    // The tallest card sets the height; the 2 extra pixels make room for the row layout's bottom
    // margin.
    m_scroll->setFixedHeight(height + 2);
    setVisible(!matches.isEmpty());
}

QList<RelatedCard *> RelatedStrip::cards() const
{
    // Children come in the order they were added, which is the order of the matches; the
    // comparison in setMatches() relies on it.
    return m_row->findChildren<RelatedCard *>(Qt::FindDirectChildrenOnly);
}

void RelatedStrip::refreshPreparing()
{
    m_preparing->setVisible(m_box.isPreparing());
}

void RelatedStrip::refreshIcon()
{
    // Drawn for the screen's pixel ratio to stay sharp; the colour is fixed in the pixmap, so a
    // palette change needs a new one.
    m_icon->setPixmap(SymbolIcons::pixmap(Symbol::Link, 14, ViewColors::named(NamedColor::Secondary, palette()),
                                          devicePixelRatioF()));
}

bool RelatedStrip::eventFilter(QObject *watched, QEvent *event)
{
    // A wheel turned over the cards scrolls them sideways: there is no scroll bar to drag.
    if (watched == m_scroll->viewport() && event->type() == QEvent::Wheel) {
        auto *wheel = static_cast<QWheelEvent *>(event);
        const QPoint delta = wheel->angleDelta();
        QScrollBar *bar = m_scroll->horizontalScrollBar();
        // A sideways delta takes precedence over a vertical one. A usual wheel notch is 120 units
        // and moves the row by 60 pixels, towards the start when turned up; the scroll bar itself
        // stops the value at its ends.
        bar->setValue(bar->value() - (delta.x() != 0 ? delta.x() : delta.y()) / 2);
        // Consumes the event even when the row is already at its end, so the wheel does not scroll
        // anything around the strip.
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void RelatedStrip::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), ViewColors::barFill(palette()));
    p.setPen(ViewColors::separator(palette()));
    p.drawLine(rect().bottomLeft(), rect().bottomRight());
}

void RelatedStrip::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) {
        refreshIcon();
        // The search goes through all levels and so reaches the preparing text, which has no
        // member of its own. The icon is left out because its colour lies in its pixmap.
        for (QLabel *label : findChildren<QLabel *>()) {
            if (label == m_icon)
                continue;
            QPalette p = label->palette();
            p.setColor(QPalette::WindowText, ViewColors::named(NamedColor::Secondary, palette()));
            label->setPalette(p);
        }
    }
}

} // namespace tovra
