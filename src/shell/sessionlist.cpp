#include "shell/sessionlist.h"

#include "core/base/freedmemory.h"
#include "core/base/uuidtext.h"
#include "core/records/defaulttitle.h"
#include "core/settings/appsettings.h"
#include "core/text/catalogue.h"
#include "core/text/dateformatters.h"
#include "widgets/symbolicons.h"
#include "widgets/textscaling.h"
#include "widgets/viewcolors.h"

#include <QAbstractListModel>
#include <QContextMenuEvent>
#include <QHash>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMap>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTextLayout>
#include <QTimer>
#include <QToolTip>

#include <algorithm>
#include <ctime>
#include <functional>
#include <utility>
#include <vector>

namespace tovra {

namespace SessionGroups {

QString key(const QDateTime &start)
{
    return DateFormatters::iso8601().format(start);
}

namespace {

// The local day and month of an instant as the groups name them, worked out once per local date,
// interface language and thread (the process's time zone is taken as fixed): the first instant of a local day and its
// texts go through the C library's time zone code, which would otherwise cost more than everything else in grouping a
// long history.
struct LocalDay
{
    QDateTime day; // first instants (in UTC)
    QDateTime month;
    qint64 dayMs = 0;
    qint64 monthMs = 0;
    QString dayKey;
    QString monthKey;
    QString dayHeader;
    QString monthHeader;
};

// The local date of an instant and, in UTC, the first instant of that local day, from the C
// library's local time (localtime_r: Qt's conversions set the zone again at every call, and
// QDate::startOfDay() goes through mktime, which reads the zone's file each time): the instant
// moved back by its local time of day when the clock ran evenly since midnight, else
// QDate::startOfDay().
std::pair<QDate, QDateTime> dayOf(const QDateTime &instant)
{
    const qint64 ms = instant.toMSecsSinceEpoch();
    const time_t seconds = time_t(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
    std::tm parts{};
    if (!localtime_r(&seconds, &parts)) {
        const QDate date = instant.toLocalTime().date();
        return {date, date.startOfDay().toUTC()};
    }
    const QDate date(parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday);
    const time_t midnight = seconds - (parts.tm_hour * 3600 + parts.tm_min * 60 + parts.tm_sec);
    std::tm there{};
    if (localtime_r(&midnight, &there) && there.tm_hour == 0 && there.tm_min == 0 && there.tm_sec == 0
        && there.tm_mday == parts.tm_mday)
        return {date, QDateTime::fromSecsSinceEpoch(qint64(midnight), Qt::UTC)};
    return {date, date.startOfDay().toUTC()};
}

// The first instant of the first local day of date's month, from the start of date's day: the
// local day about date.day() - 1 days earlier (its noon, whatever the clock changes between), as
// dayOf() finds it; QDate::startOfDay() (through mktime, which reads the zone's file each time)
// only when that day is not the first.
QDateTime firstDayStart(const QDate &date, const QDateTime &begins)
{
    const QDate first(date.year(), date.month(), 1);
    const QDateTime noon = begins.addSecs(qint64(date.day() - 1) * -86400 + 12 * 3600);
    const auto [found, start] = dayOf(noon);
    if (found == first)
        return start;
    return first.startOfDay().toUTC();
}

// One table per interface language: the headers are in it.
struct Month
{
    QDateTime start;
    qint64 ms = 0;
    QString key;
    QString header;
};

QHash<int, Month> &monthTable()
{
    thread_local QHash<int, Month> monthTables[2];
    return monthTables[Catalogue::isEnglish() ? 1 : 0];
}

// Whether an ICU date pattern names nothing but the month, the day and the weekday (no year):
// then the text of a day is that of every day of its month, day and weekday.
bool namesNoYear(const QString &pattern)
{
    bool quoted = false;
    for (const QChar c : pattern) {
        if (c == u'\'')
            quoted = !quoted;
        else if (!quoted && c.isLetter() && !QStringView(u"MLdEce").contains(c))
            return false;
    }
    return !pattern.isEmpty();
}

// The header of the local day that begins at `begins` on `date`: formatted once per month, day
// and weekday when the form names no year (a long history has tens of thousands of days).
QString dayHeader(const QDate &date, const QDateTime &begins)
{
    const DateFormatter &form = DateFormatters::dayWithWeekday();
    thread_local QHash<int, QString> headers[2];
    thread_local std::optional<bool> yearless[2];
    const int language = Catalogue::isEnglish() ? 1 : 0;
    if (!yearless[language])
        yearless[language] = namesNoYear(form.pattern());
    if (!*yearless[language])
        return form.format(begins);
    const int key = (date.month() * 32 + date.day()) * 8 + date.dayOfWeek();
    auto known = headers[language].constFind(key);
    if (known == headers[language].cend())
        known = headers[language].insert(key, form.format(begins));
    return *known;
}

// The local day that begins at `begins` on `date`, its month from the table of months.
LocalDay makeLocalDay(const QDate &date, const QDateTime &begins)
{
    QHash<int, Month> &months = monthTable();
    const int monthNumber = date.year() * 12 + date.month();
    auto month = months.find(monthNumber);
    if (month == months.end()) {
        Month made;
        made.start = firstDayStart(date, begins);
        made.ms = made.start.toMSecsSinceEpoch();
        made.key = key(made.start);
        made.header = DateFormatters::yearMonth().format(made.start);
        month = months.insert(monthNumber, std::move(made));
    }
    LocalDay made;
    made.day = begins;
    made.dayMs = begins.toMSecsSinceEpoch();
    made.dayKey = key(begins);
    made.dayHeader = dayHeader(date, begins);
    made.month = month->start;
    made.monthMs = month->ms;
    made.monthKey = month->key;
    made.monthHeader = month->header;
    return made;
}

LocalDay localDay(const QDateTime &instant)
{
    thread_local QHash<QDate, LocalDay> dayTables[2];
    QHash<QDate, LocalDay> &known = dayTables[Catalogue::isEnglish() ? 1 : 0];
    const auto [date, begins] = dayOf(instant);
    const auto found = known.constFind(date);
    if (found != known.cend())
        return *found;
    if (known.size() >= 65536) {
        known.clear();
        monthTable().clear();
    }
    return *known.insert(date, makeLocalDay(date, begins));
}

MonthGroup newMonth(const LocalDay &local)
{
    MonthGroup month;
    month.key = local.monthKey;
    month.month = local.month;
    month.header = local.monthHeader;
    return month;
}

DayGroup newDay(const LocalDay &local)
{
    return {local.dayKey, local.day, local.dayHeader, {}};
}

// Newest first, equal starts in the order of their files' names (the id's text), as the history
// lists them at a start.
void placeInDay(QList<SharedSessionRow> &rows, SharedSessionRow row)
{
    const QString name = uuidText(row->id);
    const auto place = std::find_if(rows.begin(), rows.end(), [&row, &name](const SharedSessionRow &held) {
        return held->startedAt < row->startedAt || (held->startedAt == row->startedAt && uuidText(held->id) > name);
    });
    rows.insert(place, std::move(row));
}

} // namespace

QDateTime dayStart(const QDateTime &instant)
{
    return localDay(instant).day;
}

QDateTime monthStart(const QDateTime &instant)
{
    return localDay(instant).month;
}

QList<MonthGroup> monthGroups(const QList<SharedSessionRow> &rows)
{
    Grouping grouping;
    grouping.reset(rows);
    return grouping.months();
}

void Grouping::reset(const QList<SharedSessionRow> &rows)
{
    m_months.clear();
    m_rows.clear();
    m_given = rows;
    const bool newestFirst = std::is_sorted(rows.cbegin(), rows.cend(),
                                            [](const auto &a, const auto &b) { return a->startedAt > b->startedAt; })
        && std::all_of(rows.cbegin(), rows.cend(), [](const auto &row) { return row->startedAt.isValid(); });
    if (newestFirst) {
        // The history's order: the local days found first (where the local date changes), then
        // the months, days and rows made at their sizes, each list allocated once.
        struct Day
        {
            qsizetype first = 0; // the row it begins with
            QDate date;
            QDateTime begins;
        };
        std::vector<Day> days;
        qsizetype monthCount = 0;
        for (qsizetype i = 0; i < rows.size(); ++i) {
            const auto [date, begins] = dayOf(rows.at(i)->startedAt);
            if (!days.empty() && days.back().date == date)
                continue;
            if (days.empty() || days.back().date.year() != date.year() || days.back().date.month() != date.month())
                ++monthCount;
            days.push_back(Day{i, date, begins});
        }
        m_months.reserve(monthCount);
        for (size_t d = 0; d < days.size();) {
            // The days of one month.
            size_t end = d + 1;
            while (end < days.size() && days[end].date.year() == days[d].date.year()
                   && days[end].date.month() == days[d].date.month())
                ++end;
            MonthGroup *month = nullptr;
            for (const size_t first = d; d < end; ++d) {
                const LocalDay local = makeLocalDay(days[d].date, days[d].begins);
                if (d == first) {
                    month = &m_months.emplace_back(newMonth(local));
                    month->days.reserve(qsizetype(end - d));
                }
                const qsizetype last = d + 1 < days.size() ? days[d + 1].first : rows.size();
                DayGroup &day = month->days.emplace_back(newDay(local));
                day.sessions = rows.mid(days[d].first, last - days[d].first);
                month->count += int(day.sessions.size());
            }
        }
        return;
    }
    // By month and day in input order, then each day sorted by start (stable: equal starts keep
    // the input order), the groups newest first.
    QMap<qint64, QMap<qint64, DayGroup>> byMonth;
    QMap<qint64, LocalDay> monthStarts;
    for (const SharedSessionRow &row : rows) {
        const LocalDay local = localDay(row->startedAt);
        if (!monthStarts.contains(local.monthMs))
            monthStarts.insert(local.monthMs, local);
        auto &days = byMonth[local.monthMs];
        auto day = days.find(local.dayMs);
        if (day == days.end())
            day = days.insert(local.dayMs, newDay(local));
        day->sessions.append(row);
    }
    m_months.reserve(byMonth.size());
    for (auto month = byMonth.cend(); month != byMonth.cbegin();) {
        --month;
        MonthGroup group = newMonth(monthStarts.value(month.key()));
        for (auto day = month->cend(); day != month->cbegin();) {
            --day;
            DayGroup inDay = *day;
            std::stable_sort(
                inDay.sessions.begin(), inDay.sessions.end(),
                [](const SharedSessionRow &a, const SharedSessionRow &b) { return a->startedAt > b->startedAt; });
            group.count += int(inDay.sessions.size());
            group.days.append(std::move(inDay));
        }
        m_months.append(std::move(group));
    }
}

const QHash<QUuid, SharedSessionRow> &Grouping::rowsByID() const
{
    if (!m_given.isEmpty()) {
        // The rows of the last reset, indexed when first looked up (a long history's list is
        // shown before).
        m_rows.reserve(m_given.size());
        for (const SharedSessionRow &row : std::as_const(m_given))
            m_rows.insert(row->id, row);
        m_given = {};
    }
    return m_rows;
}

const MonthGroup *Grouping::month(const QString &monthKey) const
{
    for (const MonthGroup &month : m_months) {
        if (month.key == monthKey)
            return &month;
    }
    return nullptr;
}

QStringList Grouping::put(SharedSessionRow row)
{
    QStringList changed;
    const SharedSessionRow held = rowsByID().value(row->id);
    if (held && held->startedAt == row->startedAt) {
        // The same place: the row is taken where it is.
        const QDateTime dayStartAt = dayStart(row->startedAt);
        const QDateTime monthStartAt = monthStart(row->startedAt);
        for (MonthGroup &month : m_months) {
            if (month.month != monthStartAt)
                continue;
            for (DayGroup &day : month.days) {
                if (day.day != dayStartAt)
                    continue;
                for (SharedSessionRow &each : day.sessions) {
                    if (each->id == row->id)
                        each = row;
                }
            }
            m_rows.insert(row->id, row);
            return {month.key};
        }
    }
    if (held)
        changed.append(take(*held));
    const QString joined = key(monthStart(row->startedAt));
    insert(std::move(row));
    if (!changed.contains(joined))
        changed.append(joined);
    return changed;
}

QStringList Grouping::remove(const QUuid &id)
{
    rowsByID();
    const SharedSessionRow held = m_rows.take(id);
    if (!held)
        return {};
    return {take(*held)};
}

void Grouping::insert(SharedSessionRow row)
{
    rowsByID();
    m_rows.insert(row->id, row);
    const LocalDay local = localDay(row->startedAt);
    const QDateTime &monthStartAt = local.month;
    auto month = std::find_if(m_months.begin(), m_months.end(),
                              [&monthStartAt](const MonthGroup &each) { return each.month <= monthStartAt; });
    if (month == m_months.end() || month->month != monthStartAt)
        month = m_months.insert(month, newMonth(local));
    const QDateTime &dayStartAt = local.day;
    auto day = std::find_if(month->days.begin(), month->days.end(),
                            [&dayStartAt](const DayGroup &each) { return each.day <= dayStartAt; });
    if (day == month->days.end() || day->day != dayStartAt)
        day = month->days.insert(day, newDay(local));
    placeInDay(day->sessions, std::move(row));
    ++month->count;
}

QString Grouping::take(const SessionRow &row)
{
    const QDateTime monthStartAt = monthStart(row.startedAt);
    const QDateTime dayStartAt = dayStart(row.startedAt);
    for (auto month = m_months.begin(); month != m_months.end(); ++month) {
        if (month->month != monthStartAt)
            continue;
        const QString monthKey = month->key;
        for (auto day = month->days.begin(); day != month->days.end(); ++day) {
            if (day->day != dayStartAt)
                continue;
            if (day->sessions.removeIf([&row](const SharedSessionRow &each) { return each->id == row.id; }) == 0)
                break;
            --month->count;
            if (day->sessions.isEmpty())
                month->days.erase(day);
            if (month->days.isEmpty())
                m_months.erase(month);
            return monthKey;
        }
        return monthKey;
    }
    return key(monthStartAt);
}

namespace {

QString nameOf(const QString &title, const std::optional<QString> &eventTitle)
{
    return eventTitle ? *eventTitle : title;
}

QString rowNameOf(const QString &title, const std::optional<QString> &eventTitle)
{
    // The row shows the start beside the name: a default title's own date and time go.
    if (!eventTitle && DefaultTitle::is(title))
        return DefaultTitle::withoutTime(title);
    return nameOf(title, eventTitle);
}

QString countLineOf(qsizetype lineCount, qsizetype chatCount)
{
    const QString lines = Tr::tr("%n行", nullptr, int(lineCount));
    if (chatCount == 0)
        return lines;
    return lines + Tr::tr(" · 相談%n", nullptr, int(chatCount));
}

} // namespace

bool isWrapUp(const TranscriptSession &session)
{
    return session.isWrapUp.value_or(false);
}

bool isWrapUp(const SessionRow &session)
{
    return session.isWrapUp;
}

QString displayName(const TranscriptSession &session)
{
    return nameOf(session.title, session.eventTitle);
}

QString displayName(const SessionRow &session)
{
    return nameOf(session.title, session.eventTitle);
}

QString rowName(const TranscriptSession &session)
{
    return rowNameOf(session.title, session.eventTitle);
}

QString rowName(const SessionRow &session)
{
    return rowNameOf(session.title, session.eventTitle);
}

QString countLine(const TranscriptSession &session)
{
    return countLineOf(session.segments.size(), session.chat.size());
}

QString countLine(const SessionRow &session)
{
    return countLineOf(session.lineCount, session.chatCount);
}

} // namespace SessionGroups

// ---- The model: the rows, and a plain text of each for screen readers ----

class SessionListView::Model : public QAbstractListModel
{
public:
    using QAbstractListModel::QAbstractListModel;
    // The view changes a range of rows itself (SessionListView::replaceRows).
    using QAbstractListModel::beginInsertRows;
    using QAbstractListModel::beginRemoveRows;
    using QAbstractListModel::endInsertRows;
    using QAbstractListModel::endRemoveRows;

    QList<SidebarRow> rows;
    // Each row's height once laid out (-1: not yet); forgotten when the fonts or the width change.
    QList<int> heights;

    void reset(QList<SidebarRow> next)
    {
        beginResetModel();
        rows = std::move(next);
        heights.fill(-1, rows.size());
        endResetModel();
    }

    void forgetHeights() { heights.fill(-1, rows.size()); }

    int rowCount(const QModelIndex &parent) const override { return parent.isValid() ? 0 : int(rows.size()); }
    QVariant data(const QModelIndex &index, int role) const override
    {
        if (!index.isValid() || index.row() >= rows.size())
            return {};
        if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole)
            return accessibleText(rows.at(index.row()));
        return {};
    }
    Qt::ItemFlags flags(const QModelIndex &index) const override
    {
        return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
    }
    std::function<QString(const SidebarRow &)> accessibleText;
};

// ---- Painting ----

namespace {

struct Metrics
{
    QFont body, bodyMedium, caption, captionBold, caption2, caption2Bold, callout, calloutMedium, headline;
    // The line heights the rows' heights are made of (a long list asks them of every row).
    int bodyMediumLine = 0, captionLine = 0, caption2Line = 0, calloutLine = 0, calloutMediumLine = 0, headlineLine = 0;
};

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

int lineHeight(const QFont &font)
{
    return QFontMetrics(font).height();
}

} // namespace

class SessionListView::Delegate : public QStyledItemDelegate
{
public:
    explicit Delegate(SessionListView &view)
        : QStyledItemDelegate(&view)
        , m_view(view)
    {
        refreshFonts();
    }

    void refreshFonts()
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

    const Metrics &metrics() const { return m; }

    int width() const { return std::max(120, m_view.viewport()->width()); }

    // The height of a saved-session row's content.
    int historyRowHeight(const SessionRow &session) const
    {
        int h = m.calloutLine;
        if (SessionGroups::isWrapUp(session))
            return h + 2 + m.caption2Line;
        if (!session.attendees.isEmpty())
            h += 2 + m.caption2Line;
        return h + 2 + m.caption2Line;
    }

    QSize sizeHint(const QStyleOptionViewItem &, const QModelIndex &index) const override
    {
        Model &model = *m_view.m_model;
        int &height = model.heights[index.row()];
        if (height < 0)
            height = rowHeight(model.rows.at(index.row()));
        return {width(), height};
    }

    int rowHeight(const SidebarRow &row) const
    {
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
            return 4 + snippetLayout(row.text, textWidth(40, 12)).height;
        case SidebarRow::Kind::More:
            return 2 + m.caption2Line;
        case SidebarRow::Kind::NoHit:
        case SidebarRow::Kind::SearchNote: {
            const QFontMetrics fm(m.callout);
            const QRect r = fm.boundingRect(QRect(0, 0, width() - 24, 10000), Qt::TextWordWrap, row.text);
            return 16 + r.height();
        }
        }
        return 20;
    }

    int textWidth(int leading, int trailing) const { return width() - 2 * outer - leading - trailing; }

    struct SnippetLayout
    {
        QString text;
        int height = 0;
    };

    // At most two lines of the excerpt; the rest is cut with "…".
    SnippetLayout snippetLayout(const QString &text, int width) const
    {
        QTextLayout layout(text, m.caption);
        layout.beginLayout();
        int lines = 0;
        qsizetype secondEnd = text.size();
        bool more = false;
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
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
        result.text = more ? text.left(std::max<qsizetype>(0, secondEnd - 1)) + QStringLiteral("…") : text;
        result.height = std::min(lines, 2) * lineHeight(m.caption);
        return result;
    }

    void paint(QPainter *p, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        const SidebarRow &row = m_view.m_model->rows.at(index.row());
        const QPalette &pal = option.palette;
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
            p->drawText(r.adjusted(outer + 40, 0, -12, -2), Qt::AlignLeft | Qt::AlignVCenter, row.text);
            break;
        case SidebarRow::Kind::NoHit:
        case SidebarRow::Kind::SearchNote:
            p->setFont(m.callout);
            p->setPen(ViewColors::named(NamedColor::Secondary, pal));
            p->drawText(r.adjusted(12, 8, -12, -8), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, row.text);
            break;
        }
        if ((option.state & QStyle::State_HasFocus) && m_view.hasFocus()) {
            QPen pen(pal.color(QPalette::Highlight), 1, Qt::DotLine);
            p->setPen(pen);
            p->setBrush(Qt::NoBrush);
            p->drawRoundedRect(QRectF(r).adjusted(outer - 2 + 0.5, 0.5, -outer + 2 - 0.5, -0.5), 6, 6);
        }
        p->restore();
    }

    void paintLive(QPainter &p, const QRect &r, const QPalette &pal) const
    {
        const QRect box = r.adjusted(outer, outer, -outer, 0);
        if (!m_view.m_selected)
            fillRounded(p, box, 6, accent(pal, 0.2));
        const QRect content = box.adjusted(12, 6, -12, -6);
        const int icon = lineHeight(m.body) + 2;
        const QColor color = m_view.liveStateColor();
        if (!m_view.m_live.running && m_view.m_live.saving) {
            paintBusyRing(p, QRectF(content.left(), content.center().y() - icon / 2, icon, icon).adjusted(2, 2, -2, -2),
                          pal);
        } else {
            const QPixmap pm = SymbolIcons::pixmap(m_view.m_live.running ? Symbol::RecordFill : Symbol::Record, icon,
                                                   color, p.device()->devicePixelRatioF());
            p.drawPixmap(content.left(), content.center().y() - icon / 2, pm);
        }
        const int x = content.left() + icon + 8;
        const int h1 = lineHeight(m.bodyMedium);
        const int h2 = lineHeight(m.caption);
        const int top = content.center().y() - (h1 + 1 + h2) / 2;
        p.setFont(m.bodyMedium);
        p.setPen(pal.color(QPalette::WindowText));
        p.drawText(QRect(x, top, content.right() - x, h1), Qt::AlignLeft | Qt::AlignVCenter,
                   Tr::tr("現在のセッション"));
        p.setFont(m.caption);
        p.setPen(ViewColors::named(NamedColor::Secondary, pal));
        p.drawText(QRect(x, top + h1 + 1, content.right() - x, h2), Qt::AlignLeft | Qt::AlignVCenter,
                   m_view.liveStateText());
    }

    // A small busy ring, turned by the view's spin.
    void paintBusyRing(QPainter &p, const QRectF &ring, const QPalette &pal) const
    {
        QPen pen(pal.color(QPalette::Highlight), 2);
        pen.setCapStyle(Qt::RoundCap);
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        p.drawArc(ring, (m_view.m_spin * 30) * 16, 270 * 16);
    }

    void paintChevron(QPainter &p, int x, int centerY, bool expanded, const QFont &font, const QPalette &pal) const
    {
        const int size = std::max(8, QFontMetrics(font).ascent());
        const QPixmap pm =
            SymbolIcons::pixmap(expanded ? Symbol::ChevronDown : Symbol::ChevronRight, size,
                                ViewColors::named(NamedColor::Secondary, pal), p.device()->devicePixelRatioF());
        p.drawPixmap(x, centerY - size / 2, pm);
    }

    void paintMonth(QPainter &p, const QRect &r, const QPalette &pal, const SidebarRow &row) const
    {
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

    // The wrap-up button's square and the count's width in a day header.
    QRect wrapUpRect(const QRect &r, const SidebarRow &row) const
    {
        const QRect content = r.adjusted(16, 4, -12, -4);
        const int countWidth = QFontMetrics(m.caption2).horizontalAdvance(QString::number(row.count));
        const int size = std::max(16, lineHeight(m.caption2) + 4);
        return {content.right() - countWidth - 6 - size + 1, content.center().y() - size / 2, size, size};
    }

    void paintDay(QPainter &p, const QRect &r, const QPalette &pal, const SidebarRow &row, int index) const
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

    void paintSession(QPainter &p, const QRect &r, const QPalette &pal, const SidebarRow &row) const
    {
        const SessionRow &session = *row.session;
        const QRect box = r.adjusted(outer, 2, -outer, -2);
        if (m_view.m_selected && *m_view.m_selected == session.id)
            fillRounded(p, box, 6, accent(pal, 0.2));
        QRect content = box.adjusted(24, 2, -10, -2);
        if (row.kind == SidebarRow::Kind::Result && row.count > 0) {
            const QString badge = Tr::tr("%n 件一致", nullptr, row.count);
            const QFontMetrics fm(m.caption2);
            const QRect pill(content.right() - fm.horizontalAdvance(badge) - 12 + 1, content.top(),
                             fm.horizontalAdvance(badge) + 12, fm.height() + 4);
            fillRounded(p, pill, pill.height() / 2.0,
                        ViewColors::withOpacity(ViewColors::named(NamedColor::Tertiary, pal), 0.25));
            p.setFont(m.caption2);
            p.setPen(ViewColors::named(NamedColor::Secondary, pal));
            p.drawText(pill, Qt::AlignCenter, badge);
            content.setRight(pill.left() - 6);
        }
        paintHistoryRow(p, content, pal, session);
    }

    void paintHistoryRow(QPainter &p, const QRect &content, const QPalette &pal, const SessionRow &session) const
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
        p.drawText(QRect(x, y, nameWidth, h1), Qt::AlignLeft | Qt::AlignVCenter,
                   QFontMetrics(m.callout).elidedText(SessionGroups::rowName(session).simplified(), Qt::ElideRight,
                                                      nameWidth));
        y += h1 + 2;
        const int h2 = lineHeight(m.caption2);
        p.setFont(m.caption2);
        if (wrapUp) {
            p.setPen(pal.color(QPalette::Highlight));
            p.drawText(QRect(content.left(), y, content.width(), h2), Qt::AlignLeft | Qt::AlignVCenter,
                       Tr::tr("まとめ"));
            return;
        }
        if (!session.attendees.isEmpty()) {
            const QColor secondary = ViewColors::named(NamedColor::Secondary, pal);
            const int icon = QFontMetrics(m.caption2).ascent() + 1;
            p.drawPixmap(content.left(), y + (h2 - icon) / 2,
                         SymbolIcons::pixmap(Symbol::PersonTwo, icon, secondary, dpr));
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

    void paintSnippet(QPainter &p, const QRect &r, const QPalette &pal, const SidebarRow &row) const
    {
        const QRect box = r.adjusted(outer, 0, -outer, 0);
        const bool focused = m_view.m_focusEntry && *m_view.m_focusEntry == row.entryID && m_view.m_selected
            && row.session && *m_view.m_selected == row.session->id;
        if (focused)
            fillRounded(p, box, 4, accent(pal, 0.12));
        const int width = textWidth(40, 12);
        const SnippetLayout cut = snippetLayout(row.text, width);
        QTextLayout layout(cut.text, m.caption);
        QList<QTextLayout::FormatRange> formats;
        const ViewColors::SearchMark mark = ViewColors::searchMark(pal);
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
            line.setPosition(QPointF(0, y));
            y += lineHeight(m.caption);
        }
        layout.endLayout();
        p.setPen(ViewColors::named(NamedColor::Secondary, pal));
        layout.draw(&p, QPointF(box.left() + 40, box.top() + 2));
    }

private:
    SessionListView &m_view;
    Metrics m;
};

// ---- The view ----

SessionListView::SessionListView(AppSettings &settings, QWidget *parent)
    : QListView(parent)
    , m_settings(settings)
    , m_model(new Model(this))
    , m_delegate(new Delegate(*this))
{
    m_model->accessibleText = [this](const SidebarRow &row) {
        switch (row.kind) {
        case SidebarRow::Kind::Live:
            return Tr::tr("現在のセッション") + QStringLiteral(" — ") + liveStateText();
        case SidebarRow::Kind::Month:
        case SidebarRow::Kind::Day:
            return row.text + QStringLiteral(" (") + QString::number(row.count) + QStringLiteral(")");
        case SidebarRow::Kind::Session:
        case SidebarRow::Kind::Result:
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
    setSelectionMode(QAbstractItemView::NoSelection);
    setResizeMode(QListView::Adjust);
    setUniformItemSizes(false);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFrameShape(QFrame::NoFrame);
    setMouseTracking(true);
    viewport()->setAutoFillBackground(false);
    setAccessibleName(Tr::tr("履歴"));
    TextScaling::follow(settings, this, [this] {
        m_delegate->refreshFonts();
        m_model->forgetHeights();
        scheduleDelayedItemsLayout();
    });
    m_spinTimer = new QTimer(this);
    m_spinTimer->setInterval(100);
    connect(m_spinTimer, &QTimer::timeout, this, [this] {
        m_spin = (m_spin + 1) % 12;
        viewport()->update();
    });
}

SessionListView::~SessionListView() = default;

void SessionListView::setRows(QList<SidebarRow> rows)
{
    const int scroll = verticalScrollBar()->value();
    const int current = currentIndex().row();
    m_model->reset(std::move(rows));
    if (current >= 0 && current < m_model->rows.size())
        setCurrentIndex(m_model->index(current));
    doItemsLayout();
    verticalScrollBar()->setValue(scroll);
}

void SessionListView::updateRows(QList<SidebarRow> rows)
{
    replaceRows(0, int(m_model->rows.size()), std::move(rows));
}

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
            while (first + count < shown.size() && shown.at(first + count).kind != SidebarRow::Kind::Month)
                ++count;
            break;
        }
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
    return a.kind == b.kind && a.key == b.key && a.entryID == b.entryID
        && (a.session && b.session ? a.session->id == b.session->id : a.session == b.session);
}

} // namespace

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
    while (tail < count - head && tail < next - head
           && sameThing(shown.at(first + count - 1 - tail), rows.at(next - 1 - tail)))
        ++tail;
    bool relayout = false;
    const auto takeInPlace = [&](int at, SidebarRow &row) {
        if (shown.at(at) == row)
            return;
        shown[at] = std::move(row);
        const int height = m_delegate->rowHeight(shown.at(at));
        relayout = relayout || heights.at(at) != height;
        heights[at] = height;
        Q_EMIT m_model->dataChanged(m_model->index(at), m_model->index(at));
    };
    for (int i = 0; i < head; ++i)
        takeInPlace(first + i, rows[i]);
    for (int i = 0; i < tail; ++i)
        takeInPlace(first + count - 1 - i, rows[next - 1 - i]);
    const int from = first + head;
    const int removed = count - head - tail;
    const int added = next - head - tail;
    if (removed > 0 || added > 0) {
        // The current row stays with what it stands for, and the list does not scroll to it.
        const QModelIndex current = currentIndex();
        const std::optional<SidebarRow> currentRow =
            current.isValid() ? std::optional<SidebarRow>(shown.at(current.row())) : std::nullopt;
        const bool scrolls = hasAutoScroll();
        setAutoScroll(false);
        if (removed > 0) {
            m_model->beginRemoveRows({}, from, from + removed - 1);
            shown.remove(from, removed);
            heights.remove(from, removed);
            m_model->endRemoveRows();
        }
        if (added > 0) {
            m_model->beginInsertRows({}, from, from + added - 1);
            shown.insert(from, added, SidebarRow{});
            heights.insert(from, added, -1);
            for (int i = 0; i < added; ++i)
                shown[from + i] = std::move(rows[head + i]);
            m_model->endInsertRows();
        }
        const QModelIndex now = currentIndex();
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
    m_wrapUpDay = running ? dayKey : std::nullopt;
    refreshSpin();
    viewport()->update();
}

void SessionListView::refreshSpin()
{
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
    for (const SessionGroups::MonthGroup &month : months)
        most += 1 + month.days.size() + month.count;
    QList<SidebarRow> rows;
    rows.reserve(most);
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
    if (row < 0 || row >= m_model->rows.size() || m_model->rows.at(row).kind != SidebarRow::Kind::Day)
        return {};
    return m_delegate->wrapUpRect(visualRect(m_model->index(row)), m_model->rows.at(row));
}

QPair<int, QRect> SessionListView::pinnedMonth() const
{
    const QModelIndex top = indexAt(QPoint(1, 1));
    if (!top.isValid())
        return {-1, {}};
    int month = top.row();
    while (month >= 0 && m_model->rows.at(month).kind != SidebarRow::Kind::Month)
        --month;
    if (month < 0)
        return {-1, {}};
    const QRect own = visualRect(m_model->index(month));
    if (own.top() >= 0)
        return {-1, {}};
    QRect pinned(0, 0, viewport()->width(), own.height());
    // The next month's bar pushes this one out as it arrives at the top.
    for (int next = month + 1; next < m_model->rows.size(); ++next) {
        if (m_model->rows.at(next).kind != SidebarRow::Kind::Month)
            continue;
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
    m_pressedRow = -1;
    const auto [pinnedRow, pinnedRect] = pinnedMonth();
    if (event->button() == Qt::LeftButton && pinnedRow >= 0 && pinnedRect.contains(event->position().toPoint())) {
        m_pressedRow = -2; // the pinned bar: acted on here, not on release
        toggleMonth(m_model->rows.at(pinnedRow).key);
        event->accept();
        return;
    }
    const QModelIndex index = indexAt(event->position().toPoint());
    if (event->button() == Qt::LeftButton && index.isValid()) {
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
        activateRow(row);
        event->accept();
        return;
    case Qt::Key_Delete:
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
    const QModelIndex index = event->reason() == QContextMenuEvent::Mouse ? indexAt(event->pos()) : currentIndex();
    if (!index.isValid())
        return;
    const SidebarRow &row = m_model->rows.at(index.row());
    if (row.kind != SidebarRow::Kind::Session && row.kind != SidebarRow::Kind::Result)
        return;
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
        if (index.isValid() && wrapUpButtonRect(index.row()).contains(help->pos()))
            tip = Tr::tr("この日のまとめを作成");
        else if (index.isValid())
            tip = toolTipOf(index.row());
        if (tip.isEmpty())
            QToolTip::hideText();
        else
            QToolTip::showText(help->globalPos(), tip, viewport());
        return true;
    }
    return QListView::viewportEvent(event);
}

} // namespace tovra
