#pragma once

#include "assist/historysearch.h"
#include "core/records/transcriptsession.h"
#include "shell/sessionrow.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QListView>
#include <QPair>
#include <QRect>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <optional>

class QTimer;

namespace tovra {

class AppSettings;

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

namespace tovra {

// One row of the sidebar list.
struct SidebarRow
{
    enum class Kind {
        Live, // the live session
        Month, // a month bar
        Day, // a day header with its wrap-up button
        Session, // a saved session
        SearchSummary, // "N 件の発話が M 件の履歴に一致"
        SearchDay, // a day title of the search results
        Result, // a search result
        Snippet, // an excerpt of a result
        More, // "他 N 件"
        NoHit, // "「…」に一致する履歴はありません"
        SearchNote, // the results are of the sessions read so far: more may come
    };

    Kind kind = Kind::Live;
    QString key; // month or day key
    QDateTime day; // Month/Day: its first instant
    QString text; // the header, the summary or the no-hit text, the excerpt
    int count = 0; // Month/Day: records; Result: hit count; More: the rest
    bool expanded = true; // Month/Day
    SharedSessionRow session; // Session/Result/Snippet/More
    QString entryID; // Snippet

    bool operator==(const SidebarRow &) const = default; // the same session row, not an equal one
};

// The sidebar's list: the live row, then the month bars, day headers and session rows (or, while
// searching, the search results). Rows are painted from plain text only: titles, excerpts and
// queries come from records and the user and are never read as markup. Main thread only.
class SessionListView : public QListView
{
    Q_OBJECT

public:
    struct LiveState
    {
        bool running = false;
        bool waiting = false; // running and paused on silence
        bool saving = false; // a stop still saves the session
    };

    explicit SessionListView(AppSettings &settings, QWidget *parent = nullptr);
    ~SessionListView() override;

    // The rows to show, all laid out anew.
    void setRows(QList<SidebarRow> rows);
    // The rows to show, of which only those that differ from the rows shown are replaced: the
    // rows before the first and after the last difference stay as they are, with their heights,
    // the current row and the scroll position.
    void updateRows(QList<SidebarRow> rows);
    // The rows of one month of the saved sessions again, from its bar to the next (none: the
    // month went), the others left as they are; only while the rows shown are the months'.
    void updateMonth(const QString &key, const SessionGroups::MonthGroup *month);
    const QList<SidebarRow> &rows() const;

    // What is highlighted: the live row (no id) or a record, and the excerpt of the search focus.
    void setSelection(const std::optional<QUuid> &session, const std::optional<QString> &focusEntry);
    const std::optional<QUuid> &selectedSession() const { return m_selected; }
    void setLiveState(LiveState state);
    // While a wrap-up runs every wrap-up button is disabled; the day it runs for shows progress.
    void setWrapUp(bool running, const std::optional<QString> &dayKey);

    // The query whose words excerpts mark.
    void setHighlightQuery(const QString &query);

    // Folding; keys stay while the search results are shown.
    bool isMonthExpanded(const QString &key) const { return !m_collapsedMonths.contains(key); }
    bool isDayExpanded(const QString &key) const { return !m_collapsedDays.contains(key); }
    void toggleMonth(const QString &key);
    void toggleDay(const QString &key);

    // The rows of the saved sessions under the live row, by month and day; with withLive, the
    // live row first.
    QList<SidebarRow> groupRows(const QList<SessionGroups::MonthGroup> &months, bool withLive = false) const;
    // The rows of one month: its bar, and its days and sessions as far as they are unfolded.
    QList<SidebarRow> monthRows(const SessionGroups::MonthGroup &month) const;

    // The state text of the live row: "停止中", "保存中…" (stopped, the session still being saved,
    // with a busy ring in place of the record symbol), "待機中(無音)", "録音中".
    QString liveStateText() const;
    QColor liveStateColor() const;

    // Where a row's wrap-up button is, in viewport coordinates (empty for other rows).
    QRect wrapUpButtonRect(int row) const;
    bool isWrapUpEnabled() const { return !m_wrapUpRunning; }

    // The month bar held at the top while its month scrolls under it: its row and where it is
    // drawn (row -1 while every bar is in its own place).
    QPair<int, QRect> pinnedMonth() const;

    // Acts as a click on the row would.
    void activateRow(int row);

    // The tooltip of a row (rich-text safe).
    QString toolTipOf(int row) const;

Q_SIGNALS:
    void liveChosen();
    void sessionChosen(const QUuid &id);
    void resultChosen(const QUuid &id, const std::optional<QString> &entryID);
    void deleteRequested(const QUuid &id);
    void wrapUpRequested(const QDateTime &day);
    void foldingChanged();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    bool viewportEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    // Replaces count rows from first with these.
    void replaceRows(int first, int count, QList<SidebarRow> rows);
    // monthRows(month) appended to rows.
    void appendMonthRows(QList<SidebarRow> &rows, const SessionGroups::MonthGroup &month) const;

    class Model;
    class Delegate;
    friend class Delegate;

    AppSettings &m_settings;
    Model *m_model = nullptr;
    Delegate *m_delegate = nullptr;
    std::optional<QUuid> m_selected;
    std::optional<QString> m_focusEntry;
    LiveState m_live;
    bool m_wrapUpRunning = false;
    std::optional<QString> m_wrapUpDay;
    QString m_query;
    QSet<QString> m_collapsedMonths;
    QSet<QString> m_collapsedDays;
    int m_pressedRow = -1;
    QTimer *m_spinTimer = nullptr;
    int m_spin = 0;
    // The busy ring turns while a wrap-up runs for a day or the live row shows a save.
    void refreshSpin();
};

} // namespace tovra
