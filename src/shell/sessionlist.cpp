/*
 * Shows the sidebar's rows, swaps them with as little disturbance as possible, and turns clicks
 * and keys into signals. Callers build rows from the month groups with groupRows() or monthRows()
 * and hand them to setRows(), updateRows() or updateMonth(); the last two meet in replaceRows(),
 * which edits the model's rows and heights side by side, one height per row. Folding only changes
 * the sets of collapsed keys and emits foldingChanged(), so the rows shown stay as they are until
 * new ones are handed in. The selection, live state, wrap-up and query are view state that a
 * repaint picks up, and the first three methods that set the ring's conditions also start or stop
 * its timer.
 */
#include "shell/sessionlist.h"

#include "core/base/freedmemory.h"
#include "core/settings/appsettings.h"
#include "core/text/catalogue.h"
#include "core/text/dateformatters.h"
#include "shell/sessionlistdelegate.h"
#include "shell/sessionlistmodel.h"
#include "widgets/textscaling.h"

#include <QContextMenuEvent>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QResizeEvent>
#include <QScrollBar>
#include <QTimer>
#include <QToolTip>

#include <algorithm>
#include <utility>

namespace tovra {

// ---- The view ----

SessionListView::SessionListView(AppSettings &settings, QWidget *parent)
    : QListView(parent)
    , m_settings(settings)
    , m_model(new SessionListModel(this))
    , m_delegate(new SessionListDelegate(*this))
{
    // The text depends on the view's live state as well as on the row, so the view supplies it to
    // the model. A month or day with count 3 reads as its header followed by " (3)".
    m_model->accessibleText = [this](const SidebarRow &row) {
        switch (row.kind) {
        case SidebarRow::Kind::Live:
            return Tr::tr("現在のセッション") + QStringLiteral(" — ") + liveStateText();
        case SidebarRow::Kind::Month:
        case SidebarRow::Kind::Day:
            return row.text + QStringLiteral(" (") + QString::number(row.count) + QStringLiteral(")");
        case SidebarRow::Kind::Session:
        case SidebarRow::Kind::Result:
            // A wrap-up gets no time in front of its name; any other session gets its start time
            // and a space.
            return (SessionGroups::isWrapUp(*row.session)
                        ? QString()
                        : DateFormatters::time().format(row.session->startedAt) + QLatin1Char(' '))
                + SessionGroups::rowName(*row.session);
        default:
            return row.text;
        }
    };
    setModel(m_model);
    setItemDelegate(m_delegate);
    // The highlight comes from m_selected rather than from Qt's selection. The current index still
    // moves, and the keyboard acts on it.
    setSelectionMode(QAbstractItemView::NoSelection);
    setResizeMode(QListView::Adjust);
    setUniformItemSizes(false);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFrameShape(QFrame::NoFrame);
    setMouseTracking(true);
    // With no background filled here, the pinned month bar has to paint its own before it is
    // drawn.
    viewport()->setAutoFillBackground(false);
    setAccessibleName(Tr::tr("履歴"));
    // The order matters: the fonts are renewed first, then the heights measured with the old ones
    // are dropped, and only then is a layout asked for.
    TextScaling::follow(settings, this, [this] {
        m_delegate->refreshFonts();
        m_model->forgetHeights();
        scheduleDelayedItemsLayout();
    });
    m_spinTimer = new QTimer(this);
    // Twelve steps of 100 ms make one turn of the busy ring in 1.2 seconds; m_spin runs from 0 to
    // 11.
    m_spinTimer->setInterval(100);
    connect(m_spinTimer, &QTimer::timeout, this, [this] {
        m_spin = (m_spin + 1) % 12;
        viewport()->update();
    });
}

SessionListView::~SessionListView() = default;

void SessionListView::setRows(QList<SidebarRow> rows)
{
    // A model reset loses the current index, so it is noted beforehand with the scroll position.
    // The current row comes back by number, not by what it stands for; replaceRows() is the one
    // that follows the thing itself.
    const int scroll = verticalScrollBar()->value();
    const int current = currentIndex().row();
    m_model->reset(std::move(rows));
    if (current >= 0 && current < m_model->rows.size())
        setCurrentIndex(m_model->index(current));
    // The layout must be done at once, not delayed: the scroll bar clamps a value to its range,
    // and the range fits the new rows only after they are laid out.
    doItemsLayout();
    verticalScrollBar()->setValue(scroll);
}

void SessionListView::updateRows(QList<SidebarRow> rows)
{
    replaceRows(0, int(m_model->rows.size()), std::move(rows));
}

// With May and March shown, a new April stops at March's bar with count 0 and is inserted before
// it. A month older than every bar shown is appended at the end. A null month whose key is not
// shown replaces nothing with nothing.
void SessionListView::updateMonth(const QString &key, const SessionGroups::MonthGroup *month)
{
    const QList<SidebarRow> &shown = m_model->rows;
    // The month's bar, or the bar of the first older month (where a new month goes).
    int first = int(shown.size());
    int count = 0;
    for (int i = 0; i < shown.size(); ++i) {
        const SidebarRow &row = shown.at(i);
        if (row.kind != SidebarRow::Kind::Month)
            continue;
        if (row.key == key) {
            first = i;
            count = 1;
            // The block runs up to the next month bar or the end of the list; a collapsed month is
            // its bar alone, so count stays 1.
            while (first + count < shown.size() && shown.at(first + count).kind != SidebarRow::Kind::Month)
                ++count;
            break;
        }
        // This relies on the bars standing newest first: the first older one marks the place of a
        // month that is not shown yet.
        if (month && row.day < month->month) {
            first = i;
            break;
        }
    }
    replaceRows(first, count, month ? monthRows(*month) : QList<SidebarRow>{});
}

namespace {

// Whether two rows stand for the same thing (a session, a day, an excerpt), whatever they show.
bool sameThing(const SidebarRow &a, const SidebarRow &b)
{
    // Sessions are matched by id, so a changed row of the same session still counts as the same
    // thing. When either pointer is null, the two match only if both are.
    return a.kind == b.kind && a.key == b.key && a.entryID == b.entryID
        && (a.session && b.session ? a.session->id == b.session->id : a.session == b.session);
}

} // namespace

// Going from [bar, day, A, B] to [bar, day, N, A, B], the head matches 2 rows and the tail 2, so
// nothing is removed and one row is inserted at first + 2. Rows outside the range from first to
// first + count are not touched.
void SessionListView::replaceRows(int first, int count, QList<SidebarRow> rows)
{
    QList<SidebarRow> &shown = m_model->rows;
    QList<int> &heights = m_model->heights;
    const int next = int(rows.size());
    // The rows that stand for the same things at either end stay in their places (taking what
    // they show now); only those between are removed and inserted.
    int head = 0;
    while (head < count && head < next && sameThing(shown.at(first + head), rows.at(head)))
        ++head;
    int tail = 0;
    // The limits leave out what the head already matched, so no row is counted at both ends. From
    // [X, X] to [X], the head takes 1, the tail 0, and one row is removed.
    while (tail < count - head && tail < next - head
           && sameThing(shown.at(first + count - 1 - tail), rows.at(next - 1 - tail)))
        ++tail;
    bool relayout = false;
    const auto takeInPlace = [&](int at, SidebarRow &row) {
        if (shown.at(at) == row)
            return;
        // Moving out of the new rows is fine here, as head, tail and middle are separate stretches
        // and each new row is used once.
        shown[at] = std::move(row);
        const int height = m_delegate->rowHeight(shown.at(at));
        // A changed row needs a new layout only when its height differs; otherwise dataChanged
        // alone gets it repainted.
        relayout = relayout || heights.at(at) != height;
        heights[at] = height;
        Q_EMIT m_model->dataChanged(m_model->index(at), m_model->index(at));
    };
    for (int i = 0; i < head; ++i)
        takeInPlace(first + i, rows[i]);
    // The tail rows are updated while they still have their old indexes, counted back from the end
    // of the range, so this has to come before the removal and insertion below.
    for (int i = 0; i < tail; ++i)
        takeInPlace(first + count - 1 - i, rows[next - 1 - i]);
    const int from = first + head;
    const int removed = count - head - tail;
    const int added = next - head - tail;
    if (removed > 0 || added > 0) {
        // The current row stays with what it stands for, and the list does not scroll to it.
        const QModelIndex current = currentIndex();
        // This is a copy, because the list it comes from is about to change.
        const std::optional<SidebarRow> currentRow =
            current.isValid() ? std::optional<SidebarRow>(shown.at(current.row())) : std::nullopt;
        // Qt picks another current row when the current one is removed, and a change of current
        // row scrolls to it while auto-scroll is on. The old setting is put back at the end.
        const bool scrolls = hasAutoScroll();
        setAutoScroll(false);
        // Removal and insertion share the index from: once the old middle is gone, the new one
        // goes into the same gap. Rows and heights change together between the begin and end
        // calls, so they agree whenever the view reads them.
        if (removed > 0) {
            m_model->beginRemoveRows({}, from, from + removed - 1);
            shown.remove(from, removed);
            heights.remove(from, removed);
            m_model->endRemoveRows();
        }
        if (added > 0) {
            m_model->beginInsertRows({}, from, from + added - 1);
            // Blank rows are inserted in one go and then filled, so the rows behind them shift
            // once rather than once for each new row. Their heights start at -1, in place of a
            // measured one.
            shown.insert(from, added, SidebarRow{});
            heights.insert(from, added, -1);
            for (int i = 0; i < added; ++i)
                shown[from + i] = std::move(rows[head + i]);
            m_model->endInsertRows();
        }
        const QModelIndex now = currentIndex();
        // If the thing is no longer shown, such as a session whose day was folded, the search
        // finds nothing and the current row Qt chose stays.
        if (currentRow && (!now.isValid() || !sameThing(shown.at(now.row()), *currentRow))) {
            for (int i = 0; i < shown.size(); ++i) {
                if (sameThing(shown.at(i), *currentRow)) {
                    setCurrentIndex(m_model->index(i));
                    break;
                }
            }
        }
        setAutoScroll(scrolls);
    } else if (relayout) {
        // Needed only on this path, since QListView schedules its own layout when rows are
        // inserted or removed.
        scheduleDelayedItemsLayout();
    }
}

const QList<SidebarRow> &SessionListView::rows() const
{
    return m_model->rows;
}

void SessionListView::setSelection(const std::optional<QUuid> &session, const std::optional<QString> &focusEntry)
{
    m_selected = session;
    m_focusEntry = focusEntry;
    viewport()->update();
}

void SessionListView::setLiveState(LiveState state)
{
    m_live = state;
    refreshSpin();
    viewport()->update();
}

void SessionListView::setWrapUp(bool running, const std::optional<QString> &dayKey)
{
    m_wrapUpRunning = running;
    // The day is dropped when no wrap-up runs. A run without a day still disables the buttons but
    // turns no ring.
    m_wrapUpDay = running ? dayKey : std::nullopt;
    refreshSpin();
    viewport()->update();
}

void SessionListView::refreshSpin()
{
    // A save counts only once the recording has stopped, matching liveStateText(), which shows
    // saving only then.
    if ((m_wrapUpRunning && m_wrapUpDay) || (!m_live.running && m_live.saving))
        m_spinTimer->start();
    else
        m_spinTimer->stop();
}

void SessionListView::setHighlightQuery(const QString &query)
{
    m_query = query;
    viewport()->update();
}

void SessionListView::toggleMonth(const QString &key)
{
    // remove() returns false when the key was not in the set, so one call both tests and unfolds.
    // Only collapsed keys are stored, which makes a month not seen before start out expanded; days
    // work the same way.
    if (!m_collapsedMonths.remove(key))
        m_collapsedMonths.insert(key);
    Q_EMIT foldingChanged();
}

void SessionListView::toggleDay(const QString &key)
{
    if (!m_collapsedDays.remove(key))
        m_collapsedDays.insert(key);
    Q_EMIT foldingChanged();
}

QList<SidebarRow> SessionListView::groupRows(const QList<SessionGroups::MonthGroup> &months, bool withLive) const
{
    // Room for every bar, header and session at once: a long history's list grew in many steps.
    qsizetype most = withLive ? 1 : 0;
    // This is an upper bound: a month with 2 days and 5 sessions reserves 1 + 2 + 5 = 8 rows,
    // though it adds only 1 while collapsed.
    for (const SessionGroups::MonthGroup &month : months)
        most += 1 + month.days.size() + month.count;
    QList<SidebarRow> rows;
    rows.reserve(most);
    // This has to follow reserve(), which allocates the buffer the rows are about to fill.
    adviseHugePages(rows.constData(), size_t(most) * sizeof(SidebarRow));
    if (withLive)
        rows.emplace_back();
    for (const SessionGroups::MonthGroup &month : months)
        appendMonthRows(rows, month);
    return rows;
}

QList<SidebarRow> SessionListView::monthRows(const SessionGroups::MonthGroup &month) const
{
    QList<SidebarRow> rows;
    appendMonthRows(rows, month);
    return rows;
}

void SessionListView::appendMonthRows(QList<SidebarRow> &rows, const SessionGroups::MonthGroup &month) const
{
    SidebarRow bar;
    bar.kind = SidebarRow::Kind::Month;
    bar.key = month.key;
    bar.day = month.month;
    bar.text = month.header;
    bar.count = month.count;
    bar.expanded = isMonthExpanded(month.key);
    rows.append(std::move(bar));
    // The flag is read from the appended row because bar has been moved from.
    if (!rows.last().expanded)
        return;
    for (const SessionGroups::DayGroup &day : month.days) {
        SidebarRow header;
        header.kind = SidebarRow::Kind::Day;
        header.key = day.key;
        header.day = day.day;
        header.text = day.header;
        header.count = int(day.sessions.size());
        header.expanded = isDayExpanded(day.key);
        rows.append(std::move(header));
        if (!rows.last().expanded)
            continue;
        for (const SharedSessionRow &session : day.sessions) {
            SidebarRow &row = rows.emplace_back();
            row.kind = SidebarRow::Kind::Session;
            row.session = session;
        }
    }
}

QString SessionListView::liveStateText() const
{
    if (!m_live.running)
        return m_live.saving ? Tr::tr("保存中…") : Tr::tr("停止中");
    return m_live.waiting ? Tr::tr("待機中(無音)") : Tr::tr("録音中");
}

QColor SessionListView::liveStateColor() const
{
    if (!m_live.running)
        return ViewColors::named(NamedColor::Secondary, palette());
    return ViewColors::named(m_live.waiting ? NamedColor::Blue : NamedColor::Red, palette());
}

QRect SessionListView::wrapUpButtonRect(int row) const
{
    // The empty rectangle contains no point, so callers can test a click against it without
    // checking the row's kind first.
    if (row < 0 || row >= m_model->rows.size() || m_model->rows.at(row).kind != SidebarRow::Kind::Day)
        return {};
    return m_delegate->wrapUpRect(visualRect(m_model->index(row)), m_model->rows.at(row));
}

QPair<int, QRect> SessionListView::pinnedMonth() const
{
    const QModelIndex top = indexAt(QPoint(1, 1));
    if (!top.isValid())
        return {-1, {}};
    // Walks up from the topmost visible row to its bar. The live row and search results have no
    // month bar above them, so the walk ends at -1 and nothing is pinned.
    int month = top.row();
    while (month >= 0 && m_model->rows.at(month).kind != SidebarRow::Kind::Month)
        --month;
    if (month < 0)
        return {-1, {}};
    const QRect own = visualRect(m_model->index(month));
    // A bar that is still fully below the top edge is drawn in its own place.
    if (own.top() >= 0)
        return {-1, {}};
    QRect pinned(0, 0, viewport()->width(), own.height());
    // The next month's bar pushes this one out as it arrives at the top.
    for (int next = month + 1; next < m_model->rows.size(); ++next) {
        if (m_model->rows.at(next).kind != SidebarRow::Kind::Month)
            continue;
        // With a bar 28 pixels high and the next one at 20, the pinned bar moves to 20 - 28 = -8,
        // so its lower edge touches the arriving bar. Only the nearest following bar matters.
        const QRect arriving = visualRect(m_model->index(next));
        if (arriving.top() < pinned.height())
            pinned.moveTop(arriving.top() - pinned.height());
        break;
    }
    return {month, pinned};
}

void SessionListView::paintEvent(QPaintEvent *event)
{
    QListView::paintEvent(event);
    // Painted after the base class so that the bar covers the rows scrolling under it.
    const auto [row, rect] = pinnedMonth();
    if (row < 0)
        return;
    QPainter painter(viewport());
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(rect, palette().color(QPalette::Window));
    m_delegate->paintMonth(painter, rect, palette(), m_model->rows.at(row));
}

void SessionListView::activateRow(int index)
{
    if (index < 0 || index >= m_model->rows.size())
        return;
    // A copy, not a reference: the signals below may lead a listener to replace the rows while the
    // key or session is still in use.
    const SidebarRow row = m_model->rows.at(index);
    switch (row.kind) {
    case SidebarRow::Kind::Live:
        Q_EMIT liveChosen();
        break;
    case SidebarRow::Kind::Month:
        toggleMonth(row.key);
        break;
    case SidebarRow::Kind::Day:
        toggleDay(row.key);
        break;
    case SidebarRow::Kind::Session:
        Q_EMIT sessionChosen(row.session->id);
        break;
    case SidebarRow::Kind::Result:
    case SidebarRow::Kind::Snippet:
        // An empty entry id is passed on as no entry, meaning the session as a whole.
        Q_EMIT resultChosen(row.session->id,
                            row.entryID.isEmpty() ? std::nullopt : std::optional<QString>(row.entryID));
        break;
    default:
        break;
    }
}

QString SessionListView::toolTipOf(int index) const
{
    if (index < 0 || index >= m_model->rows.size())
        return {};
    const SidebarRow &row = m_model->rows.at(index);
    QString plain;
    switch (row.kind) {
    case SidebarRow::Kind::Session:
    case SidebarRow::Kind::Result:
        plain = SessionGroups::displayName(*row.session);
        if (!row.session->attendees.isEmpty())
            plain += QLatin1Char('\n') + row.session->attendees.join(QStringLiteral(", "));
        break;
    case SidebarRow::Kind::Snippet:
    case SidebarRow::Kind::NoHit:
    case SidebarRow::Kind::SearchNote:
        plain = row.text;
        break;
    default:
        return {};
    }
    // Tooltips read markup whenever a text looks like it; these texts are records' and the user's.
    return Qt::convertFromPlainText(plain, Qt::WhiteSpaceNormal);
}

void SessionListView::mousePressEvent(QMouseEvent *event)
{
    // m_pressedRow is a row number, -1 for nothing to act on, or -2 for the pinned bar. Neither
    // negative value can equal a valid row on release.
    m_pressedRow = -1;
    // The pinned bar is tested first because indexAt() would find the row hidden under it.
    const auto [pinnedRow, pinnedRect] = pinnedMonth();
    if (event->button() == Qt::LeftButton && pinnedRow >= 0 && pinnedRect.contains(event->position().toPoint())) {
        m_pressedRow = -2; // the pinned bar: acted on here, not on release
        toggleMonth(m_model->rows.at(pinnedRow).key);
        event->accept();
        return;
    }
    const QModelIndex index = indexAt(event->position().toPoint());
    if (event->button() == Qt::LeftButton && index.isValid()) {
        // The button acts on press and leaves m_pressedRow at -1, so the release does not also
        // fold the day. While a wrap-up runs, the click is still swallowed for the same reason.
        if (wrapUpButtonRect(index.row()).contains(event->position().toPoint())) {
            if (!m_wrapUpRunning)
                Q_EMIT wrapUpRequested(m_model->rows.at(index.row()).day);
            event->accept();
            return;
        }
        m_pressedRow = index.row();
    }
    QListView::mousePressEvent(event);
}

void SessionListView::mouseReleaseEvent(QMouseEvent *event)
{
    const QModelIndex index = indexAt(event->position().toPoint());
    // Cleared before anything else runs, so each press activates at most one row. Releasing over a
    // different row does nothing.
    const int pressed = std::exchange(m_pressedRow, -1);
    QListView::mouseReleaseEvent(event);
    if (event->button() == Qt::LeftButton && index.isValid() && index.row() == pressed)
        activateRow(pressed);
}

void SessionListView::keyPressEvent(QKeyEvent *event)
{
    const int row = currentIndex().row();
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        // With no current row this passes -1, which activateRow() ignores.
        activateRow(row);
        event->accept();
        return;
    case Qt::Key_Delete:
        // Delete only asks for the deletion by signal; on rows of other kinds the key goes on to
        // the base class.
        if (row >= 0 && m_model->rows.at(row).session
            && (m_model->rows.at(row).kind == SidebarRow::Kind::Session
                || m_model->rows.at(row).kind == SidebarRow::Kind::Result)) {
            Q_EMIT deleteRequested(m_model->rows.at(row).session->id);
            event->accept();
            return;
        }
        break;
    default:
        break;
    }
    QListView::keyPressEvent(event);
}

void SessionListView::contextMenuEvent(QContextMenuEvent *event)
{
    // A menu opened from the keyboard belongs to the current row, wherever the pointer is.
    const QModelIndex index = event->reason() == QContextMenuEvent::Mouse ? indexAt(event->pos()) : currentIndex();
    if (!index.isValid())
        return;
    const SidebarRow &row = m_model->rows.at(index.row());
    if (row.kind != SidebarRow::Kind::Session && row.kind != SidebarRow::Kind::Result)
        return;
    // The id is copied because exec() runs its own event loop, in which the rows may be replaced
    // and the reference to the row left dangling.
    const QUuid id = row.session->id;
    QMenu menu(this);
    QAction *remove = menu.addAction(
        SymbolIcons::icon(Symbol::Trash, 16, ViewColors::named(NamedColor::Red, palette()), devicePixelRatioF()),
        Tr::tr("削除"));
    if (menu.exec(event->globalPos()) == remove)
        Q_EMIT deleteRequested(id);
}

bool SessionListView::viewportEvent(QEvent *event)
{
    // Excerpts and the no-hit text wrap at the width: laid out again at a new one.
    if (event->type() == QEvent::Resize
        && static_cast<QResizeEvent *>(event)->size().width() != static_cast<QResizeEvent *>(event)->oldSize().width())
        m_model->forgetHeights();
    if (event->type() == QEvent::ToolTip) {
        auto *help = static_cast<QHelpEvent *>(event);
        const QModelIndex index = indexAt(help->pos());
        QString tip;
        // The wrap-up button lies inside its day row, so it is tested before the row's own
        // tooltip.
        if (index.isValid() && wrapUpButtonRect(index.row()).contains(help->pos()))
            tip = Tr::tr("この日のまとめを作成");
        else if (index.isValid())
            tip = toolTipOf(index.row());
        if (tip.isEmpty())
            QToolTip::hideText();
        else
            QToolTip::showText(help->globalPos(), tip, viewport());
        // Handled here even when there is no tip, so the base class does not show one from the
        // model.
        return true;
    }
    // The base class comes last, so a resize is laid out after the old heights have been
    // forgotten.
    return QListView::viewportEvent(event);
}

} // namespace tovra
