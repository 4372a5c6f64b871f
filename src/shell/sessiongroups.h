#pragma once

#include "core/records/transcriptsession.h"
#include "shell/sessionrow.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUuid>

namespace tovra {

// The saved sessions by month and by local day, in the user's time zone. A day is named by the
// ISO 8601 text (UTC) of its first instant: in Tokyo the local 14 March 2026 is
// "2026-03-13T15:00:00Z"; a month by the same text of its first instant.
namespace SessionGroups {

struct DayGroup
{
    QString key;
    QDateTime day; // first instant of the local day
    QString header; // month, day and short weekday
    QList<SharedSessionRow> sessions; // newest first; equal starts keep the input order
};

struct MonthGroup
{
    QString key;
    QDateTime month; // first instant of the local month
    QString header; // year and month
    int count = 0;
    QList<DayGroup> days; // newest first
};

QDateTime dayStart(const QDateTime &instant);
QDateTime monthStart(const QDateTime &instant);
QString key(const QDateTime &start);

// The groups of the rows. Only the start of a row places it.
QList<MonthGroup> monthGroups(const QList<SharedSessionRow> &rows);

// The groups of the saved sessions, kept one session at a time: each change touches only the
// month and day of that session (and those it left), and leaves every row in the place the
// history's own order gives it (HistoryStore::sessions()).
class Grouping
{
public:
    // Every row anew, as monthGroups() groups them.
    void reset(const QList<SharedSessionRow> &rows);
    // The row of a session that is new or changed: in its old place while its start stays, else
    // before the rows of an equal start, as the history places it. The keys of the months whose
    // rows changed (one, or the one it left and the one it joined).
    QStringList put(SharedSessionRow row);
    // The session's row goes, and its day and month when they are left empty. The key of its
    // month; none when no row of it was held.
    QStringList remove(const QUuid &id);

    const QList<MonthGroup> &months() const { return m_months; }
    // The month of that key, or none.
    const MonthGroup *month(const QString &key) const;
    SharedSessionRow row(const QUuid &id) const { return rowsByID().value(id); }
    // The rows held.
    qsizetype size() const { return m_given.isEmpty() ? m_rows.size() : m_given.size(); }

private:
    void insert(SharedSessionRow row);
    // Takes the row out of its day; the key of its month.
    QString take(const SessionRow &row);
    // Every row held by its session, made from the rows of the last reset at the first call.
    const QHash<QUuid, SharedSessionRow> &rowsByID() const;

    QList<MonthGroup> m_months; // newest first
    mutable QHash<QUuid, SharedSessionRow> m_rows;
    mutable QList<SharedSessionRow> m_given; // the rows of the last reset, until m_rows holds them
};

bool isWrapUp(const TranscriptSession &session);
bool isWrapUp(const SessionRow &session);
// The event title when there is one, else the title.
QString displayName(const TranscriptSession &session);
QString displayName(const SessionRow &session);
// The name a row shows after the start's time: displayName(), a default title without its date
// and time ("セッション", never "03:28 セッション 2026-12-16 03:28").
QString rowName(const TranscriptSession &session);
QString rowName(const SessionRow &session);
// "12行", "12行 · 相談3" ("12 lines · 3 chat messages").
QString countLine(const TranscriptSession &session);
QString countLine(const SessionRow &session);

} // namespace SessionGroups

} // namespace tovra

// Moved as bytes when their lists grow: a long history has tens of thousands of days.
Q_DECLARE_TYPEINFO(tovra::SessionGroups::DayGroup, Q_RELOCATABLE_TYPE);
Q_DECLARE_TYPEINFO(tovra::SessionGroups::MonthGroup, Q_RELOCATABLE_TYPE);
