/*
 * Presents the timeline to assistive technology as a list with one item per row. Qt calls the
 * installed factory for a timeline view and gets the list object, which creates row items only
 * when they are asked for or announced and keeps their ids by row number. The model's signals keep
 * those numbers in step with the rows and are passed on as accessibility events. What an item says
 * is not stored but built afresh from the model by rowName; only the name last told is remembered,
 * to recognize a change.
 */
#include "views/timelineaccessible.h"

#include "core/records/sessionpersistence.h"
#include "core/text/catalogue.h"
#include "views/markdown.h"
#include "views/speakerpalette.h"
#include "views/timelinelist.h"
#include "views/timelinemodel.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QScrollBar>
#include <QStringList>

#include <algorithm>
#include <limits>
#include <map>

namespace tovra {

namespace {

// More rows than this arriving at once (a whole session handed over) are told as one change of
// the list, not as one creation per row.
constexpr int announcedRowsAtMost = 16;

// An answer's text as it is read: its blocks' texts without Markdown's marks, a numbered item
// with its number as drawn.
QString plainAnswer(const QString &text)
{
    QStringList lines;
    for (const MarkdownBlock &block : Markdown::parse(text)) {
        QString line;
        if (block.kind == MarkdownBlock::Kind::Ordered)
            line = Tr::tr("%1.").arg(block.marker) + QLatin1Char(' ');
        // Code is taken as it stands: inline parsing would treat characters such as "*" in it as
        // marks.
        if (block.kind == MarkdownBlock::Kind::Code) {
            line += block.text;
        } else {
            for (const InlineRun &run : Markdown::inlineRuns(block.text))
                line += run.text;
        }
        lines.append(line);
    }
    return lines.join(QLatin1Char('\n'));
}

class TimelineList;

// One row of the timeline. It names its row by number: the list moves the number when rows
// are inserted or removed before it and drops the item when its row goes.
class TimelineRow final : public QAccessibleInterface
{
public:
    TimelineRow(TimelineList *list, int row);

    int row() const { return m_row; }
    void setRow(int row) { m_row = row; }
    const TimelineList *list() const { return m_list; }
    // The name last told, to tell a change of it.
    QString &toldName() { return m_toldName; }

    bool isValid() const override;
    // A row has no QObject of its own, so its item has to be registered by hand and is addressed
    // by the id this gives.
    QObject *object() const override { return nullptr; }
    QWindow *window() const override;
    QAccessibleInterface *parent() const override;
    QAccessibleInterface *child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }
    QString text(QAccessible::Text t) const override;
    // Does nothing, in keeping with the readOnly state.
    void setText(QAccessible::Text, const QString &) override {}
    QRect rect() const override;
    QAccessible::Role role() const override { return QAccessible::ListItem; }
    QAccessible::State state() const override;

private:
    TimelineList *m_list;
    int m_row;
    QString m_toldName;
};

// The item for the whole view. It holds the ids of its row items and is responsible for deleting
// them; the items point back to it without owning it.
class TimelineList final : public QAccessibleWidget
{
public:
    explicit TimelineList(TimelineListView *view);
    ~TimelineList() override;

    TimelineListView *view() const { return static_cast<TimelineListView *>(widget()); }

    int childCount() const override;
    QAccessibleInterface *child(int index) const override;
    int indexOfChild(const QAccessibleInterface *child) const override;
    QAccessibleInterface *childAt(int x, int y) const override;

    // The row's rectangle in the viewport.
    QRect rowRectInView(int row) const;

private:
    // Finds or creates the item of a row; null when the row does not exist. Const because child
    // and childAt are, which is why the map is mutable.
    TimelineRow *row(int index) const;
    void inserted(int first, int last);
    void removed(int first, int last);
    void reset();
    // The known items of rows [first, last] whose names changed tell it.
    void renamed(int first, int last);
    void tellChange(QAccessibleTableModelChangeEvent::ModelChangeType type, int first, int last);

    QObject m_follower; // the connections to the model, ending with this list
    mutable std::map<int, QAccessible::Id> m_rows; // the items asked for, by row
};

// The current name counts as told from the start, so renamed stays silent until the text differs
// from what it was at creation.
TimelineRow::TimelineRow(TimelineList *list, int row)
    : m_list(list)
    , m_row(row)
    , m_toldName(TimelineAccessible::rowName(list->view()->model(), row))
{}

bool TimelineRow::isValid() const
{
    // The list is checked first: once the widget is gone, view() is null and must not be asked for
    // its model.
    return m_list->isValid() && m_row >= 0 && m_row < m_list->view()->model().rowCount();
}

QWindow *TimelineRow::window() const
{
    return m_list->window();
}

QAccessibleInterface *TimelineRow::parent() const
{
    return m_list;
}

QString TimelineRow::text(QAccessible::Text t) const
{
    if (!isValid())
        return {};
    const TimelineModel &model = m_list->view()->model();
    switch (t) {
    case QAccessible::Name:
        return TimelineAccessible::rowName(model, m_row);
    case QAccessible::Description:
        // Only a corrected segment that still has its original text gets a description, so the
        // listener can learn what was changed.
        if (const TranscriptSegment *s = model.segmentAt(m_row); s && s->corrected && s->originalText)
            return Tr::tr("補正済み(原文: %1)").arg(*s->originalText);
        return {};
    default:
        return {};
    }
}

QRect TimelineRow::rect() const
{
    if (!isValid())
        return {};
    const QRect inView = m_list->rowRectInView(m_row);
    if (inView.isNull())
        return {};
    const QWidget *viewport = m_list->view()->viewport();
    // Only the corner needs mapping to the screen; the size is the same in both systems. The part
    // of a row scrolled out of view is included.
    return QRect(viewport->mapToGlobal(inView.topLeft()), inView.size());
}

QAccessible::State TimelineRow::state() const
{
    QAccessible::State state;
    state.readOnly = true;
    if (!isValid()) {
        state.invalid = true;
        return state;
    }
    const QWidget *viewport = m_list->view()->viewport();
    // A row partly in view is not offscreen; a single shared pixel is enough for intersects.
    if (!viewport->isVisible() || !m_list->rowRectInView(m_row).intersects(viewport->rect()))
        state.offscreen = true;
    return state;
}

TimelineList::TimelineList(TimelineListView *view)
    : QAccessibleWidget(view, QAccessible::List)
{
    // Connected after the view's own handlers, so that the rows are measured when told.
    const TimelineModel &model = view->model();
    // m_follower is the context of each connection, because this class is no QObject; the lambdas
    // hold this and must not outlive it.
    QObject::connect(&model, &QAbstractItemModel::rowsInserted, &m_follower,
                     [this](const QModelIndex &, int first, int last) { inserted(first, last); });
    QObject::connect(&model, &QAbstractItemModel::rowsRemoved, &m_follower,
                     [this](const QModelIndex &, int first, int last) { removed(first, last); });
    QObject::connect(&model, &QAbstractItemModel::modelReset, &m_follower, [this] { reset(); });
    QObject::connect(&model, &QAbstractItemModel::dataChanged, &m_follower,
                     [this](const QModelIndex &from, const QModelIndex &to) { renamed(from.row(), to.row()); });
    // Speaker names and the session's start change what lines say without a change of their data.
    QObject::connect(&model, &TimelineModel::repaintNeeded, &m_follower,
                     [this] { renamed(0, std::numeric_limits<int>::max()); });
}

// The items hold a plain pointer to this list, so they must go before it does. Qt's accessibility
// cache owns them, hence deletion by id. Their destruction does not touch m_rows, so the loop may
// walk it.
TimelineList::~TimelineList()
{
    for (const auto &[index, id] : m_rows)
        QAccessible::deleteAccessibleInterface(id);
}

int TimelineList::childCount() const
{
    return view()->model().rowCount();
}

TimelineRow *TimelineList::row(int index) const
{
    if (index < 0 || index >= childCount())
        return nullptr;
    // An item once made is returned again, so a client sees one identity for a row as long as the
    // row exists.
    if (const auto it = m_rows.find(index); it != m_rows.end())
        return static_cast<TimelineRow *>(QAccessible::accessibleInterface(it->second));
    auto *item = new TimelineRow(const_cast<TimelineList *>(this), index);
    // Registering hands the item to Qt's cache; the map keeps only the id.
    m_rows.emplace(index, QAccessible::registerAccessibleInterface(item));
    return item;
}

QAccessibleInterface *TimelineList::child(int index) const
{
    return row(index);
}

int TimelineList::indexOfChild(const QAccessibleInterface *child) const
{
    const auto *item = dynamic_cast<const TimelineRow *>(child);
    // Rejects foreign interfaces and rows of another timeline, whose numbers would mean nothing
    // here.
    if (!item || item->list() != this || !item->isValid())
        return -1;
    return item->row();
}

QAccessibleInterface *TimelineList::childAt(int x, int y) const
{
    const QPoint at = view()->viewport()->mapFromGlobal(QPoint(x, y));
    if (!view()->viewport()->rect().contains(at))
        return nullptr;
    // rowAt counts from the top of the content, not of the viewport: 30 px down with the bar at
    // 200 is 230.
    const int index = view()->rowAt(at.y() + view()->verticalScrollBar()->value());
    // The row's rectangle is tested too, so a point beside the row, at a height that belongs to
    // it, finds nothing.
    if (index < 0 || !rowRectInView(index).contains(at))
        return nullptr;
    return row(index);
}

QRect TimelineList::rowRectInView(int row) const
{
    const QRect r = view()->rowRect(row);
    // From content to viewport: a row at 500 with the bar at 420 lies at 80, and one scrolled off
    // the top gets a negative y.
    return r.isNull() ? r : r.translated(0, -view()->verticalScrollBar()->value());
}

void TimelineList::tellChange(QAccessibleTableModelChangeEvent::ModelChangeType type, int first, int last)
{
    QAccessibleTableModelChangeEvent event(this, type);
    event.setFirstRow(first);
    event.setLastRow(last);
    QAccessible::updateAccessibility(&event);
}

// Renumbers the known items first and tells the change afterwards, so a client that asks back
// during the event already meets the right rows.
void TimelineList::inserted(int first, int last)
{
    const int count = last - first + 1;
    // Only the items from the first row on move: none when rows come at the end.
    std::map<int, QAccessible::Id> moved;
    // With items at 3 and 5, inserting rows 4 to 5 leaves 3 and moves 5 to 7. The moved ones wait
    // in a second map, since putting them straight back would let this loop meet them again.
    for (auto it = m_rows.lower_bound(first); it != m_rows.end(); it = m_rows.erase(it)) {
        static_cast<TimelineRow *>(QAccessible::accessibleInterface(it->second))->setRow(it->first + count);
        moved.emplace(it->first + count, it->second);
    }
    // No key can clash: everything from first on was taken out, and the moved keys begin at first
    // + count.
    m_rows.merge(moved);
    tellChange(QAccessibleTableModelChangeEvent::RowsInserted, first, last);
    // Sixteen rows are still announced one by one, seventeen are not. Without a listening client
    // no items are created at all.
    if (!QAccessible::isActive() || count > announcedRowsAtMost)
        return;
    for (int index = first; index <= last; ++index) {
        // Creates the item, since the event needs one to speak for.
        if (TimelineRow *item = row(index)) {
            QAccessibleEvent created(item, QAccessible::ObjectCreated);
            QAccessible::updateAccessibility(&created);
        }
    }
}

// The counterpart of inserted, again with renumbering before the event.
void TimelineList::removed(int first, int last)
{
    const int count = last - first + 1;
    // The items of the rows removed go, the ones after them move up; those before stay.
    std::map<int, QAccessible::Id> moved;
    // With items at 1, 3 and 6, removing rows 2 to 3 keeps 1, deletes 3 and moves 6 to 4.
    for (auto it = m_rows.lower_bound(first); it != m_rows.end(); it = m_rows.erase(it)) {
        if (it->first <= last) {
            QAccessible::deleteAccessibleInterface(it->second);
            continue;
        }
        static_cast<TimelineRow *>(QAccessible::accessibleInterface(it->second))->setRow(it->first - count);
        moved.emplace(it->first - count, it->second);
    }
    m_rows.merge(moved);
    tellChange(QAccessibleTableModelChangeEvent::RowsRemoved, first, last);
}

// After a reset no old row can be matched with a new one, so every item is dropped and made anew
// on demand.
void TimelineList::reset()
{
    for (const auto &[index, id] : m_rows)
        QAccessible::deleteAccessibleInterface(id);
    m_rows.clear();
    // An empty model would give −1 as the last row; it is told as 0.
    tellChange(QAccessibleTableModelChangeEvent::ModelReset, 0, std::max(childCount() - 1, 0));
}

// Walks only the items that exist, so rows nobody has asked for cost nothing here. Comparing names
// keeps changes that do not alter the spoken text silent.
void TimelineList::renamed(int first, int last)
{
    for (auto it = m_rows.lower_bound(first); it != m_rows.end() && it->first <= last; ++it) {
        auto *item = static_cast<TimelineRow *>(QAccessible::accessibleInterface(it->second));
        QString name = item->text(QAccessible::Name);
        if (name == item->toldName())
            continue;
        // Remembered as told, so the same text is not announced again by the next signal.
        item->toldName() = std::move(name);
        QAccessibleEvent event(item, QAccessible::NameChanged);
        QAccessible::updateAccessibility(&event);
    }
}

QAccessibleInterface *timelineFactory(const QString &, QObject *object)
{
    // The class name is ignored and the object itself tested; null leaves other objects to Qt's
    // remaining factories.
    if (auto *view = qobject_cast<TimelineListView *>(object))
        return new TimelineList(view);
    return nullptr;
}

} // namespace

void TimelineAccessible::install()
{
    // The static's initializer runs once, so repeated calls install the factory a single time.
    static const bool installed = [] {
        QAccessible::installFactory(&timelineFactory);
        return true;
    }();
    Q_UNUSED(installed);
}

// Asks the model in turn for a segment, then a message; a row that is neither is read as the
// volatile text. Both the items' names and the detection of changes rest on this text, so whatever
// is added here is also announced when it changes.
QString TimelineAccessible::rowName(const TimelineModel &model, int row)
{
    if (const TranscriptSegment *s = model.segmentAt(row)) {
        QStringList header;
        if (s->speakerID)
            header.append(SpeakerPalette::display(*s->speakerID, model.speakerNames()));
        if (const std::optional<double> at = model.sessionTimeAt(row))
            header.append(SessionPersistence::timecode(*at));
        // Speaker and time are each optional: both give "speaker, time: text", one gives "speaker:
        // text" or "time: text", and none gives the text without a colon.
        if (header.isEmpty())
            return s->text;
        return header.join(QStringLiteral(", ")) + QStringLiteral(": ") + s->text;
    }
    if (const ChatMessage *m = model.messageAt(row)) {
        const bool answer = m->role == ChatMessage::Role::Assistant;
        const QString label = answer ? Tr::tr("AI 回答") : Tr::tr("質問");
        QString body;
        // An answer that has not begun to arrive is read with "…", so its label is not followed by
        // nothing.
        if (m->text.isEmpty() && m->isStreaming)
            body = QStringLiteral("…");
        else
            body = answer ? plainAnswer(m->text) : m->text;
        return label + QStringLiteral(": ") + body;
    }
    return model.volatileText();
}

} // namespace tovra
