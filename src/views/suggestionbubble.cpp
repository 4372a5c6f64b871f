/*
 * Shows the live session's suggested links as a scrolling list in a bubble whose height the user
 * can drag. Suggestions go from follow to setSuggestions, which flattens the runs into items, and
 * rebuildRows then makes one row for each and picks the list or the empty text. The resize bar
 * only reports distances; the bubble adds them to the height it had when the drag began, limits
 * the sum and stores it. The settings, the store and the link opener are held by reference and
 * must outlive the bubble.
 */
#include "views/suggestionbubble.h"

#include "core/settings/appsettings.h"
#include "core/settings/settingsstore.h"
#include "core/text/catalogue.h"
#include "session/livesession.h"
#include "views/linkopening.h"
#include "views/suggestioncards.h"
#include "widgets/symbolicons.h"
#include "widgets/textpainting.h"
#include "widgets/textscaling.h"
#include "widgets/viewcolors.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

namespace tovra {

namespace {

constexpr int bubbleWidth = 340;

} // namespace

const QString SuggestionBubbleView::heightKey = QStringLiteral("suggestBubbleHeight");

double SuggestionBubbleView::storedHeight(const SettingsStore &defaults)
{
    // Any height is taken as stored; what cannot be one (not a number, not positive, beyond
    // what a window can be) counts as none.
    const double stored = reading::Number<double>::read(defaults, heightKey).value_or(defaultHeight);
    // A stored −5 or infinity gives 440, while 900 stays 900 even though it is above the limit for
    // drags.
    return std::isfinite(stored) && stored > 0 && stored < QWIDGETSIZE_MAX ? stored : defaultHeight;
}

BubbleResizeBar::BubbleResizeBar(QWidget *parent)
    : QWidget(parent)
{
    setFixedHeight(16);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setCursor(Qt::SizeVerCursor);
    setFocusPolicy(Qt::TabFocus);
    setAccessibleName(Tr::tr("高さを変更"));
    setToolTip(accessibleName());
}

void BubbleResizeBar::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), ViewColors::barFill(palette()));
    painter.setPen(ViewColors::separator(palette()));
    painter.drawLine(0, 0, width(), 0);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(ViewColors::withOpacity(ViewColors::named(NamedColor::Secondary, palette()), 0.5));
    // The grip is centred: at a width of 340 it runs from 148 to 192.
    painter.drawRoundedRect(QRectF((width() - 44) / 2.0, 6, 44, 5), 2.5, 2.5);
    if (hasFocus()) {
        painter.setPen(QPen(palette().color(QPalette::Highlight), 1.5));
        painter.setBrush(Qt::NoBrush);
        // The focus frame leaves 4 px at the sides of the grip and 3 px above and below it.
        painter.drawRoundedRect(QRectF((width() - 52) / 2.0, 3, 52, 11), 4, 4);
    }
}

void BubbleResizeBar::keyPressEvent(QKeyEvent *event)
{
    // The arrow keys move the grip by 20 px, as one drag each.
    if (event->key() == Qt::Key_Up || event->key() == Qt::Key_Down) {
        Q_EMIT dragged(event->key() == Qt::Key_Up ? -keyStep : keyStep);
        // Ending the drag drops the bubble's base height, so the next press counts from the new
        // height: Down twice from 440 gives 460, then 480. Without it, the second press would give
        // 460 again.
        Q_EMIT dragEnded();
        return;
    }
    QWidget::keyPressEvent(event);
}

void BubbleResizeBar::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return QWidget::mousePressEvent(event);
    // Taken in screen coordinates, because the bar itself moves as the bubble's height changes and
    // local positions would shift with it.
    m_start = event->globalPosition();
    m_moved = false;
}

void BubbleResizeBar::mouseMoveEvent(QMouseEvent *event)
{
    if (!m_start)
        return;
    const QPointF translation = event->globalPosition() - *m_start;
    // The drag begins once the pointer has moved by a pixel.
    if (!m_moved && std::max(std::abs(translation.x()), std::abs(translation.y())) < 1)
        return;
    // Once set, it stays set until the release, so moving back to the start still reports a
    // distance near 0 and restores the height.
    m_moved = true;
    Q_EMIT dragged(translation.y());
}

void BubbleResizeBar::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || !m_start)
        return;
    m_start.reset();
    // A plain click has sent no dragged signal, so there is no drag to end.
    if (m_moved)
        Q_EMIT dragEnded();
    m_moved = false;
}

// The members are initialised in the order the class declares them, and some need earlier ones:
// m_scroll takes m_body as its parent and m_rowsLayout takes m_rowsHolder.
SuggestionBubbleView::SuggestionBubbleView(const AppSettings &settings, SettingsStore &defaults, LinkOpening &links,
                                           std::function<void()> onClose, QWidget *parent)
    : QWidget(parent)
    , m_settings(settings)
    , m_defaults(defaults)
    , m_links(links)
    , m_onClose(std::move(onClose))
    , m_height(storedHeight(defaults))
    , m_count(new ToneLabel(this))
    , m_body(new QStackedWidget(this))
    , m_scroll(new QScrollArea(m_body))
    , m_rowsHolder(new QWidget)
    , m_rowsLayout(new QVBoxLayout(m_rowsHolder))
    , m_empty(new ToneLabel(m_body))
    , m_resizeBar(new BubbleResizeBar(this))
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *header = new QHBoxLayout;
    header->setContentsMargins(12, 12, 12, 8);
    header->setSpacing(6);
    auto *bulb = new QLabel(this);
    auto *title = new QLabel(Tr::tr("関連情報"), this);
    auto *close = new QToolButton(this);
    close->setAutoRaise(true);
    close->setToolTip(Tr::tr("閉じる"));
    close->setAccessibleName(Tr::tr("閉じる"));
    close->setFocusPolicy(Qt::TabFocus);
    connect(close, &QToolButton::clicked, this, [this] {
        if (m_onClose)
            m_onClose();
    });
    header->addWidget(bulb);
    header->addWidget(title);
    header->addWidget(m_count);
    header->addStretch(1);
    header->addWidget(close);
    column->addLayout(header);

    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setWidgetResizable(true);
    m_scroll->viewport()->setAutoFillBackground(false);
    m_rowsHolder->setAutoFillBackground(false);
    m_rowsLayout->setContentsMargins(12, 0, 12, 8);
    m_rowsLayout->setSpacing(8);
    // The stretch stays the last item and keeps a short list at the top; rebuildRows relies on it
    // being there.
    m_rowsLayout->addStretch(1);
    // The scroll area takes ownership of the holder, which was made without a parent.
    m_scroll->setWidget(m_rowsHolder);
    m_empty->setText(Tr::tr("まだ関連情報はありません。会話が進むと自動で表示されます。"));
    m_empty->setWordWrap(true);
    m_empty->setAlignment(Qt::AlignLeading | Qt::AlignTop);
    m_empty->setContentsMargins(12, 0, 12, 0);
    m_body->addWidget(m_scroll);
    m_body->addWidget(m_empty);
    column->addWidget(m_body, 1);
    column->addWidget(m_resizeBar);

    // Sets everything that depends on the text size or the palette, so it serves both kinds of
    // change. The icons are as high as a line of the title and grow with it.
    auto applyLook = [this, bulb, title, close] {
        title->setFont(TextScaling::font(m_settings, TextStyle::Headline));
        m_count->setFont(TextScaling::font(m_settings, TextStyle::Caption));
        m_empty->setFont(TextScaling::font(m_settings, TextStyle::Callout));
        const int side = QFontMetrics(title->font()).height();
        bulb->setPixmap(SymbolIcons::pixmap(Symbol::LightBulb, side, ViewColors::named(NamedColor::Orange, palette()),
                                            devicePixelRatioF()));
        close->setIcon(SymbolIcons::drawn(Symbol::CloseCircle, side,
                                          ViewColors::named(NamedColor::Secondary, palette()), devicePixelRatioF()));
        close->setIconSize(QSize(side, side));
    };
    m_count->setTone(NamedColor::Secondary);
    m_empty->setTone(NamedColor::Secondary);
    m_applyLook = applyLook;
    TextScaling::follow(settings, this, applyLook);

    connect(m_resizeBar, &BubbleResizeBar::dragged, this, [this](double translation) {
        // The translation is the whole distance since the drag began, so it is added to the height
        // at that moment: from 440, reports of 10 and 30 give 450 and 470, not 480. A report of
        // −300 gives 140, which is raised to 200.
        const double base = m_dragBaseHeight.value_or(m_height);
        if (!m_dragBaseHeight)
            m_dragBaseHeight = base;
        setContentHeight(std::clamp(base + translation, minimumHeight, maximumHeight));
    });
    connect(m_resizeBar, &BubbleResizeBar::dragEnded, this, [this] { m_dragBaseHeight.reset(); });

    // Sets the size without setContentHeight, so merely opening the bubble writes nothing to the
    // store.
    setFixedSize(bubbleWidth, int(std::lround(m_height)));
    rebuildRows();
}

void SuggestionBubbleView::setContentHeight(double height)
{
    m_height = height;
    // Written at each step of a drag, so the height is kept even if no dragEnded follows. The
    // store gets the exact value; only the widget's size is rounded.
    m_defaults.setDouble(heightKey, height);
    setFixedSize(bubbleWidth, int(std::lround(height)));
}

QSize SuggestionBubbleView::sizeHint() const
{
    return {bubbleWidth, int(std::lround(m_height))};
}

void SuggestionBubbleView::follow(const LiveSession &live)
{
    // With the bubble as context, the connection ends when either object is destroyed, so the
    // captured session is not used after its end.
    connect(&live, &LiveSession::changed, this, [this, &live](LiveSession::Field field) {
        if (field == LiveSession::Field::Suggestions)
            setSuggestions(live.suggestions());
    });
    // Shows what the session already holds; the signal tells only of later changes.
    setSuggestions(live.suggestions());
}

void SuggestionBubbleView::setSuggestions(const QList<WebSuggestion> &runs)
{
    QList<SuggestionPanelItem> panels = SuggestionPanelItem::flatten(runs);
    // Unchanged items keep their rows, and with them the keyboard focus and hover. Items without
    // any rows still lead to a rebuild.
    if (panels == m_panels && (!m_rows.isEmpty() || panels.isEmpty()))
        return;
    m_panels = std::move(panels);
    rebuildRows();
}

void SuggestionBubbleView::rebuildRows()
{
    qDeleteAll(m_rows);
    m_rows.clear();
    for (const SuggestionPanelItem &item : m_panels) {
        auto *row = new SuggestionBubbleRow(
            m_settings, item, [this, url = item.url] { m_links.openSuggestion(url); }, m_rowsHolder);
        // The index is that of the stretch, so rows keep the order of m_panels above it: with two
        // rows in place the count is 3 and the next goes in at 2.
        m_rowsLayout->insertWidget(m_rowsLayout->count() - 1, row);
        m_rows.append(row);
    }
    m_count->setText(countText());
    m_count->setVisible(!m_panels.isEmpty());
    m_body->setCurrentWidget(m_panels.isEmpty() ? static_cast<QWidget *>(m_empty) : m_scroll);
}

QString SuggestionBubbleView::countText() const
{
    if (m_panels.isEmpty())
        return {};
    return Tr::tr("%n 件", nullptr, int(m_panels.size()));
}

bool SuggestionBubbleView::showsEmptyText() const
{
    return m_body->currentWidget() == m_empty;
}

void SuggestionBubbleView::changeEvent(QEvent *event)
{
    // m_applyLook is empty until the constructor has filled it, and a change event may come before
    // that.
    if (event->type() == QEvent::PaletteChange && m_applyLook)
        m_applyLook();
    QWidget::changeEvent(event);
}

void SuggestionBubbleView::keyPressEvent(QKeyEvent *event)
{
    // Keys that a focused row or the resize bar does not use travel up to here, so Escape works
    // from them too. Without a close callback, it goes on to the parent.
    if (event->key() == Qt::Key_Escape && m_onClose) {
        m_onClose();
        return;
    }
    QWidget::keyPressEvent(event);
}

} // namespace tovra
