#include "shell/sessiongroups.h"

#include "core/base/uuidtext.h"
#include "core/records/defaulttitle.h"
#include "core/text/catalogue.h"
#include "core/text/dateformatters.h"

#include <QHash>
#include <QMap>

#include <algorithm>
#include <ctime>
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

} // namespace tovra
