#pragma once

#include "assist/relatedsessions.h"
#include "core/records/calendarrecords.h"
#include "core/records/transcriptsession.h"
#include "views/sessionviewdeps.h"

#include <QList>
#include <QMessageBox>
#include <QPointer>
#include <QUuid>
#include <QWidget>

#include <functional>

class QLabel;
class QProgressBar;
class QPushButton;
class QSplitter;
class QToolButton;

namespace tovra {

class CapsuleSwitch;
class ChatDriver;
class ElidedLabel;
class ElidedMenuButton;
class LiveLevelBar;
class LogPanel;
class RelatedStrip;
class StatusDot;
class TranscriptTimelineView;

// The detail pane of the live session: the related past sessions of the event in progress, the
// transcript timeline with the log panel under it when opened, the notice of live services held
// back, the operations bar (switches, save to history, export, discard, the event choice) and the
// status bar (state dot, the busy bar of a session being saved, status line, the correction in
// progress, permission hints, level meter, line count, the log button).
// It holds no session data: everything is read from the store, the state of its live services
// (SessionViewDeps::liveServices), the settings, the live chat model and the live related box,
// and follows their change signals. Main thread.
class LiveDetailView final : public QWidget
{
    Q_OBJECT

public:
    using SelectSession = std::function<void(const QUuid &id)>;

    // The rows of the saved sessions are kept by reference, never copied, and must outlive the
    // view: the host hands in the history's own.
    LiveDetailView(const SessionViewDeps &deps, const QList<SessionIndexRow> &allSessions, SelectSession onSelect,
                   QWidget *parent = nullptr);
    LiveDetailView(const SessionViewDeps &, const QList<SessionIndexRow> &&, SelectSession,
                   QWidget * = nullptr) = delete;
    ~LiveDetailView() override;

    // The host reloaded or changed its list of saved sessions (kept by reference, as the
    // constructor's): the related strip is computed over it.
    void setAllSessions(const QList<SessionIndexRow> &allSessions);
    void setAllSessions(const QList<SessionIndexRow> &&) = delete;

    // Start and end of an event as "HH:mm–HH:mm".
    static QString timeRange(const CalEvent &event);
    bool followBottom() const { return m_followBottom; }

    // The parts, for the host's tests and the shots.
    RelatedStrip *relatedStrip() const { return m_strip; }
    TranscriptTimelineView *timeline() const { return m_timeline; }
    ElidedMenuButton *eventMenuButton() const { return m_eventMenu; }
    ElidedLabel *eventLabel() const { return m_eventLabel; }
    CapsuleSwitch *correctionSwitch() const { return m_correction; }
    CapsuleSwitch *suggestSwitch() const { return m_suggest; }
    CapsuleSwitch *followSwitch() const { return m_follow; }
    QPushButton *saveButton() const { return m_save; }
    QPushButton *exportButton() const { return m_export; }
    QPushButton *clearButton() const { return m_clear; }
    StatusDot *statusDot() const { return m_dot; }
    ElidedLabel *statusLabel() const { return m_status; }
    // A busy bar, shown while a stop still saves its session.
    QProgressBar *savingIndicator() const { return m_saving; }
    // The controller's notice of the live services whose backend cannot answer, in the warning
    // colour above the operations bar; hidden while there is none.
    QLabel *assistNoticeLabel() const { return m_assistNotice; }
    // "補正中" with its wand, shown while a correction runs.
    QWidget *correctingIndicator() const { return m_correcting; }
    QLabel *correctingIcon() const { return m_correctingIcon; }
    QLabel *correctingLabel() const { return m_correctingText; }
    QPushButton *screenPermissionButton() const { return m_screenPermission; }
    QPushButton *micPermissionButton() const { return m_micPermission; }
    QLabel *permissionHint() const { return m_permissionHint; }
    LiveLevelBar *levelBar() const { return m_meter; }
    QLabel *lineCountLabel() const { return m_lineCount; }
    QPushButton *logButton() const { return m_logButton; }
    LogPanel *logPanel() const { return m_log; }
    // The discard confirmation while it is open, else null.
    QMessageBox *clearConfirmation() const { return m_confirm.data(); }
    // The related sessions of the event in progress, as the strip shows them.
    QList<RelatedSessionsService::Match> matches() const;

    // The operations, as the buttons run them.
    void toggleCorrection();
    void toggleSuggestions();
    void toggleFollow();
    void chooseEvent(const CalEvent &event);
    void exportMarkdown();
    void askToClear();
    // Opens or closes the log panel under the transcript.
    void showLog(bool shown);
    bool isLogShown() const;

protected:
    void changeEvent(QEvent *event) override;

private:
    // The timeline over the log panel.
    QWidget *buildTimeline();
    // The line that says why an assistance is not running.
    QWidget *buildNoticeBar();
    void buildOperationsBar(QWidget *bar);
    void buildStatusBar(QWidget *bar);
    // The views follow the live session's changes, and the settings' and related context's.
    void followStore();
    void followContext();
    // What the view shows of the live services: the host's, else the store's.
    const LiveServiceState &services() const;
    // The live session as it is now.
    void showLive();
    void refreshAll();
    void refreshSwitches();
    void refreshButtons();
    void refreshEventControl();
    void refreshStatus();
    void refreshNotice();
    void refreshStrip();
    void refreshIcons();
    void currentEventChanged();
    void prepareRelated();

    SessionViewDeps m_deps;
    const QList<SessionIndexRow> *m_allSessions;
    SelectSession m_onSelect;
    bool m_followBottom = true;
    std::optional<QString> m_lastEventID;
    std::optional<bool> m_statusWarns; // the status's tone set last: a warning's or not

    ChatDriver *m_driver = nullptr;
    RelatedStrip *m_strip = nullptr;
    TranscriptTimelineView *m_timeline = nullptr;
    QSplitter *m_split = nullptr;
    LogPanel *m_log = nullptr;
    QWidget *m_eventGroup = nullptr;
    ElidedMenuButton *m_eventMenu = nullptr;
    ElidedLabel *m_eventLabel = nullptr;
    CapsuleSwitch *m_correction = nullptr;
    CapsuleSwitch *m_suggest = nullptr;
    CapsuleSwitch *m_follow = nullptr;
    QPushButton *m_save = nullptr;
    QPushButton *m_export = nullptr;
    QPushButton *m_clear = nullptr;
    StatusDot *m_dot = nullptr;
    QProgressBar *m_saving = nullptr;
    ElidedLabel *m_status = nullptr;
    QWidget *m_noticeBar = nullptr;
    QLabel *m_assistNotice = nullptr;
    QWidget *m_correcting = nullptr;
    QLabel *m_correctingIcon = nullptr;
    QLabel *m_correctingText = nullptr;
    QPushButton *m_screenPermission = nullptr;
    QPushButton *m_micPermission = nullptr;
    QLabel *m_permissionHint = nullptr;
    LiveLevelBar *m_meter = nullptr;
    QLabel *m_lineCount = nullptr;
    QPushButton *m_logButton = nullptr;
    QPointer<QMessageBox> m_confirm;
};

} // namespace tovra
