#pragma once

#include "shell/sessiongroups.h"
#include "shell/sidebarrow.h"

#include <QDateTime>
#include <QList>
#include <QListView>
#include <QPair>
#include <QRect>
#include <QSet>
#include <QString>
#include <QUuid>

#include <optional>

class QTimer;

namespace tovra {

class AppSettings;
class SessionListDelegate;
class SessionListModel;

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

    // The delegate paints the view's state: the selection, the live state, the wrap-up, the query.
    friend class SessionListDelegate;

    AppSettings &m_settings;
    SessionListModel *m_model = nullptr;
    SessionListDelegate *m_delegate = nullptr;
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
