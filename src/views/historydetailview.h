#pragma once

#include "assist/relatedsessions.h"
#include "core/async/lifetimeguard.h"
#include "core/records/calendarrecords.h"
#include "core/records/historysearch.h"
#include "core/records/sessionpersistence.h"
#include "core/records/transcriptsession.h"
#include "views/sessionviewdeps.h"
#include "views/speakerpalette.h"
#include "widgets/viewcolors.h"

#include <QList>
#include <QMessageBox>
#include <QPointer>
#include <QUuid>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QLineEdit;

class QPushButton;
class QToolButton;

namespace tovra {

class AudioPlayerModel;
class AudioPlayerView;
class ElidedLabel;
class ChatDriver;
class EventPickerPopup;
class MarkdownText;
class RelatedStrip;
class SavedChatWriter;
class SpeakerEditorBar;
class TranscriptTimelineView;

// The detail pane of one saved session, built from its record as read from its file (the host
// reads it when the session is opened) and the index rows of every saved session (the related
// sessions and the merge target are chosen from those; the list is kept by reference, never
// copied, and must outlive the view: the host hands in the history's own): the header (title, start, linked event,
// attendees, merge, export, delete), then for an ordinary session the speaker names, the player, the related sessions
// and the timeline with the chat about it; for a daily wrap-up its text.
//
// Every edit goes to the session's file through the saved history (HistoryStore::update), which
// sets only the changed fields on the record as the file holds it, keeps the record as written
// and signals that one session; a record that is gone is never recreated. The host identifies the
// view by identity() and, when the history signals this session, hands in its record with
// setSession(); the view keeps its own state (the title being typed, the names, the chat, the
// picker). Main thread.
class HistoryDetailView final : public QWidget
{
    Q_OBJECT

public:
    using SelectSession = std::function<void(const QUuid &id)>;

    HistoryDetailView(const SessionViewDeps &deps, TranscriptSession session, const QList<SessionIndexRow> &allSessions,
                      SelectSession onSelect, std::function<void()> onDelete,
                      std::optional<HistorySearch::Focus> searchFocus, QWidget *parent = nullptr);
    HistoryDetailView(const SessionViewDeps &, TranscriptSession, const QList<SessionIndexRow> &&, SelectSession,
                      std::function<void()>, std::optional<HistorySearch::Focus>, QWidget * = nullptr) = delete;
    ~HistoryDetailView() override;

    // The text the host tells views apart by: the session id, "|" and the focus's entry id.
    static QString identity(const QUuid &sessionID, const std::optional<HistorySearch::Focus> &focus);

    // The reloaded record of the same session and the reloaded or changed history (kept by
    // reference, as the constructor's).
    void setSession(TranscriptSession session);
    void setAllSessions(const QList<SessionIndexRow> &allSessions);
    void setAllSessions(const QList<SessionIndexRow> &&) = delete;
    // Both at once, after a reload: the related sessions and the header are worked out once.
    void setRecords(TranscriptSession session, const QList<SessionIndexRow> &allSessions);
    void setRecords(TranscriptSession, const QList<SessionIndexRow> &&) = delete;

    const TranscriptSession &session() const { return m_session; }
    const std::optional<SessionIndexRow> &previousSession() const { return m_previous; }
    const QList<RelatedSessionsService::Match> &matches() const { return m_matches; }
    const SpeakerPalette::Names &speakerNames() const { return m_speakerNames; }
    QList<qint64> speakerIndices() const;

    // The merge target of a session among all sessions: the latest other session that started no
    // later than it (the first listed among equals); never a daily wrap-up, and none for a wrap-up.
    static std::optional<SessionIndexRow> previousSessionOf(const TranscriptSession &session,
                                                            const QList<SessionIndexRow> &all);
    // The event's start as "M/d HH:mm", an en dash, its end as "HH:mm".
    static QString timeRange(const CalEvent &event);
    // The events of a session's time, earliest first: overlapping [start − 300 s, (end or start)
    // + 300 s] strictly on both sides.
    static QList<CalEvent> candidatesFor(const TranscriptSession &session, const QList<CalEvent> &events);

    // The header's parts and operations, as the controls run them.
    QLineEdit *titleField() const { return m_titleField; }
    ElidedLabel *eventLabel() const { return m_eventLabel; }
    ElidedLabel *attendeesLabel() const { return m_attendees; }
    QLabel *statusLabel() const { return m_statusLabel; }
    QPushButton *eventButton() const { return m_eventButton; }
    QPushButton *mergeButton() const { return m_mergeButton; }
    QPushButton *exportButton() const { return m_exportButton; }
    QPushButton *deleteButton() const { return m_deleteButton; }
    QMessageBox *mergeConfirmation() const { return m_confirm.data(); }
    SpeakerEditorBar *speakerBar() const { return m_speakerBar; }
    AudioPlayerView *playerView() const { return m_playerView; }
    AudioPlayerModel *player() const { return m_player.get(); }
    RelatedStrip *relatedStrip() const { return m_strip; }
    TranscriptTimelineView *timeline() const { return m_timeline; }
    MarkdownText *wrapUpText() const { return m_wrapUp; }
    EventPickerPopup *eventPicker() const { return m_picker; }
    RelatedContextBox &related() const { return *m_related; }
    const QList<ChatMessage> &messages() const { return m_messages; }

    const QString &savedTitle() const { return m_savedTitle; }
    const std::optional<QString> &linkedEventTitle() const { return m_linkedEventTitle; }
    const QStringList &linkedAttendees() const { return m_linkedAttendees; }
    const QList<CalEvent> &candidates() const { return m_candidates; }
    bool loadingEvents() const { return m_loadingEvents > 0; }
    const std::optional<QString> &eventLoadError() const { return m_eventLoadError; }

    void commitTitle();
    void exportMarkdown();
    void askToMerge();
    void openEventPicker();
    Task<void> loadCandidates(LifetimeGuard::Watch watch);
    void selectEvent(const CalEvent &event);
    void clearEvent();
    // The chat hooks' write: the messages shown, and "chat" of the stored record.
    void setMessages(const QList<ChatMessage> &messages);
    // The chat hooks' change of one message in place, shown and stored the same way.
    void updateMessage(const QUuid &id, const QString &text, bool streaming);

Q_SIGNALS:
    void eventStateChanged();

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    // Takes the reloaded record when it is this view's; whether it was.
    bool takeSession(TranscriptSession session);
    // Opens the record's recording in the player (again), at the place and in the state it was.
    void openRecording();
    void refreshDerived();
    void buildHeader(QWidget *header);
    void buildBody();
    void refreshHeader();
    // What follows the palette alone (the buttons' icons, the fixed tones): set when it changes,
    // not with every record taken.
    void refreshIcons();
    void titleEdited();
    void mergeIntoPrevious();
    void renameSpeakers(const SpeakerPalette::Names &before);
    // Applies a change to the stored record through the saved history. The record as written;
    // nothing (nothing written, nothing signalled) when the file is gone, could not be read or
    // could not be written.
    std::optional<TranscriptSession> persistEdits(const SessionPersistence::Change &change);
    void showStatus(const QString &text, bool failure);
    // An edit of the header (`what`, for the debug log) that could not be stored: the title, the
    // event and the attendees go back to the record as stored, and `said` is shown with the
    // session file's path for its %1.
    void editNotStored(const QString &what, const QString &said);
    // The record as the history last wrote it (its latest title and speaker names), else as shown.
    TranscriptSession storedRecord() const;
    void computeDerived();
    ConversationModel::Callbacks chatHooks();

    SessionViewDeps m_deps;
    Clock &m_clock;
    TranscriptSession m_session;
    std::optional<TranscriptSession> m_stored; // the record as the history last wrote it
    const QList<SessionIndexRow> *m_allSessions;
    SelectSession m_onSelect;
    std::function<void()> m_onDelete;
    std::optional<HistorySearch::Focus> m_searchFocus;
    QList<RelatedSessionsService::Match> m_matches;
    std::optional<SessionIndexRow> m_previous;

    QList<ChatMessage> m_messages;
    std::unique_ptr<SavedChatWriter> m_chatWriter;
    RelatedContextBox *m_related = nullptr;
    std::unique_ptr<ConversationModel> m_conversation;
    ChatDriver *m_driver = nullptr;
    std::unique_ptr<AudioPlayerModel> m_player;
    std::optional<QUrl> m_audioURL;
    // The recording as it was opened (its size and modification time): a continuation joined
    // onto it makes it open again.
    std::pair<qint64, qint64> m_openedRecording{-1, -1};
    SpeakerPalette::Names m_speakerNames;
    QString m_savedTitle;
    std::optional<QString> m_linkedEventTitle;
    QStringList m_linkedAttendees;
    QList<CalEvent> m_candidates;
    int m_loadingEvents = 0;
    std::optional<QString> m_eventLoadError;
    Clock::TimerID m_titleTimer = 0;
    bool m_statusFailure = false;
    std::optional<NamedColor> m_eventTone; // of the event's icon as drawn; none: to be drawn

    QLineEdit *m_titleField = nullptr;
    QLabel *m_startLabel = nullptr;
    QLabel *m_eventIcon = nullptr;
    ElidedLabel *m_eventLabel = nullptr;
    QPushButton *m_eventButton = nullptr;
    QLabel *m_attendeesIcon = nullptr;
    ElidedLabel *m_attendees = nullptr;
    QLabel *m_statusLabel = nullptr;
    QPushButton *m_mergeButton = nullptr;
    QPushButton *m_exportButton = nullptr;
    QPushButton *m_deleteButton = nullptr;
    QPointer<QMessageBox> m_confirm;
    EventPickerPopup *m_picker = nullptr;
    SpeakerEditorBar *m_speakerBar = nullptr;
    AudioPlayerView *m_playerView = nullptr;
    RelatedStrip *m_strip = nullptr;
    TranscriptTimelineView *m_timeline = nullptr;
    MarkdownText *m_wrapUp = nullptr;
    LifetimeGuard m_guard; // the watches of its callbacks and tasks
};

} // namespace tovra
