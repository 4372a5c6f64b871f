/*
 * Measures and paints the list's rows along two matching paths. sizeHint() has rowHeight() work
 * out a height when the model holds none, and keeps it there; paint() picks its drawing by the
 * same row kind. The insets and line gaps of each pair have to add up to the same total, or text
 * is clipped or gaps open. Both rest on the fonts and line heights in m, which refreshFonts()
 * fills. After new fonts or a new width the model's heights must be forgotten, since a kept height
 * is returned unchecked. Selection, live and wrap-up state are read from the view at each paint.
 */
#include "shell/sessionlistdelegate.h"

#include "core/records/historysearch.h"
#include "core/settings/appsettings.h"
#include "core/text/catalogue.h"
#include "core/text/dateformatters.h"
#include "shell/sessionlist.h"
#include "shell/sessionlistmodel.h"
#include "widgets/symbolicons.h"
#include "widgets/textscaling.h"
#include "widgets/viewcolors.h"

#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>

#include <algorithm>

namespace tovra {

namespace {

constexpr int outer = 6; // space around the highlighted rows
constexpr int iconGap = 6;

QColor accent(const QPalette &palette, double opacity)
{
    return ViewColors::withOpacity(palette.color(QPalette::Highlight), opacity);
}

void fillRounded(QPainter &p, const QRectF &rect, double radius, const QColor &color)
{
    QPainterPath path;
    path.addRoundedRect(rect, radius, radius);
    p.fillPath(path, color);
}

// Ascent plus descent, without the font's leading; gaps between lines are added by the callers.
int lineHeight(const QFont &font)
{
    return QFontMetrics(font).height();
}

} // namespace

// The view becomes the QObject parent and is also held by reference, so it must outlive the
// delegate. Its settings must be ready by now, because the fonts are read from them here.
SessionListDelegate::SessionListDelegate(SessionListView &view)
    : QStyledItemDelegate(&view)
    , m_view(view)
{
    refreshFonts();
}

// Fills fonts and line heights together, so a height never comes from an older font than the text.
// The heights already kept in the model are not touched here; the caller has to forget them.
void SessionListDelegate::refreshFonts()
{
    const AppSettings &s = m_view.m_settings;
    m.body = TextScaling::font(s, TextStyle::Body);
    m.bodyMedium = TextScaling::font(s, TextStyle::Body, QFont::Medium);
    m.caption = TextScaling::font(s, TextStyle::Caption);
    m.captionBold = TextScaling::font(s, TextStyle::Caption, QFont::Bold);
    m.caption2 = TextScaling::font(s, TextStyle::Caption2);
    m.caption2Bold = TextScaling::font(s, TextStyle::Caption2, QFont::Bold);
    m.callout = TextScaling::font(s, TextStyle::Callout);
    m.calloutMedium = TextScaling::font(s, TextStyle::Callout, QFont::Medium);
    m.headline = TextScaling::font(s, TextStyle::Headline);
    m.bodyMediumLine = lineHeight(m.bodyMedium);
    m.captionLine = lineHeight(m.caption);
    m.caption2Line = lineHeight(m.caption2);
    m.calloutLine = lineHeight(m.callout);
    m.calloutMediumLine = lineHeight(m.calloutMedium);
    m.headlineLine = lineHeight(m.headline);
}

// The floor of 120 keeps text widths positive while the viewport is still tiny or has no size:
// textWidth(40, 12) then gives 120 - 12 - 52 = 56.
int SessionListDelegate::width() const
{
    return std::max(120, m_view.viewport()->width());
}

// Mirrors the lines paintHistoryRow() draws. With a callout line of 16 and a caption2 line of 13,
// a wrap-up takes 16 + 2 + 13 = 31, as does a session without attendees; an attendee line makes it
// 46. A wrap-up's attendees are not counted, since its painting ends before them.
int SessionListDelegate::historyRowHeight(const SessionRow &session) const
{
    int h = m.calloutLine;
    if (SessionGroups::isWrapUp(session))
        return h + 2 + m.caption2Line;
    if (!session.attendees.isEmpty())
        h += 2 + m.caption2Line;
    return h + 2 + m.caption2Line;
}

QSize SessionListDelegate::sizeHint(const QStyleOptionViewItem &, const QModelIndex &index) const
{
    SessionListModel &model = *m_view.m_model;
    // A reference into the model's list, so the height worked out below is stored for the next
    // call. heights must have an entry for each row, which the model's reset() sees to.
    int &height = model.heights[index.row()];
    if (height < 0)
        height = rowHeight(model.rows.at(index.row()));
    return {width(), height};
}

int SessionListDelegate::rowHeight(const SidebarRow &row) const
{
    // The constants are the vertical insets of the matching painting: Month's 12 + 2 are the 6
    // above and 8 below in paintMonth(), and a session's 8 is 2 + 2 around its box and 2 + 2
    // inside it. Change them in both places. Session and Result rows must carry a session, as it
    // is dereferenced here.
    switch (row.kind) {
    case SidebarRow::Kind::Live:
        return outer + 12 + std::max(20, m.bodyMediumLine + 1 + m.captionLine);
    case SidebarRow::Kind::Month:
        return 12 + m.headlineLine + 2;
    case SidebarRow::Kind::Day:
        return 8 + std::max(m.calloutMediumLine, 16);
    case SidebarRow::Kind::Session:
        return 8 + historyRowHeight(*row.session);
    case SidebarRow::Kind::Result:
        return 8 + historyRowHeight(*row.session);
    case SidebarRow::Kind::SearchSummary:
        return 12 + m.captionLine;
    case SidebarRow::Kind::SearchDay:
        return 8 + m.calloutMediumLine;
    case SidebarRow::Kind::Snippet:
        // The same textWidth(40, 12) as in paintSnippet(), so the text wraps here as it does when
        // cut for drawing. The 4 leaves 2 above and 2 below.
        return 4 + snippetLayout(row.text, textWidth(40, 12)).height;
    case SidebarRow::Kind::More:
        return 2 + m.caption2Line;
    case SidebarRow::Kind::NoHit:
    case SidebarRow::Kind::SearchNote: {
        const QFontMetrics fm(m.callout);
        // The 24 is the 12 on either side in paint(), and 10000 is just a height the wrapped text
        // should not reach. This height depends on the width as well as the font, as a snippet's
        // does.
        const QRect r = fm.boundingRect(QRect(0, 0, width() - 24, 10000), Qt::TextWordWrap, row.text);
        return 16 + r.height();
    }
    }
    // Reached only by a kind without a case above.
    return 20;
}

// What is left for text inside the highlight box: at a width of 300, textWidth(40, 12) is 300 - 12
// - 52 = 236.
int SessionListDelegate::textWidth(int leading, int trailing) const
{
    return width() - 2 * outer - leading - trailing;
}

// Lays the text out line by line and stops at the third, so a long excerpt is not wrapped to its
// end. Used for measuring and for painting alike, which keeps the height and the drawn text in
// step.
SessionListDelegate::SnippetLayout SessionListDelegate::snippetLayout(const QString &text, int width) const
{
    QTextLayout layout(text, m.caption);
    layout.beginLayout();
    int lines = 0;
    qsizetype secondEnd = text.size();
    bool more = false;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // The width comes first: a line has no text length until it is laid out.
        line.setLineWidth(width);
        ++lines;
        if (lines == 2)
            secondEnd = line.textStart() + line.textLength();
        if (lines == 3) {
            more = true;
            break;
        }
    }
    layout.endLayout();
    SnippetLayout result;
    // The ellipsis takes the place of the second line's last character: if that line ends at 60,
    // the first 59 characters are kept and "…" follows. A third line need only exist for the cut;
    // text of one or two lines stays whole.
    result.text = more ? text.left(std::max<qsizetype>(0, secondEnd - 1)) + QStringLiteral("…") : text;
    result.height = std::min(lines, 2) * lineHeight(m.caption);
    return result;
}

void SessionListDelegate::paint(QPainter *p, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const SidebarRow &row = m_view.m_model->rows.at(index.row());
    const QPalette &pal = option.palette;
    // The drawing below changes font, pen and brush without putting them back; the restore() at
    // the end does it for all kinds, so no row's settings leak into the next.
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    const QRect r = option.rect;
    switch (row.kind) {
    case SidebarRow::Kind::Live:
        paintLive(*p, r, pal);
        break;
    case SidebarRow::Kind::Month:
        paintMonth(*p, r, pal, row);
        break;
    case SidebarRow::Kind::Day:
        paintDay(*p, r, pal, row, index.row());
        break;
    case SidebarRow::Kind::Session:
    case SidebarRow::Kind::Result:
        paintSession(*p, r, pal, row);
        break;
    case SidebarRow::Kind::SearchSummary:
        p->setFont(m.caption);
        p->setPen(ViewColors::named(NamedColor::Secondary, pal));
        p->drawText(r.adjusted(12, 6, -12, -6), Qt::AlignLeft | Qt::AlignVCenter,
                    QFontMetrics(m.caption).elidedText(row.text, Qt::ElideRight, r.width() - 24));
        break;
    case SidebarRow::Kind::SearchDay:
        p->setFont(m.calloutMedium);
        p->setPen(pal.color(QPalette::WindowText));
        p->drawText(r.adjusted(12, 6, -12, -2), Qt::AlignLeft | Qt::AlignVCenter, row.text);
        break;
    case SidebarRow::Kind::Snippet:
        paintSnippet(*p, r, pal, row);
        break;
    case SidebarRow::Kind::More:
        p->setFont(m.caption2);
        p->setPen(ViewColors::named(NamedColor::Tertiary, pal));
        // Indented by outer + 40, which is where paintSnippet() starts its text, so this line
        // stands flush under the excerpts.
        p->drawText(r.adjusted(outer + 40, 0, -12, -2), Qt::AlignLeft | Qt::AlignVCenter, row.text);
        break;
    case SidebarRow::Kind::NoHit:
    case SidebarRow::Kind::SearchNote:
        p->setFont(m.callout);
        p->setPen(ViewColors::named(NamedColor::Secondary, pal));
        p->drawText(r.adjusted(12, 8, -12, -8), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, row.text);
        break;
    }
    // Drawn last, so that it lies over the row's own fills. The frame runs 2 pixels outside the
    // highlight box on the left and right, and the half pixels centre the 1 pixel pen on whole
    // pixels, which keeps it sharp under antialiasing.
    if ((option.state & QStyle::State_HasFocus) && m_view.hasFocus()) {
        QPen pen(pal.color(QPalette::Highlight), 1, Qt::DotLine);
        p->setPen(pen);
        p->setBrush(Qt::NoBrush);
        p->drawRoundedRect(QRectF(r).adjusted(outer - 2 + 0.5, 0.5, -outer + 2 - 0.5, -0.5), 6, 6);
    }
    p->restore();
}

void SessionListDelegate::paintLive(QPainter &p, const QRect &r, const QPalette &pal) const
{
    const QRect box = r.adjusted(outer, outer, -outer, 0);
    // No selected session means that the live row is the current one, so it takes the highlight.
    if (!m_view.m_selected)
        fillRounded(p, box, 6, accent(pal, 0.2));
    const QRect content = box.adjusted(12, 6, -12, -6);
    const int icon = lineHeight(m.body) + 2;
    const QColor color = m_view.liveStateColor();
    // The ring shows only between the end of running and the end of saving; while running, the
    // filled symbol wins even if saving is set.
    if (!m_view.m_live.running && m_view.m_live.saving) {
        paintBusyRing(p, QRectF(content.left(), content.center().y() - icon / 2, icon, icon).adjusted(2, 2, -2, -2),
                      pal);
    } else {
        const QPixmap pm = SymbolIcons::pixmap(m_view.m_live.running ? Symbol::RecordFill : Symbol::Record, icon, color,
                                               p.device()->devicePixelRatioF());
        p.drawPixmap(content.left(), content.center().y() - icon / 2, pm);
    }
    const int x = content.left() + icon + 8;
    const int h1 = lineHeight(m.bodyMedium);
    const int h2 = lineHeight(m.caption);
    // Centres both lines as one block: with heights of 18 and 14, the block is 33 high and starts
    // 16 above the centre.
    const int top = content.center().y() - (h1 + 1 + h2) / 2;
    p.setFont(m.bodyMedium);
    p.setPen(pal.color(QPalette::WindowText));
    p.drawText(QRect(x, top, content.right() - x, h1), Qt::AlignLeft | Qt::AlignVCenter, Tr::tr("現在のセッション"));
    p.setFont(m.caption);
    p.setPen(ViewColors::named(NamedColor::Secondary, pal));
    p.drawText(QRect(x, top + h1 + 1, content.right() - x, h2), Qt::AlignLeft | Qt::AlignVCenter,
               m_view.liveStateText());
}

void SessionListDelegate::paintBusyRing(QPainter &p, const QRectF &ring, const QPalette &pal) const
{
    QPen pen(pal.color(QPalette::Highlight), 2);
    pen.setCapStyle(Qt::RoundCap);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    // Qt counts arc angles in sixteenths of a degree. Each step of the view's spin turns the ring
    // by 30 degrees, so 12 steps make a full turn, and 270 degrees are drawn to leave a gap that
    // shows the motion.
    p.drawArc(ring, (m_view.m_spin * 30) * 16, 270 * 16);
}

void SessionListDelegate::paintChevron(QPainter &p, int x, int centerY, bool expanded, const QFont &font,
                                       const QPalette &pal) const
{
    // paintMonth() and paintDay() repeat this size with the same font to find where their title
    // starts; the three have to agree.
    const int size = std::max(8, QFontMetrics(font).ascent());
    const QPixmap pm =
        SymbolIcons::pixmap(expanded ? Symbol::ChevronDown : Symbol::ChevronRight, size,
                            ViewColors::named(NamedColor::Secondary, pal), p.device()->devicePixelRatioF());
    p.drawPixmap(x, centerY - size / 2, pm);
}

// Lays out from both ends: chevron on the left, count on the right, and the title elided to what
// remains. Called outside paint(), it leaves the painter's font and pen changed.
void SessionListDelegate::paintMonth(QPainter &p, const QRect &r, const QPalette &pal, const SidebarRow &row) const
{
    // The bar stops 2 pixels short of the row's bottom, which is why the content below is inset by
    // 8 there and by 6 at the top.
    p.fillRect(r.adjusted(0, 0, 0, -2), ViewColors::barFill(pal));
    const QRect content = r.adjusted(12, 6, -12, -8);
    paintChevron(p, content.left(), content.center().y(), row.expanded, m.captionBold, pal);
    const int chevron = std::max(8, QFontMetrics(m.captionBold).ascent());
    const QString count = QString::number(row.count);
    const int countWidth = QFontMetrics(m.caption).horizontalAdvance(count);
    p.setFont(m.caption);
    p.setPen(ViewColors::named(NamedColor::Secondary, pal));
    p.drawText(QRect(content.right() - countWidth, content.top(), countWidth, content.height()),
               Qt::AlignRight | Qt::AlignVCenter, count);
    const int x = content.left() + chevron + 6;
    p.setFont(m.headline);
    p.setPen(pal.color(QPalette::WindowText));
    const int titleWidth = content.right() - countWidth - 6 - x;
    p.drawText(QRect(x, content.top(), titleWidth, content.height()), Qt::AlignLeft | Qt::AlignVCenter,
               QFontMetrics(m.headline).elidedText(row.text, Qt::ElideRight, titleWidth));
}

// Uses the same insets and count font as paintDay(), so the square ends 6 pixels before the count.
// QRect::right() is left + width - 1, hence the + 1: with content right at 287, a count 14 wide
// and a size of 16, the square covers 252 to 267 and the count starts at 274.
QRect SessionListDelegate::wrapUpRect(const QRect &r, const SidebarRow &row) const
{
    const QRect content = r.adjusted(16, 4, -12, -4);
    const int countWidth = QFontMetrics(m.caption2).horizontalAdvance(QString::number(row.count));
    const int size = std::max(16, lineHeight(m.caption2) + 4);
    return {content.right() - countWidth - 6 - size + 1, content.center().y() - size / 2, size, size};
}

void SessionListDelegate::paintDay(QPainter &p, const QRect &r, const QPalette &pal, const SidebarRow &row,
                                   int index) const
{
    const QRect content = r.adjusted(16, 4, -12, -4);
    paintChevron(p, content.left(), content.center().y(), row.expanded, m.caption2Bold, pal);
    const int chevron = std::max(8, QFontMetrics(m.caption2Bold).ascent());
    const QString count = QString::number(row.count);
    const int countWidth = QFontMetrics(m.caption2).horizontalAdvance(count);
    p.setFont(m.caption2);
    p.setPen(ViewColors::named(NamedColor::Tertiary, pal));
    p.drawText(QRect(content.right() - countWidth + 1, content.top(), countWidth, content.height()),
               Qt::AlignRight | Qt::AlignVCenter, count);
    const QRect button = wrapUpRect(r, row);
    // One running wrap-up greys the button of every day; the day it runs for shows the ring
    // instead.
    const bool enabled = !m_view.m_wrapUpRunning;
    QColor tint = pal.color(QPalette::Highlight);
    if (!enabled)
        tint = ViewColors::withOpacity(ViewColors::named(NamedColor::Secondary, pal), 0.6);
    if (m_view.m_wrapUpRunning && m_view.m_wrapUpDay == row.key) {
        paintBusyRing(p, QRectF(button).adjusted(3, 3, -3, -3), pal);
    } else {
        const int icon = button.width() - 4;
        p.drawPixmap(button.left() + 2, button.top() + 2,
                     SymbolIcons::pixmap(Symbol::Book, icon, tint, p.device()->devicePixelRatioF()));
    }
    const int x = content.left() + chevron + 6;
    const int titleWidth = button.left() - 6 - x;
    p.setFont(m.calloutMedium);
    p.setPen(pal.color(QPalette::WindowText));
    p.drawText(QRect(x, content.top(), titleWidth, content.height()), Qt::AlignLeft | Qt::AlignVCenter,
               QFontMetrics(m.calloutMedium).elidedText(row.text, Qt::ElideRight, titleWidth));
    Q_UNUSED(index);
}

void SessionListDelegate::paintSession(QPainter &p, const QRect &r, const QPalette &pal, const SidebarRow &row) const
{
    const SessionRow &session = *row.session;
    const QRect box = r.adjusted(outer, 2, -outer, -2);
    if (m_view.m_selected && *m_view.m_selected == session.id)
        fillRounded(p, box, 6, accent(pal, 0.2));
    QRect content = box.adjusted(24, 2, -10, -2);
    if (row.kind == SidebarRow::Kind::Result && row.count > 0) {
        const QString badge = Tr::tr("%n 件一致", nullptr, row.count);
        const QFontMetrics fm(m.caption2);
        // The + 1 makes the pill end exactly at the content's right edge: with right at 200 and
        // text 40 wide, it starts at 149 and is 52 wide, so it ends at 200.
        const QRect pill(content.right() - fm.horizontalAdvance(badge) - 12 + 1, content.top(),
                         fm.horizontalAdvance(badge) + 12, fm.height() + 4);
        fillRounded(p, pill, pill.height() / 2.0,
                    ViewColors::withOpacity(ViewColors::named(NamedColor::Tertiary, pal), 0.25));
        p.setFont(m.caption2);
        p.setPen(ViewColors::named(NamedColor::Secondary, pal));
        p.drawText(pill, Qt::AlignCenter, badge);
        // Narrows the whole content, so the name, attendees and count line all keep clear of the
        // badge.
        content.setRight(pill.left() - 6);
    }
    paintHistoryRow(p, content, pal, session);
}

// Draws downwards with the steps historyRowHeight() adds up: h1 + 2, then h2 + 2 for attendees if
// there are some. A line added here needs its height there too.
void SessionListDelegate::paintHistoryRow(QPainter &p, const QRect &content, const QPalette &pal,
                                          const SessionRow &session) const
{
    const qreal dpr = p.device()->devicePixelRatioF();
    int y = content.top();
    const int h1 = lineHeight(m.callout);
    int x = content.left();
    const bool wrapUp = SessionGroups::isWrapUp(session);
    if (wrapUp) {
        const int icon = QFontMetrics(m.callout).ascent() + 2;
        p.drawPixmap(x, y + (h1 - icon) / 2,
                     SymbolIcons::pixmap(Symbol::Book, icon, pal.color(QPalette::Highlight), dpr));
        x += icon + iconGap;
    } else {
        const QString time = DateFormatters::time().format(session.startedAt);
        p.setFont(m.calloutMedium);
        p.setPen(pal.color(QPalette::WindowText));
        const int w = QFontMetrics(m.calloutMedium).horizontalAdvance(time);
        p.drawText(QRect(x, y, w, h1), Qt::AlignLeft | Qt::AlignVCenter, time);
        x += w + iconGap;
    }
    p.setFont(m.callout);
    p.setPen(pal.color(QPalette::WindowText));
    const int nameWidth = content.right() - x;
    // simplified() turns line breaks and runs of spaces into single spaces, so a name with several
    // lines still fits its one line before it is elided.
    p.drawText(
        QRect(x, y, nameWidth, h1), Qt::AlignLeft | Qt::AlignVCenter,
        QFontMetrics(m.callout).elidedText(SessionGroups::rowName(session).simplified(), Qt::ElideRight, nameWidth));
    y += h1 + 2;
    const int h2 = lineHeight(m.caption2);
    p.setFont(m.caption2);
    if (wrapUp) {
        p.setPen(pal.color(QPalette::Highlight));
        p.drawText(QRect(content.left(), y, content.width(), h2), Qt::AlignLeft | Qt::AlignVCenter, Tr::tr("まとめ"));
        return;
    }
    if (!session.attendees.isEmpty()) {
        const QColor secondary = ViewColors::named(NamedColor::Secondary, pal);
        const int icon = QFontMetrics(m.caption2).ascent() + 1;
        p.drawPixmap(content.left(), y + (h2 - icon) / 2, SymbolIcons::pixmap(Symbol::PersonTwo, icon, secondary, dpr));
        p.setPen(secondary);
        const int ax = content.left() + icon + 4;
        p.drawText(QRect(ax, y, content.right() - ax, h2), Qt::AlignLeft | Qt::AlignVCenter,
                   QFontMetrics(m.caption2)
                       .elidedText(session.attendees.join(QStringLiteral(", ")).simplified(), Qt::ElideRight,
                                   content.right() - ax));
        y += h2 + 2;
    }
    p.setPen(ViewColors::named(NamedColor::Tertiary, pal));
    p.drawText(QRect(content.left(), y, content.width(), h2), Qt::AlignLeft | Qt::AlignVCenter,
               SessionGroups::countLine(session));
}

void SessionListDelegate::paintSnippet(QPainter &p, const QRect &r, const QPalette &pal, const SidebarRow &row) const
{
    const QRect box = r.adjusted(outer, 0, -outer, 0);
    // An entry is marked only while its own session is the selected one. The row's session is
    // tested before use, as a snippet may come without it.
    const bool focused = m_view.m_focusEntry && *m_view.m_focusEntry == row.entryID && m_view.m_selected && row.session
        && *m_view.m_selected == row.session->id;
    if (focused)
        fillRounded(p, box, 4, accent(pal, 0.12));
    const int width = textWidth(40, 12);
    const SnippetLayout cut = snippetLayout(row.text, width);
    QTextLayout layout(cut.text, m.caption);
    QList<QTextLayout::FormatRange> formats;
    const ViewColors::SearchMark mark = ViewColors::searchMark(pal);
    // Searched in the cut text, not in row.text, because the ranges are offsets into what is laid
    // out here; a match beyond the cut gets no mark. Only colours are set, so the font stays the
    // one snippetLayout() measured with.
    for (const HistorySearch::Mark &found : HistorySearch::highlighted(cut.text, m_view.m_query)) {
        QTextLayout::FormatRange range{};
        range.start = int(found.start);
        range.length = int(found.length);
        range.format.setBackground(mark.fill);
        range.format.setForeground(mark.text);
        formats.append(range);
    }
    layout.setFormats(formats);
    layout.beginLayout();
    int y = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        // Lines are placed by the font's line height, the same unit snippetLayout() multiplies for
        // the row's height.
        line.setPosition(QPointF(0, y));
        y += lineHeight(m.caption);
    }
    layout.endLayout();
    p.setPen(ViewColors::named(NamedColor::Secondary, pal));
    layout.draw(&p, QPointF(box.left() + 40, box.top() + 2));
}

} // namespace tovra
