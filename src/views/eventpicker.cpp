/*
 * Builds the popup list of calendar events from which one is picked for a session. setState() is
 * the way in for data: it sets the busy bar, the messages and the unlink button and replaces the
 * rows. User actions go out as signals for the host to act on; the popup itself changes no record
 * and does not hide itself after a choice. Each EventRow paints itself from its own copy of an
 * event, and popUpAt() settles the size before it places and shows the popup.
 */
#include "views/eventpicker.h"

#include "core/text/catalogue.h"
#include "views/historydetailview.h"
#include "widgets/symbolicons.h"
#include "widgets/textpainting.h"
#include "widgets/textscaling.h"
#include "widgets/viewcolors.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace tovra {

namespace {

constexpr int kIcon = 16;

} // namespace

// m_detail is computed from the member m_event, not from the parameter, which has been moved from
// by then. Members are initialised in the order of their declaration, so m_event must stay
// declared before m_detail.
EventRow::EventRow(const AppSettings &settings, CalEvent event, bool linked, QWidget *parent)
    : QAbstractButton(parent)
    , m_settings(settings)
    , m_event(std::move(event))
    , m_linked(linked)
    , m_detail(detailText(m_event))
{
    setCursor(Qt::PointingHandCursor);
    // The row can be reached with Tab, but a click does not move the focus to it.
    setFocusPolicy(Qt::TabFocus);
    setAccessibleName(m_event.title);
    setAccessibleDescription(m_detail);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QString EventRow::detailText(const CalEvent &event)
{
    const QString range = HistoryDetailView::timeRange(event);
    if (event.attendees.isEmpty())
        return range;
    return Tr::tr("%1 · %2名").arg(range).arg(event.attendees.size());
}

QSize EventRow::sizeHint() const
{
    const QFontMetrics title(TextScaling::font(TextScale::Standard, TextStyle::Body));
    const QFontMetrics detail(TextScaling::font(TextScale::Standard, TextStyle::Caption2));
    // Must agree with paintEvent(): title line, 1 px gap, detail line, and 8 px shared above and
    // below. With lines of 17 and 13 px the row is 31 + 8 = 39 px high, and paintEvent() starts
    // the title at (39 - 31) / 2 = 4.
    return {200, std::max(kIcon, title.height() + 1 + detail.height()) + 8};
}

void EventRow::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (underMouse() || hasFocus())
        p.fillRect(rect(), ViewColors::withOpacity(palette().color(QPalette::Highlight), 0.14));
    const QColor tint = ViewColors::named(NamedColor::Blue, palette());
    const QPixmap icon =
        SymbolIcons::pixmap(m_linked ? Symbol::CheckmarkCircle : Symbol::Calendar, kIcon, tint, devicePixelRatioF());
    p.drawPixmap(QPoint(4, (height() - kIcon) / 2), icon);
    // The text begins after a 4 px inset, the icon and a 6 px gap, at x = 26, and stops 4 px
    // before the right edge: a row 296 px wide leaves 266 px, and both lines are cut to that.
    const int left = 4 + kIcon + 6;
    const int width = this->width() - left - 4;
    const QFont titleFont = TextScaling::font(TextScale::Standard, TextStyle::Body);
    const QFont detailFont = TextScaling::font(TextScale::Standard, TextStyle::Caption2);
    const QFontMetrics tm(titleFont);
    const QFontMetrics dm(detailFont);
    const int top = (height() - tm.height() - 1 - dm.height()) / 2;
    p.setFont(titleFont);
    p.setPen(palette().color(QPalette::WindowText));
    p.drawText(QRect(left, top, width, tm.height()), Qt::AlignLeft | Qt::AlignVCenter,
               tm.elidedText(m_event.title, Qt::ElideRight, width));
    p.setFont(detailFont);
    p.setPen(ViewColors::named(NamedColor::Secondary, palette()));
    p.drawText(QRect(left, top + tm.height() + 1, width, dm.height()), Qt::AlignLeft | Qt::AlignVCenter,
               dm.elidedText(m_detail, Qt::ElideRight, width));
}

EventPickerPopup::EventPickerPopup(const AppSettings &settings, QWidget *parent)
    : QFrame(parent, Qt::Popup)
    , m_settings(settings)
{
    setFrameShape(QFrame::StyledPanel);
    setFixedWidth(320);
    setMaximumHeight(360);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(8);

    auto *header = new QHBoxLayout;
    auto *title = new QLabel(Tr::tr("この時間帯の予定"), this);
    title->setFont(TextScaling::font(TextScale::Standard, TextStyle::Headline));
    header->addWidget(title);
    header->addStretch(1);
    m_busy = new QProgressBar(this);
    // A range of 0 to 0 makes QProgressBar a busy indicator without a percentage.
    m_busy->setRange(0, 0);
    m_busy->setFixedSize(36, 8);
    m_busy->setTextVisible(false);
    m_busy->setAccessibleName(Tr::tr("読み込み中"));
    header->addWidget(m_busy);
    m_reload = new QToolButton(this);
    m_reload->setAutoRaise(true);
    m_reload->setToolTip(Tr::tr("再取得"));
    m_reload->setAccessibleName(Tr::tr("再取得"));
    header->addWidget(m_reload);
    layout->addLayout(header);

    m_error = new QLabel(this);
    m_error->setTextFormat(Qt::PlainText);
    m_error->setWordWrap(true);
    m_error->setFont(TextScaling::font(TextScale::Standard, TextStyle::Caption));
    layout->addWidget(m_error);
    m_empty = new QLabel(Tr::tr("この時間帯に予定が見つかりませんでした。"), this);
    m_empty->setWordWrap(true);
    m_empty->setFont(TextScaling::font(settings, TextStyle::Callout));
    layout->addWidget(m_empty);

    auto *scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list = new QWidget;
    m_rows = new QVBoxLayout(m_list);
    m_rows->setContentsMargins(0, 0, 0, 0);
    m_rows->setSpacing(0);
    // The stretch keeps the rows at the top and must stay the last item, since setState() inserts
    // the rows before it.
    m_rows->addStretch(1);
    scroll->setWidget(m_list);
    layout->addWidget(scroll, 1);

    auto *line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    layout->addWidget(line);
    m_clear = new QPushButton(Tr::tr("予定リンクを解除"), this);
    m_clear->setFlat(true);
    layout->addWidget(m_clear, 0, Qt::AlignLeft);

    connect(m_reload, &QToolButton::clicked, this, &EventPickerPopup::reloadRequested);
    connect(m_clear, &QPushButton::clicked, this, &EventPickerPopup::clearRequested);
    refreshIcons();
    // Starts from a defined state, with the busy bar and the error hidden and unlinking disabled,
    // until the host sends its own.
    setState({}, false, std::nullopt, std::nullopt);
}

// Replaces the whole content on each call; nothing is carried over from the call before. A missing
// linkedTitle means that no event is linked, which disables the unlink button and leaves every row
// without a check mark.
void EventPickerPopup::setState(const QList<CalEvent> &candidates, bool loading, const std::optional<QString> &error,
                                const std::optional<QString> &linkedTitle)
{
    m_busy->setVisible(loading);
    m_error->setVisible(error.has_value());
    m_error->setText(error.value_or(QString()));
    // "Nothing found" is said only of a finished load that did not fail; otherwise it would stand
    // beside the busy bar or the error.
    m_empty->setVisible(!loading && candidates.isEmpty() && !error);
    m_clear->setEnabled(linkedTitle.has_value());
    // rows() returns a list of its own, so taking rows away from m_list inside the loop does not
    // disturb the iteration.
    for (EventRow *row : rows()) {
        // The list may be rebuilt from a click of one of its own entries.
        row->hide();
        // Taking the row out of m_list at once keeps rows() from finding it again. The object
        // itself must live until the event loop runs, because its clicked signal may still be on
        // the call stack.
        row->setParent(nullptr);
        row->deleteLater();
    }
    for (const CalEvent &event : candidates) {
        // The link is matched by title alone, so two candidates with the same title both get the
        // check mark.
        auto *row = new EventRow(m_settings, event, linkedTitle && *linkedTitle == event.title, m_list);
        // The lambda keeps a copy of the event: the loop's reference is not valid by the time of a
        // click.
        connect(row, &QAbstractButton::clicked, this, [this, event] { Q_EMIT chosen(event); });
        // The last index is the stretch: with two rows present count() is 3, and the new row goes
        // in at index 2, after them.
        m_rows->insertWidget(m_rows->count() - 1, row);
        row->show(); // added to a list that may already be shown
    }
    m_list->adjustSize();
    adjustSize();
}

QList<EventRow *> EventPickerPopup::rows() const
{
    return m_list->findChildren<EventRow *>(Qt::FindDirectChildrenOnly);
}

void EventPickerPopup::popUpAt(const QWidget &anchor)
{
    constexpr int gap = 4;
    const QRect below(anchor.mapToGlobal(QPoint(0, 0)), anchor.size());
    const QScreen *screen = anchor.screen();
    const QRect area = screen ? screen->availableGeometry() : QRect(below.topLeft(), QSize(1280, 800));
    // The height limit and adjustSize() come before the placing, which depends on the final
    // height().
    setMaximumHeight(std::min(360, area.height()));
    adjustSize();
    // QRect::bottom() is the last row inside the rectangle, hence the + 1. An anchor 24 px high at
    // y = 100 has bottom() 123, so the popup starts at 128, leaving 4 px free.
    QPoint at(below.left(), below.bottom() + 1 + gap);
    // Goes above only if it would overrun below and fits above. On a screen from 0 to 800, a popup
    // of 360 px for a 24 px anchor at y = 700 would end at 1088, so it moves to 700 - 4 - 360 =
    // 336.
    if (at.y() + height() > area.bottom() + 1 && below.top() - gap - height() >= area.top())
        at.setY(below.top() - gap - height());
    // The inner max keeps the upper bound from falling below the lower one, which std::clamp does
    // not allow; a popup wider than the area then sits at its left edge. The next line does the
    // same for the height.
    at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() + 1 - width())));
    at.setY(std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() + 1 - height())));
    move(at);
    show();
}

void EventPickerPopup::hideEvent(QHideEvent *event)
{
    QFrame::hideEvent(event);
    // Sent on every hide, whether from a click outside, Escape or the host's own hide().
    Q_EMIT dismissed();
}

// Icons are drawn in fixed colours and the tinted palettes are copies, so neither follows a theme
// change by itself; changeEvent() calls this again for each new palette.
void EventPickerPopup::refreshIcons()
{
    const QPalette &p = palette();
    m_reload->setIcon(
        SymbolIcons::icon(Symbol::ArrowClockwise, 16, p.color(QPalette::WindowText), devicePixelRatioF()));
    m_clear->setIcon(
        SymbolIcons::icon(Symbol::CalendarMinus, 16, ViewColors::named(NamedColor::Red, p), devicePixelRatioF()));
    QPalette red = m_clear->palette();
    red.setColor(QPalette::ButtonText, ViewColors::named(NamedColor::Red, p));
    m_clear->setPalette(red);
    QPalette orange = m_error->palette();
    orange.setColor(QPalette::WindowText, ViewColors::named(NamedColor::Orange, p));
    m_error->setPalette(orange);
    QPalette secondary = m_empty->palette();
    secondary.setColor(QPalette::WindowText, ViewColors::named(NamedColor::Secondary, p));
    m_empty->setPalette(secondary);
}

void EventPickerPopup::changeEvent(QEvent *event)
{
    QFrame::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        refreshIcons();
}

} // namespace tovra
