#pragma once

#include "core/async/lifetimeguard.h"
#include "core/async/task.h"
#include "core/records/historysearch.h"
#include "core/records/sessionindex.h"
#include "core/records/transcriptsession.h"
#include "shell/sessionlist.h"
#include "shell/sessionlisting.h"

#include <QList>
#include <QPair>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QUuid>
#include <QWidget>

#include <functional>
#include <optional>

class QMessageBox;
class QDialog;
class QFrame;
class QLabel;
class QPushButton;
class QSplitter;
class QStackedWidget;
class QVBoxLayout;
class QTimer;
class QToolButton;

namespace tovra {

class AppSettings;
class Clock;
class HistorySearchPanel;
class HistoryStore;
class SessionListView;
class SettingsStore;
class TranscriptStore;

// The main window: a sidebar with the live-session row, the saved sessions by month and day (or
// the search results while the search field holds text) and a bottom bar (record, settings,
// refresh), beside a detail pane with the live session or one saved session. The saved sessions
// are the history's index rows (HistoryStore): listed from the index and synced with the folder
// when the window first appears and on the refresh button (on the thread pool), and followed one
// session at a time as the history signals them (also those a sync finds changed): the list
// changes only that session's row and its day and month, the search matches only that session
// again. The window keeps rows, never every session's lines:
// a session's record is read from its file (on the pool) when it is opened, the pane saying so
// meanwhile, and saying so when the file cannot be read (the file is left as it is). It
// confirms and deletes saved sessions, runs the daily wrap-ups its day headers ask for (a run that
// stores none is said under the list, with the way to the live view's log panel), presents the
// first-run onboarding while it is not completed, and lays the update-required screen over
// everything while the build is outdated. When the settings file could not be read at start, a
// notice above everything says so (and where the file was kept) until it is closed; so does one
// of how many session files the history could not read and in which folder they are, shown
// again only when files it has not said yet are among them.
//
// The window is created once by the program and hidden, never destroyed, when closed while a
// tray icon exists; without one, closing asks whether to quit. Its frame is kept in the settings
// store under "TovraMainWindow". Main thread only.
//
// With TOVRA_LAUNCH_MARKER set in the environment it prints "TOVRA_ROWS_SHOWN <count>" on standard
// output when saved sessions are first painted (as their painting begins), and "TOVRA_LIST_SHOWN <count>" once, when
// the list is first painted with every row of the first load: the rows the index holds, or, without them, those of the
// first sync; and "TOVRA_SYNCED <count>" when the first sync of the folder has ended (the launch benchmark reads the
// times to those lines).
class MainWindow : public QWidget
{
    Q_OBJECT

public:
    // What is shown in the detail pane.
    struct Selection
    {
        std::optional<QUuid> session; // none: the live session

        static Selection live() { return {}; }
        static Selection of(const QUuid &id) { return {id}; }
        bool isLive() const { return !session.has_value(); }
        bool operator==(const Selection &) const = default;
    };

    using OpenSession = std::function<void(const QUuid &id)>;

    // The views the window shows but does not build itself. Each may be left empty; the window
    // then shows a plain placeholder in its place.
    struct Views
    {
        // The live session view, built once over the rows of every saved session (`all`, here and
        // below, is the history's own list, which outlives the views: they keep it by
        // reference); opens a past session through the action.
        std::function<QWidget *(const QList<SessionIndexRow> &all, OpenSession open)> makeLive;
        // Hands the live view the rows after every change.
        std::function<void(QWidget *live, const QList<SessionIndexRow> &all)> updateLive;
        // A saved-session view of one record (read from its file) and the rows of all; a fresh
        // one is built whenever the record or the focus's entry changes. onDelete asks the window
        // to confirm and delete the record.
        std::function<QWidget *(const TranscriptSession &session, const QList<SessionIndexRow> &all, OpenSession open,
                                std::function<void()> onDelete, const std::optional<HistorySearch::Focus> &focus)>
            makeHistory;
        // Hands a saved-session view that stays the record as written or read again and all rows.
        std::function<void(QWidget *view, const TranscriptSession &session, const QList<SessionIndexRow> &all)>
            updateHistory;
        // The first-run flow; calls onFinish when it is done.
        std::function<QWidget *(std::function<void()> onFinish)> makeOnboarding;
        // The update-required screen, built when it is first shown.
        std::function<QWidget *()> makeUpdateRequired;
    };

    struct Deps
    {
        AppSettings &settings;
        TranscriptStore &store;
        HistoryStore &history; // the saved sessions
        SettingsStore &defaults; // where the window frame is kept
        Clock &clock; // the search pause; the record, stop and wrap-up tasks
        Views views;
        std::function<void()> openSettings; // opens or raises the settings window
        std::function<bool()> hasTray; // closing hides the window while it answers true
        std::function<void()> quit; // none: QCoreApplication::quit()
    };

    // The key of the window frame in the settings store.
    static constexpr const char *frameKey = "TovraMainWindow";
    static constexpr int minimumWidth = 900;
    static constexpr int minimumHeight = 480;
    static constexpr int defaultWidth = 1040;
    static constexpr int defaultHeight = 680;
    // At the first load a long list paints its newest months first, at least this many rows
    // of them, then the older ones.
    static constexpr qsizetype firstListedRows = 200;

    explicit MainWindow(Deps deps, QWidget *parent = nullptr);
    ~MainWindow() override;

    // Has the history sync its rows with the folder (on the thread pool); the sessions it finds
    // changed are taken one by one, and when it ends the views take the rows (reloadCount up).
    void reload();
    // The rows of every saved session, the history's.
    const QList<SessionIndexRow> &sessions() const;
    // The syncs of every saved session taken in.
    int reloadCount() const { return m_reloadCount; }
    // Whether the session being opened is still read from its file.
    bool isReadingSession() const { return m_reading.has_value(); }
    // The record of the saved session shown, as read from its file (or written since).
    const std::optional<TranscriptSession> &openRecord() const { return m_openRecord; }
    // Whether the search's answers to its present query are all in (it searches the index on
    // the thread pool).
    bool isSearchReady() const;

    Selection selection() const { return m_selection; }
    void select(const Selection &selection);

    // Asks to delete the record (a confirmation first); deleteSession() deletes without asking.
    void requestDelete(const SessionIndexRow &session);
    void deleteSession(const SessionIndexRow &session);
    // The open confirmation, if any.
    QMessageBox *deleteConfirmation() const;
    const std::optional<SessionIndexRow> &pendingDelete() const { return m_pendingDelete; }

    // The update-required screen covers the whole window while obsolete is true.
    void setObsolete(bool obsolete);
    bool isObsolete() const { return m_obsolete; }

    // Opens the settings window (the tray's menu asks this after showing the window).
    void requestOpenSettings();

    // The question whether to quit, while it is up (closing without a tray).
    QMessageBox *quitConfirmation() const;

    // The onboarding sheet, while it is up.
    QDialog *onboardingSheet() const;

    // What the detail pane shows now, and its identity (record id "|" focus entry).
    QWidget *detailWidget() const;
    QString detailIdentity() const { return m_detailIdentity; }

    SessionListView &sessionList() const { return *m_list; }
    HistorySearchPanel &search() const { return *m_search; }

    // Runs the wrap-up of the local day that begins at `day`, as its header's button does; the
    // watch is taken when it is spawned.
    Task<void> wrapUp(LifetimeGuard::Watch watch, QDateTime day);
    // The line under the list that says a wrap-up stored nothing, and its button to the log.
    QWidget *wrapUpNotice() const { return m_wrapUpNotice; }
    QLabel *wrapUpNoticeLabel() const { return m_wrapUpNoticeText; }
    QPushButton *wrapUpLogButton() const { return m_wrapUpLogButton; }
    // Shows the live session with its log panel open.
    void showLog();

    // The bottom bar's buttons.
    QToolButton *recordButton() const { return m_recordButton; }
    QToolButton *settingsButton() const { return m_settingsButton; }
    QToolButton *refreshButton() const { return m_refreshButton; }

    // Whether listFirstShown() was emitted.
    bool isListShown() const { return m_listFirstShown; }

    // Saves the frame now (also done on every hide and on destruction).
    void saveFrame();

Q_SIGNALS:
    // The session list was shown for the first time, filled with every row of the first load.
    void listFirstShown();

protected:
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void moveEvent(QMoveEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void buildLayout();
    // The notices above everything: the settings file and the session files that could not be read.
    void buildNotices(QVBoxLayout &root);
    // The search, the list, the wrap-up's notice and the bottom bar.
    QWidget *buildSidebar();
    QWidget *buildWrapUpNotice(QWidget *sidebar);
    QWidget *buildBottomBar(QWidget *sidebar);
    // The detail pane with its missing-session and reading views.
    void buildDetail();
    void connectList();
    void connectSearch();
    // The colours and fonts of the window's own parts, again after a change of the palette or
    // the text size.
    void applyPalette();
    void restoreFrame();
    void refreshList();
    void refreshDetail();
    // The groups and the search's rows from every row of the history.
    void buildGroups();
    // Those, the list and the views.
    void buildAll();
    // The history took the rows its index holds (before it compares the folder with them).
    void historyListed();
    // A sync of every saved session ended.
    void loadEnded();
    // After a change of one (also when it came or went).
    void sessionChanged(const QUuid &id);
    // Rows a load read from files, or the sessions its sync changed.
    void sessionsArrived(const QList<QUuid> &ids);
    // Up to this many months changed at once are laid out again one by one, more in one pass.
    static constexpr qsizetype kMonthsOneByOne = 4;
    // The record just written or read of a session: the open one, and the search's copy.
    void recordWritten(const TranscriptSession &record);
    // Reads the session's file on the pool for the detail pane.
    // The watch is taken when it is spawned.
    Task<void> readOpened(LifetimeGuard::Watch watch, QUuid id, quint64 turn);
    // Reads the opened session's file on the pool for the pane (readOpened), as its latest read.
    void readOpenedAnew(const QUuid &id);
    void searchTextChanged();
    void refreshSelection();
    void refreshBottomBar();
    void refreshLiveState();
    // Says how many session files the last sync could not read, and where, when files not said
    // before are among them (and follows their count while it is shown); none: gone.
    void refreshUnreadableNotice();
    void showOnboardingSheet();
    void closeOnboardingSheet();
    void toggleRecording();
    void openSearchResult(const QUuid &id, const std::optional<QString> &entryID);
    const SessionIndexRow *findSession(const QUuid &id) const;

    Deps m_deps;
    const QList<SessionIndexRow> &m_sessions; // the history's
    SessionListing m_listing; // the rows of m_sessions by month and day
    int m_reloadCount = 0;
    Selection m_selection;
    std::optional<TranscriptSession> m_openRecord; // of the saved session shown
    std::optional<QUuid> m_reading; // the session whose file is being read for the pane
    quint64 m_readTurn = 0; // of the latest read for the pane: only its record is taken
    std::optional<QPair<QUuid, QString>> m_unreadable; // the session whose file could not be read, why
    bool m_unreadableGone = false; // m_unreadable's file is not there
    std::optional<SessionIndexRow> m_pendingDelete;
    bool m_obsolete = false;
    bool m_listComplete = false; // the history listed its index's rows or ended a sync
    bool m_listShown = false;
    bool m_listFirstShown = false;
    bool m_rowsShown = false;
    bool m_frameRestored = false;

    QSplitter *m_splitter = nullptr;
    SessionListView *m_list = nullptr;
    HistorySearchPanel *m_search = nullptr;
    QWidget *m_bottomBar = nullptr;
    QToolButton *m_recordButton = nullptr;
    QToolButton *m_settingsButton = nullptr;
    QToolButton *m_refreshButton = nullptr;
    QWidget *m_wrapUpNotice = nullptr;
    QLabel *m_wrapUpNoticeText = nullptr;
    QPushButton *m_wrapUpLogButton = nullptr;
    QStackedWidget *m_detail = nullptr;
    QWidget *m_liveView = nullptr;
    QWidget *m_historyView = nullptr;
    QWidget *m_missingView = nullptr;
    QLabel *m_readingView = nullptr; // while the opened session's file is read, or when it cannot be
    QString m_detailIdentity;
    QWidget *m_updateRequired = nullptr;
    QPointer<QMessageBox> m_confirm;
    QPointer<QMessageBox> m_quitConfirm;
    QTimer *m_frameTimer = nullptr;
    std::function<void()> m_applyPalette;
    QPointer<QDialog> m_onboarding;
    QFrame *m_settingsNotice = nullptr; // while the settings file could not be read
    QFrame *m_unreadableNotice = nullptr; // the session files the last sync could not read
    QSet<QString> m_unreadableSaid; // their names, once said
    LifetimeGuard m_guard; // the watches of its callbacks and tasks
};

} // namespace tovra
