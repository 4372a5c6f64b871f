/*
 * Scrolls and paints a timeline whose rows have their own heights, kept in parallel arrays:
 * m_heights, m_texts and m_tops. The model's signals and a resize, font or palette change lead
 * through measuring to updateTops, then updateScrollBar, which ends in notifyGeometry. Until the
 * first resize sets m_width, nothing is measured and the model's row signals leave the arrays
 * alone. Painting and hit testing both start from rowAt's binary search in m_tops and shift
 * content coordinates by the scroll offset. measure and paintRow must use the same paddings, fonts
 * and wrap widths, since a row is painted in the rectangle its measuring gave it.
 */
#include "views/timelinelist.h"

#include "core/records/sessionpersistence.h"
#include "core/settings/appsettings.h"
#include "core/text/catalogue.h"
#include "views/markdownlayout.h"
#include "views/speakerpalette.h"
#include "views/timelineaccessible.h"
#include "views/timelinemodel.h"
#include "widgets/symbolicons.h"
#include "widgets/textscaling.h"
#include "widgets/viewcolors.h"

#include <QClipboard>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QHelpEvent>
#include <QLinearGradient>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QTextLayout>
#include <QToolTip>

#include <algorithm>
#include <cmath>
#include <utility>

namespace tovra {

namespace {

// measure, chipRect, the tooltip test and paintRow read these same paddings, so a change here
// moves height, hit area and drawing together.
constexpr int segmentPadV = 3;
constexpr int segmentPadH = 6;
constexpr int headerSpacing = 6;
constexpr int bubblePad = TimelineListView::bubblePadding;
constexpr int bubbleSideRoom = TimelineListView::bubbleSideRoom; // a spacer of at least 40 and a spacing of 8
constexpr int volatilePadV = 4;
constexpr int volatilePadH = 8;

// The size of a wrapped text. naturalWidth is what the widest line really uses, often less than
// the wrap width, which lets a bubble shrink to a short question.
struct Laid
{
    qreal height = 0;
    qreal naturalWidth = 0;
};

// Breaks the layout's text at width and stacks the lines downwards from y = 0. The layout must
// have its text and font before the call, and can be drawn after it.
Laid layOut(QTextLayout &layout, qreal width)
{
    QTextOption option;
    // Breaks inside a word when the word alone is wider than the line, so a long address stays
    // within its row.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    Laid laid;
    layout.beginLayout();
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        // The width can come in negative: at the narrowest row of 40, a bubble leaves 40 − 48 − 20
        // = −28 for its text.
        line.setLineWidth(std::max<qreal>(width, 1));
        // The line sits at the height summed so far, so its own height is added after it has been
        // placed.
        line.setPosition(QPointF(0, laid.height));
        laid.height += line.height();
        laid.naturalWidth = std::max(laid.naturalWidth, line.naturalTextWidth());
    }
    layout.endLayout();
    return laid;
}

// The ranges set colours alone, which leave the line breaks as they are, so a height measured
// without search marks still holds when they are drawn.
QList<QTextLayout::FormatRange> searchFormats(const QString &text, const TimelineModel &model, const QPalette &palette)
{
    QList<QTextLayout::FormatRange> formats;
    const auto &focus = model.searchFocus();
    if (!focus || focus->query.isEmpty())
        return formats;
    const ViewColors::SearchMark look = ViewColors::searchMark(palette);
    for (const auto &mark : HistorySearch::highlighted(text, focus->query)) {
        QTextLayout::FormatRange range{};
        range.start = int(mark.start);
        range.length = int(mark.length);
        range.format.setBackground(look.fill);
        range.format.setForeground(look.text);
        formats.append(range);
    }
    return formats;
}

// What a bubble drawn as plain text shows: a question as typed, "…" for an answer still empty.
QString plainBody(const ChatMessage &message)
{
    if (message.text.isEmpty() && message.isStreaming)
        return QStringLiteral("…");
    return message.text;
}

// An answer's text is drawn in reduced Markdown; a question and the placeholder are plain text.
bool isMarkdown(const ChatMessage &message)
{
    return message.role == ChatMessage::Role::Assistant && !(message.text.isEmpty() && message.isStreaming);
}

// Decides in both measure and paintRow whether a line gets a header row. Were the two to differ,
// the text would be drawn lower or higher than the room kept for it.
bool hasHeader(const TranscriptSegment &s)
{
    return s.speakerID || s.start || s.audioStart || (s.corrected && s.originalText);
}

QFont italic(QFont font)
{
    font.setItalic(true);
    return font;
}

} // namespace

// A message's bubble laid out in a row's rectangle: what paintRow draws and where a click on a
// link lands.
struct TimelineListView::LaidMessage
{
    QString plain; // a question or the placeholder
    QTextLayout layout; // of plain
    // Borrowed from m_answers and null for plain text. A model reset clears that map, so a
    // LaidMessage serves one paint or one hit test and is then dropped.
    const MarkdownLayout *answer = nullptr; // an answer's text
    QRect bubble;
    QPointF textOrigin;
    int labelWidth = 0;
};

namespace {

// The room for the icon, a square as high as the caption, then a gap of 4 and the label: 15 + 4 +
// 40 = 59. It is the least width of a bubble's content, so a one-word message still shows its
// label.
int labelWidthOf(const ChatMessage &message, const QFontMetrics &caption)
{
    const QString labelText = message.role == ChatMessage::Role::Assistant ? Tr::tr("AI 回答") : Tr::tr("質問");
    return caption.height() + 4 + caption.horizontalAdvance(labelText);
}

} // namespace

// Finds or makes the cached layout for a message's id, brings it up to date with the text and lays
// it out at the bubble's width. The reference stays good while other answers are added, as
// std::map does not move its elements, but not past a model reset.
const TimelineListView::Answer &TimelineListView::answerFor(const ChatMessage &message, int maxWidth,
                                                            int minWidth) const
{
    Answer &answer = m_answers[message.id];
    if (!answer.layout)
        answer.layout = std::make_unique<MarkdownLayout>(m_settings);
    const bool changed = answer.layout->setText(message.text, palette().color(QPalette::Link));
    // The bubble's width is worked out again when the text or one of its bounds is another than
    // last time; otherwise the stored width stands.
    if (changed || answer.maxWidth != maxWidth || answer.minWidth != minWidth) {
        // The bubble is as wide as the widest row needs, within the room there is.
        answer.maxWidth = maxWidth;
        answer.minWidth = minWidth;
        const int room = std::max(maxWidth, 1);
        // With a room of 400 and a label of 59, a natural width of 250 gives 250, one of 30 gives
        // 59 and one of 900 gives 400. The room wins even over the label.
        answer.width = std::min(room, std::max(answer.layout->naturalWidth(room), minWidth));
    }
    answer.layout->layOut(answer.width);
    return answer;
}

// The layouts are kept as objects and rebuilt in place. A caller must measure the rows afterwards,
// because m_heights still holds the heights from before.
void TimelineListView::rebuildAnswers()
{
    for (auto &[id, answer] : m_answers) {
        answer.layout->rebuild(palette().color(QPalette::Link));
        // No longer matches the room asked for, so the next answerFor takes the bubble's width
        // afresh even though the view's width is the same.
        answer.maxWidth = -1;
    }
}

// Asks answerFor for the same bounds as measure does. Other bounds would lay the shared cache
// entry out at a width the row's height was not measured for.
const MarkdownLayout *TimelineListView::answerLayout(int row) const
{
    const ChatMessage *message = m_model.messageAt(row);
    if (!message || !isMarkdown(*message) || m_width < 0)
        return nullptr;
    const QFontMetrics caption(TextScaling::font(m_settings, TextStyle::Caption));
    return answerFor(*message, m_width - bubbleSideRoom - 2 * bubblePad, labelWidthOf(*message, caption)).layout.get();
}

// Places a message in rect and answers in rect's own coordinates, so linkAt and paintRow both pass
// the row already shifted by the scroll offset. The wrap width comes from rect's width, which
// rowRect takes from m_width.
std::unique_ptr<TimelineListView::LaidMessage> TimelineListView::layMessage(const ChatMessage &message,
                                                                            const QRect &rect) const
{
    const QFont title3 = TextScaling::font(m_settings, TextStyle::Title3);
    const QFontMetrics caption(TextScaling::font(m_settings, TextStyle::Caption));
    const bool assistant = message.role == ChatMessage::Role::Assistant;
    auto laid = std::make_unique<LaidMessage>();
    laid->labelWidth = labelWidthOf(message, caption);
    const int maxContent = rect.width() - bubbleSideRoom - 2 * bubblePad;
    int contentWidth = 0;
    if (isMarkdown(message)) {
        const Answer &answer = answerFor(message, maxContent, laid->labelWidth);
        laid->answer = answer.layout.get();
        contentWidth = answer.width;
    } else {
        laid->plain = plainBody(message);
        laid->layout.setText(laid->plain);
        laid->layout.setFont(title3);
        // The placeholder is not part of the message, so a search does not mark it.
        if (!(message.text.isEmpty() && message.isStreaming))
            laid->layout.setFormats(searchFormats(laid->plain, m_model, palette()));
        const Laid text = layOut(laid->layout, maxContent);
        // Rounded up, so that the widest line does not lose a fraction of a pixel, then held
        // between the label's width and the room.
        contentWidth = std::min(maxContent, int(std::ceil(std::max<qreal>(text.naturalWidth, laid->labelWidth))));
    }
    const int bubbleWidth = contentWidth + 2 * bubblePad;
    // QRect::right() is the last pixel inside, hence the + 1: in a row from 16 that is 400 wide,
    // right() is 415, and a bubble of 120 starts at 416 − 120 = 296.
    const int left = assistant ? rect.left() : rect.right() + 1 - bubbleWidth;
    laid->bubble = QRect(left, rect.top(), bubbleWidth, rect.height());
    // The same 3 under the caption is counted in measure; the two must change together.
    laid->textOrigin = QPointF(left + bubblePad, rect.top() + bubblePad + caption.height() + 3);
    return laid;
}

// Turns the point into a row, lays that row's bubble out as painting does, and asks the answer's
// layout in coordinates relative to the text's origin. rowAt gives the nearest row even for a
// point in a gap, so the layout has the last word on a hit.
std::optional<QString> TimelineListView::linkAt(const QPoint &pos) const
{
    const int offset = verticalScrollBar()->value();
    const int row = rowAt(pos.y() + offset);
    const ChatMessage *message = m_model.messageAt(row);
    // Above the top margin the rows are painted over, so a link scrolled up there must not react.
    // Past this test laid->answer is set, as layMessage fills it for the messages isMarkdown
    // accepts.
    if (!message || !isMarkdown(*message) || pos.y() < m_topMargin)
        return std::nullopt;
    const auto laid = layMessage(*message, rowRect(row).translated(0, -offset));
    const QString link = laid->answer->linkAt(QPointF(pos) - laid->textOrigin);
    if (link.isEmpty())
        return std::nullopt;
    return link;
}

TimelineListView::TimelineListView(const AppSettings &settings, TimelineModel &model, QWidget *parent)
    : QAbstractScrollArea(parent)
    , m_settings(settings)
    , m_model(model)
{
    // Assistive technology reads the rows as the items of a list (timelineaccessible.h); known
    // before anything below can ask for this view's accessible.
    TimelineAccessible::install();
    setFrameShape(QFrame::NoFrame);
    // Rows wrap to the viewport's width, which leaves nothing to scroll sideways.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    viewport()->setAutoFillBackground(false);
    viewport()->setMouseTracking(true); // the hand over links of answers
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(Tr::tr("文字起こし"));
    verticalScrollBar()->setSingleStep(24);

    connect(&m_model, &QAbstractItemModel::rowsInserted, this, [this](const QModelIndex &, int first, int last) {
        // Rows that arrive before the first resize are not lost: remeasureAll reads the model's
        // whole row count once a width is known.
        if (m_width < 0)
            return;
        const auto count = size_t(last - first + 1);
        // The texts must grow and the kept rows be renumbered before anything is measured, because
        // measure stores into m_texts by row and, through keepLayout, may release the layout of
        // another row by its number.
        m_texts.insert(m_texts.begin() + first, count, LaidText());
        shiftKeptLayouts(first, int(count));
        std::vector<int> added;
        added.reserve(count);
        for (int row = first; row <= last; ++row)
            added.push_back(measure(row, m_width, m_texts[size_t(row)]));
        m_heights.insert(m_heights.begin() + first, added.begin(), added.end());
        m_tops.resize(m_heights.size() + 1);
        updateTops(first);
        updateScrollBar();
        viewport()->update();
    });
    connect(&m_model, &QAbstractItemModel::rowsRemoved, this, [this](const QModelIndex &, int first, int last) {
        if (m_width < 0)
            return;
        m_heights.erase(m_heights.begin() + first, m_heights.begin() + last + 1);
        m_texts.erase(m_texts.begin() + first, m_texts.begin() + last + 1);
        // The count is negative for a removal: rows 3 to 5 give 3 − 5 − 1 = −3.
        shiftKeptLayouts(first, first - last - 1);
        m_tops.resize(m_heights.size() + 1);
        updateTops(first);
        updateScrollBar();
        viewport()->update();
    });
    connect(&m_model, &QAbstractItemModel::modelReset, this, [this] {
        // The cached answers go first, since the reset model may hold other messages.
        m_answers.clear();
        remeasureAll();
        viewport()->update();
    });
    // Repaints without measuring, so this signal suits changes that leave the rows' heights alone;
    // one that alters a height has to come as dataChanged.
    connect(&m_model, &TimelineModel::repaintNeeded, viewport(), qOverload<>(&QWidget::update));
    connect(&m_model, &QAbstractItemModel::dataChanged, this,
            [this](const QModelIndex &from, const QModelIndex &to) { remeasure(from.row(), to.row()); });
    TextScaling::follow(settings, this, [this] {
        // The answers come before the rows, as measure takes an answer's height from its rebuilt
        // layout.
        rebuildAnswers();
        remeasureAll();
        viewport()->update();
    });
}

TimelineListView::~TimelineListView() = default;

void TimelineListView::setTopMargin(int margin)
{
    if (margin == m_topMargin)
        return;
    m_topMargin = margin;
    // The margin shifts the rows without changing their heights, so new tops are enough. Before
    // the first width there are no tops to shift.
    if (m_width >= 0) {
        updateTops(0);
        updateScrollBar();
    }
    viewport()->update();
}

int TimelineListView::contentHeight() const
{
    // Both branches agree on an empty list: once measured, m_tops holds the single value margin +
    // inset, and adding inset gives the same margin + 2 · inset.
    return m_tops.empty() ? m_topMargin + 2 * inset : m_tops.back() + inset;
}

// Gives a null rectangle for a row out of range or not yet measured, which scrollToCentre tests
// for.
QRect TimelineListView::rowRect(int row) const
{
    if (row < 0 || row + 1 >= int(m_tops.size()))
        return {};
    return QRect(inset, m_tops[row], std::max(m_width, 1), m_heights[row]);
}

// Takes the last row whose top is at or above contentY. With tops 16 and 48 and the end at 78, y =
// 40 in the gap gives row 0, y = 5 is clamped up to row 0 and y = 500 gives row 1. It returns −1
// for an empty list alone, so a caller needing a true hit must also test the row's rectangle.
int TimelineListView::rowAt(int contentY) const
{
    if (m_heights.empty())
        return -1;
    // The last entry of m_tops is the end of the content and not a row's top, so the search leaves
    // it out.
    auto it = std::upper_bound(m_tops.begin(), m_tops.end() - 1, contentY);
    return std::clamp(int(it - m_tops.begin()) - 1, 0, int(m_heights.size()) - 1);
}

int TimelineListView::centreRow() const
{
    return rowAt(verticalScrollBar()->value() + viewport()->height() / 2);
}

// Zero at the very end and negative when the content is shorter than the view: 300 of content in a
// viewport of 500 gives −200.
int TimelineListView::distanceToEnd() const
{
    return contentHeight() - (verticalScrollBar()->value() + viewport()->height());
}

void TimelineListView::scrollToEnd()
{
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

void TimelineListView::scrollToCentre(int row)
{
    const QRect r = rowRect(row);
    if (r.isNull())
        return;
    // The scroll bar clamps the value to its range, so rows near the start or the end come as
    // close to the centre as the content allows.
    verticalScrollBar()->setValue(r.center().y() - viewport()->height() / 2);
}

void TimelineListView::resizeEvent(QResizeEvent *event)
{
    QAbstractScrollArea::resizeEvent(event);
    const int width = std::max(viewport()->width() - 2 * inset, 40);
    if (width != m_width) {
        // Asked before the rows are measured anew, because the new heights would hide where the
        // view stood. The test of m_width leaves out the first layout, which has no earlier
        // position to keep.
        const bool atEnd = m_width >= 0 && distanceToEnd() <= 0;
        m_width = width;
        remeasureAll();
        if (atEnd)
            scrollToEnd();
    } else {
        // A view made shorter (the input bar's chips come back under an answer) keeps its end in
        // view when it was there.
        const bool atEnd = m_lastDistance == 0;
        // The end was judged by m_lastDistance, the distance last reported, since the viewport has
        // its new height by now and distanceToEnd() would already count with it.
        updateScrollBar();
        if (atEnd)
            scrollToEnd();
    }
}

void TimelineListView::changeEvent(QEvent *event)
{
    QAbstractScrollArea::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        m_fonts.reset();
        remeasureAll();
    }
    if (event->type() == QEvent::PaletteChange) {
        rebuildAnswers(); // links take the palette's link colour when built
        // Measuring also lays the rebuilt answers out at their bubbles' widths again.
        if (m_width >= 0)
            remeasureAll();
    }
}

// Repaints the whole viewport, because the fades and the focus ring stay in place while the rows
// move beneath them.
void TimelineListView::scrollContentsBy(int, int)
{
    viewport()->update();
    notifyGeometry();
}

// Handles links and tooltips, and passes on to the base class whatever it does not finish itself.
// Cases that break still reach that call; those that return true end here.
bool TimelineListView::viewportEvent(QEvent *event)
{
    switch (event->type()) {
    case QEvent::MouseMove: {
        // Links of answers are followed by a click: the hand shows over them.
        const auto *mouse = static_cast<QMouseEvent *>(event);
        if (mouse->buttons() == Qt::NoButton && linkAt(mouse->position().toPoint()))
            viewport()->setCursor(Qt::PointingHandCursor);
        else
            viewport()->unsetCursor();
        break;
    }
    case QEvent::MouseButtonPress: {
        const auto *mouse = static_cast<QMouseEvent *>(event);
        // A press with another button, or beside a link, clears what an earlier press left.
        m_pressedLink = mouse->button() == Qt::LeftButton ? linkAt(mouse->position().toPoint()) : std::nullopt;
        break;
    }
    case QEvent::MouseButtonRelease: {
        // A link opens when the button goes up over the link it went down on.
        const auto *mouse = static_cast<QMouseEvent *>(event);
        // Taken and cleared in one step before the signal goes out, so a release ends the press
        // whether or not a link opens.
        const std::optional<QString> pressed = std::exchange(m_pressedLink, std::nullopt);
        // Compares the addresses, not the places: a release over a second link with the same
        // address counts as the same link.
        if (mouse->button() == Qt::LeftButton && pressed && linkAt(mouse->position().toPoint()) == pressed) {
            // In strict mode a malformed address makes an invalid QUrl, and the signal carries it
            // all the same, so a receiver has to expect one.
            Q_EMIT linkActivated(QUrl(*pressed, QUrl::StrictMode));
            return true;
        }
        break;
    }
    default:
        break;
    }
    if (event->type() == QEvent::ToolTip) {

        auto *help = static_cast<QHelpEvent *>(event);
        const int row = rowAt(help->pos().y() + verticalScrollBar()->value());
        const auto *segment = m_model.segmentAt(row);
        const QRect r = rowRect(row).translated(0, -verticalScrollBar()->value());
        // The original text shows while the pointer is in a corrected line's header, from the
        // row's top down to segmentPadV + headerHeight(). The contains test is needed because
        // rowAt also answers for points outside the rows.
        if (segment && segment->corrected && segment->originalText && r.contains(help->pos())
            && help->pos().y() < r.top() + segmentPadV + headerHeight()) {
            QToolTip::showText(help->globalPos(), Tr::tr("補正済み(原文: %1)").arg(*segment->originalText), viewport());
            return true;
        }
        // Takes away a tip still showing from a header the pointer has left.
        QToolTip::hideText();
        event->ignore();
        return true;
    }
    return QAbstractScrollArea::viewportEvent(event);
}

void TimelineListView::contextMenuEvent(QContextMenuEvent *event)
{
    // A row's whole text can be copied from its menu.
    const QPoint pos = event->pos(); // in the viewport, where the event arose
    const int row = rowAt(pos.y() + verticalScrollBar()->value());
    if (row < 0 || !rowRect(row).translated(0, -verticalScrollBar()->value()).contains(pos))
        return;
    // Read before the menu opens: exec runs an event loop of its own, during which the model may
    // change and the row number come to mean another line.
    const QString text = m_model.data(m_model.index(row), Qt::DisplayRole).toString();
    QMenu menu(this);
    QAction *copy = menu.addAction(Tr::tr("コピー"));
    copy->setShortcut(QKeySequence::Copy);
    if (menu.exec(event->globalPos()) == copy)
        QGuiApplication::clipboard()->setText(text);
}

int TimelineListView::headerHeight() const
{
    return fonts().headerHeight;
}

// Made on first use and kept until remeasureAll or a font change resets it, so measuring many rows
// does not look the fonts up for each.
const TimelineListView::Fonts &TimelineListView::fonts() const
{
    if (!m_fonts) {
        Fonts f;
        f.title3 = TextScaling::font(m_settings, TextStyle::Title3);
        f.volatileFont = italic(f.title3);
        f.captionHeight = QFontMetrics(TextScaling::font(m_settings, TextStyle::Caption)).height();
        // As tall as the speaker chip; the time and the correction mark are centred on it.
        f.headerHeight = QFontMetrics(SpeakerChip::chipFont(m_settings)).height() + 2 * SpeakerChip::verticalPadding;
        m_fonts = std::move(f);
    }
    return *m_fonts;
}

// Repeats the position and size paintRow gives the chip, in content coordinates; a change to one
// belongs in the other.
QRect TimelineListView::chipRect(int row) const
{
    const TranscriptSegment *s = m_model.segmentAt(row);
    if (!s || !s->speakerID || m_width < 0)
        return {};
    const QRect r = rowRect(row);
    const QString name = SpeakerPalette::display(*s->speakerID, m_model.speakerNames());
    return QRect(QPoint(r.left() + segmentPadH, r.top() + segmentPadV),
                 SpeakerChip::sizeFor(SpeakerChip::chipFont(m_settings), name));
}

// Returns the full height of a row, paddings included, and leaves a line's layout in laid, which
// must be the row's own entry in m_texts because keepLayout looks it up by row. A line's text is
// compared but its width is not, so a new width or font has to go through remeasureAll, which
// empties the entries.
int TimelineListView::measure(int row, int width, LaidText &laid) const
{
    const Fonts &f = fonts();
    if (const auto *s = m_model.segmentAt(row)) {
        // The text is laid out again only when it is another than the one measured.
        if (laid.height < 0 || laid.text != s->text) {
            laid.layout = std::make_shared<QTextLayout>(s->text, f.title3);
            laid.height = int(std::ceil(layOut(*laid.layout, width - 2 * segmentPadH).height));
            laid.text = s->text;
            keepLayout(row);
        }
        const int header = hasHeader(*s) ? f.headerHeight + 2 : 0;
        // A text of 40 under a header of 22 gives 3 + (22 + 2) + 40 + 3 = 70, and 46 without the
        // header.
        return segmentPadV + header + laid.height + segmentPadV;
    }
    // Messages and the line being recognised keep nothing here. Resetting the entry also sets kept
    // to 0, so an old turn in m_keptLayouts no longer matches it.
    laid = LaidText();
    if (const auto *m = m_model.messageAt(row)) {
        const int maxContent = width - bubbleSideRoom - 2 * bubblePad;
        int textHeight = 0;
        if (isMarkdown(*m)) {
            const QFontMetrics caption(TextScaling::font(m_settings, TextStyle::Caption));
            textHeight = answerFor(*m, maxContent, labelWidthOf(*m, caption)).layout->height();
        } else {
            QTextLayout layout(plainBody(*m), f.title3);
            textHeight = int(std::ceil(layOut(layout, maxContent).height));
        }
        // With a caption of 15 and a text of 40 the row is 10 + 15 + 3 + 40 + 10 = 78 high, the
        // same steps by which layMessage places the text.
        return bubblePad + f.captionHeight + 3 + textHeight + bubblePad;
    }
    // A row that is neither a segment nor a message is taken for the line being recognised. Its
    // layout is local, and paintRow shapes the text again.
    QTextLayout layout(m_model.volatileText(), f.volatileFont);
    const Laid text = layOut(layout, width - 2 * volatilePadH);
    return volatilePadV + int(std::ceil(text.height)) + volatilePadV;
}

// Gives the row a new number and queues it, then releases from the front while the queue is too
// long. The order is that of shaping: a repaint that finds its layout does not renew the row's
// turn, and a row whose layout was released is shaped again when next painted.
void TimelineListView::keepLayout(int row) const
{
    constexpr std::size_t keptLayouts = 160; // more than the rows of the tallest screen
    const unsigned keeping = ++m_keepings;
    m_texts[size_t(row)].kept = keeping;
    m_keptLayouts.emplace_back(row, keeping);
    while (m_keptLayouts.size() > keptLayouts) {
        // Row 5 kept as number 1 and again as number 9 stands in the queue twice. When (5, 1)
        // comes up, the row's kept is 9, so its layout stays until (5, 9) is reached.
        const auto [oldest, by] = m_keptLayouts.front();
        m_keptLayouts.pop_front();
        // A row kept again since is kept for its later turn.
        if (size_t(oldest) < m_texts.size() && m_texts[size_t(oldest)].kept == by)
            m_texts[size_t(oldest)].layout.reset();
    }
}

// Keeps the queue's row numbers in step with m_texts. Removing rows 3 to 5 comes as first = 3,
// count = −3: entries for 3 to 5 are dropped and row 7 becomes 4. Inserting two rows at 3 turns
// row 3 into 5.
void TimelineListView::shiftKeptLayouts(int first, int count)
{
    // Lines appended after the rows kept (a meeting's new line) move none of them.
    if (count > 0 && std::none_of(m_keptLayouts.cbegin(), m_keptLayouts.cend(), [first](const auto &kept) {
            return kept.first >= first;
        }))
        return;
    const int removedEnd = first - count; // past the rows removed, when count < 0
    // Dropped before the shift, as afterwards the rows that moved up would carry the removed rows'
    // numbers.
    std::erase_if(m_keptLayouts,
                  [&](const auto &kept) { return count < 0 && kept.first >= first && kept.first < removedEnd; });
    for (auto &kept : m_keptLayouts)
        if (kept.first >= first)
            kept.first += count;
}

// Forgets the fonts, the queue and the laid texts, then measures each row at m_width. It costs a
// full layout of the timeline, so changes to single rows go through remeasure instead.
void TimelineListView::remeasureAll()
{
    m_fonts.reset();
    // Cleared together with the texts, since its entries would otherwise refer to layouts that no
    // longer exist.
    m_keptLayouts.clear();
    if (m_width < 0)
        return;
    const int rows = m_model.rowCount();
    m_heights.resize(size_t(rows));
    m_texts.assign(size_t(rows), LaidText());
    for (int row = 0; row < rows; ++row)
        m_heights[size_t(row)] = measure(row, m_width, m_texts[size_t(row)]);
    m_tops.resize(m_heights.size() + 1);
    updateTops(0);
    updateScrollBar();
}

// Measures the rows first to last again and moves the others only when a height has changed. A new
// speaker label, for instance, may need no more than the repaint at the end.
void TimelineListView::remeasure(int first, int last)
{
    if (m_width < 0 || first < 0)
        return;
    last = std::min(last, int(m_heights.size()) - 1);
    // Read before updateScrollBar, which replaces m_lastDistance with the distance for the new
    // heights.
    const bool atEnd = m_lastDistance == 0;
    bool changed = false;
    for (int row = first; row <= last; ++row) {
        const int h = measure(row, m_width, m_texts[size_t(row)]);
        changed = changed || h != m_heights[size_t(row)];
        m_heights[size_t(row)] = h;
    }
    if (changed) {
        updateTops(first);
        updateScrollBar();
        // A row grown or shrunk keeps the end in view when it was there.
        if (atEnd)
            scrollToEnd();
    }
    viewport()->update();
}

// Sums heights and gaps into m_tops, which must already have one entry more than m_heights. From
// row 0 with no margin, heights of 20 and 30 give tops 16 and 48 and the end 16 + 20 + 12 + 30 =
// 78.
void TimelineListView::updateTops(int from)
{
    if (m_tops.empty())
        return;
    if (from <= 0) {
        from = 0;
        m_tops[0] = m_topMargin + inset;
    }
    for (size_t row = size_t(from); row < m_heights.size(); ++row)
        m_tops[row + 1] = m_tops[row] + m_heights[row] + rowGap;
    // The loop adds a gap after the last row too; it is taken off so that the end is the row's
    // bottom edge.
    if (!m_heights.empty())
        m_tops.back() -= rowGap;
}

void TimelineListView::updateScrollBar()
{
    QScrollBar *bar = verticalScrollBar();
    bar->setPageStep(viewport()->height());
    // Content shorter than the viewport gives a range of 0 to 0, which lets the scroll bar hide.
    bar->setRange(0, std::max(0, contentHeight() - viewport()->height()));
    // A range that cuts the offset short already reports through scrollContentsBy; this call
    // covers a content height that changes while the offset stays.
    notifyGeometry();
}

void TimelineListView::notifyGeometry()
{
    const int offset = verticalScrollBar()->value();
    const int distance = distanceToEnd();
    // Several paths can lead here for one change, so an unchanged pair is not reported again. Both
    // values start at −1, and as the offset is not negative, the first call does report.
    if (offset == m_lastOffset && distance == m_lastDistance)
        return;
    // Stored before the signal, so that a receiver which scrolls in answer to it comes back here
    // and compares with the current values.
    m_lastOffset = offset;
    m_lastDistance = distance;
    Q_EMIT geometryChanged(offset, distance);
}

namespace {

// The ring of 2 px inside the edge of the area while it has the focus.
void paintFocusRing(QPainter &painter, const QWidget &area, const QPalette &palette)
{
    const QColor ring = ViewColors::focusRing(palette);
    const QRect r = area.rect();
    painter.fillRect(QRect(r.left(), r.top(), r.width(), 2), ring);
    // QRect::bottom() is the last row inside: in an area 100 high it is 99, and the strip covers
    // 98 and 99.
    painter.fillRect(QRect(r.left(), r.bottom() - 1, r.width(), 2), ring);
    painter.fillRect(QRect(r.left(), r.top(), 2, r.height()), ring);
    painter.fillRect(QRect(r.right() - 1, r.top(), 2, r.height()), ring);
}

} // namespace

// Works from back to front: the rows in view, the fades at both edges, the cover under the top
// margin, and the focus ring last so that nothing dims it.
void TimelineListView::paintEvent(QPaintEvent *)
{
    QPainter painter(viewport());
    painter.setRenderHint(QPainter::Antialiasing);
    const int offset = verticalScrollBar()->value();
    const int bottom = offset + viewport()->height();
    if (m_heights.empty()) {
        if (hasFocus())
            paintFocusRing(painter, *viewport(), palette());
        return;
    }
    // Starts at the row holding the top edge and stops at the first one below the bottom, so the
    // cost follows the rows in view and not the length of the timeline.
    for (int row = rowAt(offset); row >= 0 && row < int(m_heights.size()); ++row) {
        const QRect r = rowRect(row);
        if (r.top() > bottom)
            break;
        paintRow(painter, row, r.translated(0, -offset));
    }
    // The rows fade out over the top and bottom 3.5 % of the area.
    const QColor window = palette().color(QPalette::Window);
    // A viewport 600 high gets bands of 21. Below 15 the product rounds to 0 and the fades are
    // left out.
    const int band = int(std::lround(viewport()->height() * 0.035));
    if (band > 0) {
        QLinearGradient top(0, 0, 0, band);
        top.setColorAt(0, window);
        top.setColorAt(1, ViewColors::withOpacity(window, 0));
        painter.fillRect(QRect(0, 0, viewport()->width(), band), top);
        const int y = viewport()->height() - band;
        QLinearGradient bottomFade(0, y, 0, viewport()->height());
        bottomFade.setColorAt(0, ViewColors::withOpacity(window, 0));
        bottomFade.setColorAt(1, window);
        painter.fillRect(QRect(0, y, viewport()->width(), band), bottomFade);
    }
    if (m_topMargin > 0) {
        // Rows scrolled up under the suggestion strip are covered by the window's colour, fading
        // out just below the strip.
        painter.fillRect(QRect(0, 0, viewport()->width(), m_topMargin), window);
        QLinearGradient fade(0, m_topMargin, 0, m_topMargin + 12);
        fade.setColorAt(0, window);
        fade.setColorAt(1, ViewColors::withOpacity(window, 0));
        painter.fillRect(QRect(0, m_topMargin, viewport()->width(), 12), fade);
    }
    if (hasFocus())
        paintFocusRing(painter, *viewport(), palette());
}

// The ring is drawn according to hasFocus(), so gaining the focus, like losing it below, needs a
// repaint.
void TimelineListView::focusInEvent(QFocusEvent *event)
{
    QAbstractScrollArea::focusInEvent(event);
    viewport()->update();
}

void TimelineListView::focusOutEvent(QFocusEvent *event)
{
    QAbstractScrollArea::focusOutEvent(event);
    viewport()->update();
}

// Draws one row in viewport coordinates, trying segment, message and recognised line in the same
// order as measure. The steps down the row must add up to the height measure returned.
void TimelineListView::paintRow(QPainter &painter, int row, const QRect &rect) const
{
    const QPalette &pal = palette();
    const QFont title3 = TextScaling::font(m_settings, TextStyle::Title3);
    const QFont captionFont = TextScaling::font(m_settings, TextStyle::Caption);
    const QFontMetrics caption(captionFont);
    const QColor secondary = ViewColors::named(NamedColor::Secondary, pal);
    const QColor accent = pal.color(QPalette::Highlight);
    const QColor text = pal.color(QPalette::Text);
    const qreal dpr = devicePixelRatioF();

    if (const auto *s = m_model.segmentAt(row)) {
        if (m_model.data(m_model.index(row), TimelineModel::HighlightedRole).toBool()) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(ViewColors::withOpacity(accent, 0.16));
            painter.drawRoundedRect(rect, 6, 6);
        }
        int x = rect.left() + segmentPadH;
        int y = rect.top() + segmentPadV;
        if (hasHeader(*s)) {
            const int h = headerHeight();
            if (s->speakerID) {
                const QString name = SpeakerPalette::display(*s->speakerID, m_model.speakerNames());
                const QColor colour = ViewColors::named(SpeakerPalette::color(*s->speakerID), pal);
                const QFont chipFont = SpeakerChip::chipFont(m_settings);
                const QRect chip(QPoint(x, y), SpeakerChip::sizeFor(chipFont, name));
                SpeakerChip::paint(painter, QRectF(chip), name, colour, chipFont);
                x += chip.width() + headerSpacing;
            }
            // x moves on for the parts that are drawn, so without a speaker the time starts at the
            // row's left padding.
            if (const std::optional<double> at = m_model.sessionTimeAt(row)) {
                const QString label = SessionPersistence::timecode(*at);
                // Digits of one width, so that the labels of lines line up.
                const QFont mono = TextScaling::font(m_settings, TextStyle::Caption, std::nullopt, true);
                painter.setFont(mono);
                painter.setPen(secondary);
                const int w = QFontMetrics(mono).horizontalAdvance(label);
                painter.drawText(QRect(x, y, w + 1, h), Qt::AlignVCenter | Qt::AlignLeft, label);
                x += w + headerSpacing;
            }
            if (s->corrected && s->originalText) {
                const int size = caption.height();
                painter.drawPixmap(x, y + (h - size) / 2, SymbolIcons::pixmap(Symbol::WandAndStars, size, accent, dpr));
            }
            y += h + 2;
        }
        // The layout its measuring made, while it is kept; made again (and kept) otherwise.
        LaidText *laid = row < int(m_texts.size()) ? &m_texts[size_t(row)] : nullptr;
        // A kept layout serves while it was made for the text the model has now; one made for an
        // earlier text is passed over.
        std::shared_ptr<QTextLayout> layout = laid && laid->text == s->text ? laid->layout : nullptr;
        if (!layout) {
            layout = std::make_shared<QTextLayout>(s->text, fonts().title3);
            layOut(*layout, rect.width() - 2 * segmentPadH);
            // Stored when the entry was measured for this very text. Otherwise the layout is used
            // for this paint and dropped, so that an entry's text, height and layout still belong
            // together.
            if (laid && laid->height >= 0 && laid->text == s->text) {
                laid->layout = layout;
                keepLayout(row);
            }
        }
        painter.setPen(text);
        // The search marks are handed over at drawing time, so a new query needs no new layout.
        layout->draw(&painter, QPointF(rect.left() + segmentPadH, y), searchFormats(s->text, m_model, pal));
        return;
    }

    if (const auto *m = m_model.messageAt(row)) {
        const bool assistant = m->role == ChatMessage::Role::Assistant;
        const auto laid = layMessage(*m, rect);
        const QRect &bubble = laid->bubble;
        const QString labelText = assistant ? Tr::tr("AI 回答") : Tr::tr("質問");
        const int iconSize = caption.height();
        const QColor tint = assistant ? ViewColors::named(NamedColor::Purple, pal) : accent;
        painter.setPen(Qt::NoPen);
        painter.setBrush(ViewColors::withOpacity(tint, assistant ? 0.1 : 0.14));
        painter.drawRoundedRect(bubble, 10, 10);
        const QColor labelColour = assistant ? tint : ViewColors::named(NamedColor::Blue, pal);
        painter.drawPixmap(
            bubble.left() + bubblePad, rect.top() + bubblePad,
            SymbolIcons::pixmap(assistant ? Symbol::Sparkles : Symbol::PersonFill, iconSize, labelColour, dpr));
        painter.setFont(captionFont);
        painter.setPen(labelColour);
        painter.drawText(
            QRect(bubble.left() + bubblePad + iconSize + 4, rect.top() + bubblePad, laid->labelWidth, caption.height()),
            Qt::AlignVCenter | Qt::AlignLeft, labelText);
        if (laid->answer) {
            painter.save();
            // The answer paints from its own origin; linkAt subtracts the same textOrigin, which
            // keeps clicks on the links as drawn.
            painter.translate(laid->textOrigin);
            MarkdownLayout::Marks marks;
            if (const auto &focus = m_model.searchFocus())
                marks.searchQuery = focus->query;
            laid->answer->paint(painter, pal, QRectF(0, 0, laid->answer->laidWidth(), laid->answer->height()), marks);
            painter.restore();
            return;
        }
        const bool placeholder = m->text.isEmpty() && m->isStreaming;
        painter.setPen(placeholder ? secondary : text);
        laid->layout.draw(&painter, laid->textOrigin);
        return;
    }

    // The line being recognised.
    painter.setPen(Qt::NoPen);
    painter.setBrush(ViewColors::withOpacity(text, 0.06));
    painter.drawRoundedRect(rect, 6, 6);
    // The italic font and volatilePadH must match what measure used, or the text would wrap
    // differently from the height kept for it.
    QTextLayout layout(m_model.volatileText(), italic(title3));
    layOut(layout, rect.width() - 2 * volatilePadH);
    painter.setPen(secondary);
    layout.draw(&painter, QPointF(rect.left() + volatilePadH, rect.top() + volatilePadV));
}

} // namespace tovra
