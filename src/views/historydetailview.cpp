/*
 * Shows one saved session with its editable title, event link, speaker names and chat. Edits go
 * through persistEdits() to the history; when one is not stored, the shown values go back to the
 * stored ones. A record that arrives later enters through takeSession(), which renews what comes
 * from the record and keeps the state of the view. Header changes end in refreshHeader(), which
 * also feeds the event picker. Timers, chat hooks and event loading carry a watch on m_guard and
 * test it before they touch the view.
 */
#include "views/historydetailview.h"

#include "assist/conversationmodel.h"
#include "calendar/googlecalendarservice.h"
#include "core/async/cancellation.h"
#include "core/base/messageerror.h"
#include "core/base/uuidtext.h"
#include "core/settings/appsettings.h"
#include "core/text/catalogue.h"
#include "core/text/dateformatters.h"
#include "core/text/debuglog.h"
#include "session/historystore.h"
#include "session/transcriptstore.h"
#include "views/audioplayer.h"
#include "views/audioplayerview.h"
#include "views/eventpicker.h"
#include "views/inertchatdriver.h"
#include "views/markdowntext.h"
#include "views/relatedstrip.h"
#include "views/sessionexport.h"
#include "views/speakereditorbar.h"
#include "views/timelineinputbar.h"
#include "views/timelineview.h"
#include "widgets/elidedlabel.h"
#include "widgets/symbolicons.h"
#include "widgets/textpainting.h"
#include "widgets/textscaling.h"
#include "widgets/viewcolors.h"

#include <QEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QStyleOptionFrame>
#include <QVBoxLayout>

#include <algorithm>

namespace tovra {

namespace {

// Each keystroke restarts this wait; the title is stored once typing has paused this long.
constexpr auto kTitleDebounce = std::chrono::milliseconds(500);
// Added before the start and after the end of a session when candidatesFor() looks for its events.
constexpr double kEventSlackSeconds = 300;

// The event's title goes before the session's own, so code that renames a linked session has to
// change both.
QString shownTitle(const TranscriptSession &session)
{
    return session.eventTitle ? *session.eventTitle : session.title;
}

QString mergeTargetName(const SessionIndexRow &target)
{
    return target.eventTitle && !target.eventTitle->isEmpty() ? *target.eventTitle : target.title;
}

} // namespace

// The order of the steps matters: m_related must exist before chatHooks() captures it, and the
// driver and the player before buildBody() hands them to the timeline. Only the address of
// allSessions is kept, so the caller's list must stay alive until setRecords() or setAllSessions()
// names another.
HistoryDetailView::HistoryDetailView(const SessionViewDeps &deps, TranscriptSession session,
                                     const QList<SessionIndexRow> &allSessions, SelectSession onSelect,
                                     std::function<void()> onDelete, std::optional<HistorySearch::Focus> searchFocus,
                                     QWidget *parent)
    : QWidget(parent)
    , m_deps(deps)
    , m_clock(deps.clockOrSystem())
    , m_session(std::move(session))
    , m_allSessions(&allSessions)
    , m_onSelect(std::move(onSelect))
    , m_onDelete(std::move(onDelete))
    , m_searchFocus(std::move(searchFocus))
{
    m_messages = m_session.chat;
    // The saved chat's writes go through the history (its copy then follows them); none: the chat
    // is not written.
    if (m_deps.history)
        m_chatWriter = std::make_unique<SavedChatWriter>(m_session.id, m_deps.history->writer(), m_clock);
    m_speakerNames = m_session.speakerNames.value_or(SpeakerPalette::Names{});
    m_savedTitle = shownTitle(m_session);
    m_linkedEventTitle = m_session.eventTitle;
    m_linkedAttendees = m_session.attendees.value_or(QStringList{});
    m_related = new RelatedContextBox(this);
    computeDerived();
    m_related->setMatches(m_matches);

    // The conversation is optional. Without one an InertChatDriver takes its place, so the
    // timeline gets a driver in either case.
    if (m_deps.makeConversation)
        m_conversation = m_deps.makeConversation(chatHooks());
    if (m_conversation)
        m_driver = new ConversationDriver(*m_conversation, this);
    else
        m_driver = new InertChatDriver(this);

    // Only the location is taken here; the recording is opened by the first showEvent().
    m_audioURL = SessionPersistence::audioURL(m_session);
    if (m_audioURL) {
        std::unique_ptr<AudioOutputBackend> backend =
            m_deps.makeAudioBackend ? m_deps.makeAudioBackend() : makeMediaPlayerBackend();
        m_player = std::make_unique<AudioPlayerModel>(std::move(backend), m_clock);
    }

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto *header = new QWidget(this);
    buildHeader(header);
    layout->addWidget(header);
    buildBody();

    connect(m_related, &RelatedContextBox::enabledChanged, this, [this] {
        // Nothing is prepared when the box is switched off or there is no summarizer. The watch
        // goes along because the task may outlive the view, and the box with it.
        if (!m_related->enabled() || !m_deps.summarizer)
            return;
        spawn(m_related->prepare(*m_deps.summarizer, m_deps.history ? m_deps.history->reader() : SavedSessionRead(), 4),
              m_clock, m_guard.watch()); // the box is the view's
    });
    connect(this, &HistoryDetailView::eventStateChanged, this, &HistoryDetailView::refreshHeader);
    if (m_deps.history) {
        // Keeps the latest written form of this record for storedRecord(). m_session is left as it
        // is, so a write alone does not redraw the lines; that happens when the owner passes the
        // record in.
        connect(m_deps.history, &HistoryStore::recordWritten, this, [this](const TranscriptSession &record) {
            if (record.id == m_session.id)
                m_stored = record;
        });
    }
    // refreshIcons() forgets the event's tone, and refreshHeader() then draws the event icon, so
    // they run in this order.
    refreshIcons();
    refreshHeader();
}

HistoryDetailView::~HistoryDetailView()
{
    if (m_titleTimer)
        m_clock.cancelTimer(m_titleTimer);
    if (m_player)
        m_player->stop();
    // The chat model's reply task writes through the hooks into this view: end it first.
    if (m_conversation)
        m_conversation->cancel();
    m_conversation.reset();
}

namespace {

// A recording's size and modification time, (-1, -1) when it cannot be looked at.
std::pair<qint64, qint64> recordingStamp(const QString &path)
{
    const QFileInfo info(path);
    if (!info.exists())
        return {-1, -1};
    return {info.size(), info.lastModified().toMSecsSinceEpoch()};
}

// The title's field: a title longer than the field ends in an ellipsis until the user types or
// clicks in it, then scrolls as a line edit does.
class TitleField final : public QLineEdit
{
public:
    using QLineEdit::QLineEdit;

protected:
    void focusInEvent(QFocusEvent *event) override
    {
        // Focus alone, as with Tab, does not count as editing, so the title stays cut until a key,
        // a click or an input method sets the flag. Losing the focus clears it, and the cut form
        // returns.
        m_editing = false;
        QLineEdit::focusInEvent(event);
    }
    void focusOutEvent(QFocusEvent *event) override
    {
        m_editing = false;
        QLineEdit::focusOutEvent(event);
    }
    void keyPressEvent(QKeyEvent *event) override
    {
        m_editing = true;
        QLineEdit::keyPressEvent(event);
    }
    void mousePressEvent(QMouseEvent *event) override
    {
        m_editing = true;
        QLineEdit::mousePressEvent(event);
    }
    void inputMethodEvent(QInputMethodEvent *event) override
    {
        m_editing = true;
        QLineEdit::inputMethodEvent(event);
    }
    void paintEvent(QPaintEvent *event) override
    {
        QStyleOptionFrame option;
        initStyleOption(&option);
        const QRect contents =
            style()->subElementRect(QStyle::SE_LineEditContents, &option, this).marginsRemoved(textMargins());
        // The line edit's own inset of its text.
        const QRect area = contents.adjusted(2, 0, -2, 0);
        const QFontMetrics metrics = fontMetrics();
        // Painting is taken over only for a title that is too long and not being edited; in the
        // other cases the line edit draws itself.
        if (m_editing || text().isEmpty() || metrics.horizontalAdvance(text()) <= area.width()) {
            QLineEdit::paintEvent(event);
            return;
        }
        QPainter painter(this);
        style()->drawPrimitive(QStyle::PE_PanelLineEdit, &option, &painter, this);
        const QString shown = metrics.elidedText(text(), Qt::ElideRight, area.width());
        const QRect used = QStyle::alignedRect(layoutDirection(), Qt::AlignLeft | Qt::AlignVCenter,
                                               QSize(metrics.horizontalAdvance(shown), metrics.height()), area);
        // While the title is cut, a selection of any length is shown over the whole visible text,
        // since positions in the full title do not map onto the shortened one.
        const bool selected = hasFocus() && hasSelectedText();
        if (selected)
            painter.fillRect(used, palette().color(QPalette::Highlight));
        painter.setPen(palette().color(selected ? QPalette::HighlightedText : QPalette::Text));
        painter.drawText(area, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);
        // QLineEdit's own painting, caret included, is skipped on this path, so a 1 px caret at
        // the start of the text shows that the field has the focus.
        if (hasFocus() && !selected)
            painter.fillRect(QRect(used.left(), used.top(), 1, used.height()), palette().color(QPalette::Text));
    }

private:
    bool m_editing = false;
};

} // namespace

QString HistoryDetailView::identity(const QUuid &sessionID, const std::optional<HistorySearch::Focus> &focus)
{
    // The same session opened at another search entry gives another string; without an entry the
    // part after the bar is empty.
    return uuidText(sessionID) + u'|' + (focus && focus->entryID ? *focus->entryID : QString());
}

// Works out what depends on both the record and the session list. It changes members only;
// refreshDerived() also passes the results on to the widgets.
void HistoryDetailView::computeDerived()
{
    m_matches = RelatedSessionsService::related(shownTitle(m_session), m_session.attendees.value_or(QStringList{}),
                                                m_session.recurringEventId, m_session.id, *m_allSessions, 6, 0.18);
    m_previous = previousSessionOf(m_session, *m_allSessions);
}

std::optional<SessionIndexRow> HistoryDetailView::previousSessionOf(const TranscriptSession &session,
                                                                    const QList<SessionIndexRow> &all)
{
    // A wrap-up's text is its summary, which a merge replaces: a wrap-up is never merged, neither
    // into an earlier session nor as the target of a later one.
    if (session.isWrapUp.value_or(false))
        return std::nullopt;
    std::optional<SessionIndexRow> best;
    for (const SessionIndexRow &other : all) {
        if (other.id == session.id || other.isWrapUp.value_or(false))
            continue;
        // The list need not be sorted. For a session at 10:00 among others at 9:00, 9:40 and 11:00
        // the result is 9:40. An equal start counts as earlier, and between equal candidates the
        // first in the list stays, because the test below is strict.
        if (other.startedAt > session.startedAt)
            continue;
        if (!best || other.startedAt > best->startedAt)
            best = other;
    }
    return best;
}

// Each speaker once, in ascending order; segments without a speaker are skipped. Segments with
// speakers 2, none, 0 and 2 give 0 and 2.
QList<qint64> HistoryDetailView::speakerIndices() const
{
    QList<qint64> indices;
    for (const TranscriptSegment &segment : m_session.segments) {
        if (segment.speakerID && !indices.contains(*segment.speakerID))
            indices.append(*segment.speakerID);
    }
    std::sort(indices.begin(), indices.end());
    return indices;
}

QString HistoryDetailView::timeRange(const CalEvent &event)
{
    return DateFormatters::monthDayTime().format(event.start) + u'\u2013' + DateFormatters::time().format(event.end);
}

// Keeps the events that overlap the session widened by five minutes on each side. A session from
// 10:00 to 10:30 takes those that touch 9:55 to 10:35; one ending exactly at 9:55 is left out. A
// session without an end counts as ending at its start, which leaves a window of ten minutes.
QList<CalEvent> HistoryDetailView::candidatesFor(const TranscriptSession &session, const QList<CalEvent> &events)
{
    const QDateTime windowStart = session.startedAt.addMSecs(qint64(-kEventSlackSeconds * 1000));
    const QDateTime windowEnd = session.endedAt.value_or(session.startedAt).addMSecs(qint64(kEventSlackSeconds * 1000));
    QList<CalEvent> kept;
    for (const CalEvent &event : events) {
        if (event.start < windowEnd && event.end > windowStart)
            kept.append(event);
    }
    // Stable, so events with the same start keep the order in which they came.
    std::stable_sort(kept.begin(), kept.end(), [](const CalEvent &a, const CalEvent &b) { return a.start < b.start; });
    return kept;
}

// The hooks may be called after the view is gone. Those that use its members test the watch first,
// then return an empty list or do nothing; the related box is held through a QPointer; the rest
// work on captured copies.
ConversationModel::Callbacks HistoryDetailView::chatHooks()
{
    // The hooks read the session as it was when the model was made, and the live box and messages.
    const TranscriptSession session = m_session;
    const LifetimeGuard::Watch watch = m_guard.watch();
    QPointer<RelatedContextBox> related(m_related);
    ConversationModel::Callbacks hooks;
    hooks.getMessages = [this, watch] { return watch.alive() ? m_messages : QList<ChatMessage>{}; };
    hooks.setMessages = [this, watch](const QList<ChatMessage> &messages) {
        if (watch.alive())
            setMessages(messages);
    };
    hooks.updateMessage = [this, watch](const QUuid &id, const QString &text, bool streaming) {
        if (watch.alive())
            updateMessage(id, text, streaming);
    };
    hooks.transcript = [session, related] {
        QStringList lines;
        for (const TranscriptSegment &segment : session.segments)
            lines.append(segment.text);
        const QString text = lines.join(u'\n');
        return related ? related->withContext(text) : text;
    };
    hooks.segments = [session] {
        QStringList lines;
        for (const TranscriptSegment &segment : session.segments)
            lines.append(segment.text);
        return lines;
    };
    // The summarizer is copied into the hook, so the hook does not reach back into the view.
    // Without a summarizer the provider stays unset.
    if (m_deps.summarizer) {
        const SessionSummarizer summarizer = *m_deps.summarizer;
        hooks.summaryProvider = [summarizer, session]() { return summarizer.summary(session); };
    }
    hooks.subjectProvider = [session] { return session.eventTitle.value_or(QString()); };
    return hooks;
}

// m_messages is the chat that counts; the timeline and the writer are both fed from it. The
// timeline is missing for a wrap-up and until buildBody() has run, and the writer is missing
// without a history.
void HistoryDetailView::setMessages(const QList<ChatMessage> &messages)
{
    m_messages = messages;
    if (m_timeline)
        m_timeline->setChat(m_messages);
    // Only "chat" is set on the record as its file holds it; a deleted record is not recreated.
    if (m_chatWriter)
        m_chatWriter->write(m_messages);
}

// Changes one message in place, found by its id. An unknown id changes nothing and writes nothing.
void HistoryDetailView::updateMessage(const QUuid &id, const QString &text, bool streaming)
{
    for (ChatMessage &message : m_messages) {
        if (message.id != id)
            continue;
        message.text = text;
        message.isStreaming = streaming;
        if (m_timeline)
            m_timeline->setChat(m_messages);
        // While the reply streams the writer stores at most one of these a while, at its end at once.
        if (m_chatWriter)
            m_chatWriter->write(m_messages);
        return;
    }
}

void HistoryDetailView::buildHeader(QWidget *header)
{
    // The title beside the buttons; the lines under it (start, event, attendees, status) take
    // the whole width.
    auto *left = new QVBoxLayout(header);
    left->setContentsMargins(12, 12, 12, 12);
    left->setSpacing(4);
    auto *row = new QHBoxLayout;
    row->setSpacing(8);

    // Starts from m_savedTitle, so the field and the value that commitTitle() compares with agree
    // from the beginning.
    m_titleField = new TitleField(m_savedTitle, header);
    m_titleField->setFrame(false);
    m_titleField->setPlaceholderText(Tr::tr("件名"));
    m_titleField->setAccessibleName(Tr::tr("件名"));
    // Shows the beginning of a long title rather than its end.
    m_titleField->setCursorPosition(0);
    QPalette transparent = m_titleField->palette();
    transparent.setColor(QPalette::Base, Qt::transparent);
    m_titleField->setPalette(transparent);
    row->addWidget(m_titleField, 1);
    left->addLayout(row);

    m_startLabel = new QLabel(DateFormatters::fullDateTime().format(m_session.startedAt), header);
    m_startLabel->setTextFormat(Qt::PlainText);
    left->addWidget(m_startLabel);

    auto *eventRow = new QHBoxLayout;
    eventRow->setSpacing(8);
    m_eventIcon = new QLabel(header);
    m_eventLabel = new ElidedLabel(header);
    m_eventButton = TextPainting::smallButton(Tr::tr("予定を変更"), header);
    // Without a Google client ID there is nothing to load events from, so the button is disabled
    // and its tooltip names the setting.
    const bool calendarReady = !m_deps.googleClientID.isEmpty();
    m_eventButton->setEnabled(calendarReady);
    m_eventButton->setToolTip(calendarReady ? Tr::tr("この時間帯の予定から選び直す")
                                            : Tr::tr("Google カレンダー未連携(設定 > カレンダー)"));
    eventRow->addWidget(m_eventIcon);
    eventRow->addWidget(m_eventLabel);
    eventRow->addWidget(m_eventButton);
    eventRow->addStretch(1);
    left->addLayout(eventRow);

    auto *attendeeRow = new QHBoxLayout;
    attendeeRow->setSpacing(6);
    m_attendeesIcon = new QLabel(header);
    m_attendees = new ElidedLabel(header);
    attendeeRow->addWidget(m_attendeesIcon);
    attendeeRow->addWidget(m_attendees, 1);
    left->addLayout(attendeeRow);

    m_statusLabel = new QLabel(header);
    m_statusLabel->setTextFormat(Qt::PlainText);
    m_statusLabel->setWordWrap(true);
    m_statusLabel->hide();
    left->addWidget(m_statusLabel);

    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(6);
    m_mergeButton = TextPainting::smallButton(Tr::tr("直前にまとめる"), header);
    m_mergeButton->setToolTip(Tr::tr("分割された同じ会議を、直前の履歴に統合します"));
    m_exportButton = TextPainting::smallButton(Tr::tr("Markdown"), header);
    m_exportButton->setToolTip(Tr::tr("Markdown"));
    m_deleteButton = TextPainting::smallButton(Tr::tr("削除"), header);
    m_deleteButton->setToolTip(Tr::tr("この履歴(音声含む)を削除"));
    buttons->addWidget(m_mergeButton, 0, Qt::AlignTop);
    buttons->addWidget(m_exportButton, 0, Qt::AlignTop);
    buttons->addWidget(m_deleteButton, 0, Qt::AlignTop);
    row->addLayout(buttons);
    row->setAlignment(buttons, Qt::AlignTop);

    TextScaling::follow(m_deps.settings, this, [this] {
        m_titleField->setFont(TextScaling::font(m_deps.settings, TextStyle::Title2, QFont::Bold));
        const QFont callout = TextScaling::font(m_deps.settings, TextStyle::Callout);
        for (QLabel *label : std::initializer_list<QLabel *>{m_startLabel, m_eventLabel, m_attendees, m_statusLabel})
            label->setFont(callout);
    });

    // textEdited is sent for the user's changes and not for setText(), so the titles put in by
    // selectEvent() and editNotStored() do not start the timer.
    connect(m_titleField, &QLineEdit::textEdited, this, &HistoryDetailView::titleEdited);
    connect(m_titleField, &QLineEdit::returnPressed, this, [this] {
        // Return stores at once; the waiting timer is dropped so that it does not commit a second
        // time.
        if (m_titleTimer) {
            m_clock.cancelTimer(m_titleTimer);
            m_titleTimer = 0;
        }
        commitTitle();
    });
    connect(m_eventButton, &QPushButton::clicked, this, &HistoryDetailView::openEventPicker);
    connect(m_mergeButton, &QPushButton::clicked, this, &HistoryDetailView::askToMerge);
    connect(m_exportButton, &QPushButton::clicked, this, &HistoryDetailView::exportMarkdown);
    connect(m_deleteButton, &QPushButton::clicked, this, [this] {
        if (m_onDelete)
            m_onDelete();
    });
}

void HistoryDetailView::buildBody()
{
    // The constructor has already installed a QVBoxLayout, which the cast relies on; the body goes
    // below the header in it.
    auto *layout = static_cast<QVBoxLayout *>(this->layout());
    // A wrap-up shows its summary and nothing else. The early return leaves it without speaker
    // bar, player view, strip and timeline, which is why other methods test those pointers before
    // use.
    if (m_session.isWrapUp.value_or(false)) {
        auto *scroll = new QScrollArea(this);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setWidgetResizable(true);
        auto *page = new QWidget;
        auto *margins = new QVBoxLayout(page);
        margins->setContentsMargins(16, 12, 16, 12);
        m_wrapUp = new MarkdownText(m_deps.settings, m_deps.links, page);
        m_wrapUp->setText(m_session.summary.value_or(QString()));
        margins->addWidget(m_wrapUp);
        margins->addStretch(1);
        scroll->setWidget(page);
        layout->addWidget(scroll, 1);
        return;
    }
    // The bar is there for every meeting and shown while the record has speakers: a reloaded record
    // (speakers found later, a session merged in) may bring them.
    const QList<qint64> indices = speakerIndices();
    {
        auto *holder = new QWidget(this);
        auto *box = new QVBoxLayout(holder);
        box->setContentsMargins(12, 0, 12, 6);
        // The bar writes the map, then asks for it to be stored; the map before the change is kept
        // so that a rename that cannot be stored is taken back.
        auto before = std::make_shared<SpeakerPalette::Names>(m_speakerNames);
        m_speakerBar = new SpeakerEditorBar(
            m_deps.settings, indices, [this] { return m_speakerNames; },
            [this, before](const SpeakerPalette::Names &names) {
                *before = m_speakerNames;
                m_speakerNames = names;
            },
            [this, before] { renameSpeakers(*before); }, holder);
        box->addWidget(m_speakerBar);
        layout->addWidget(holder);
        // The holder is hidden rather than the bar, so that its margins go too. takeSession()
        // reaches it as the bar's parent widget and relies on this nesting.
        holder->setVisible(!indices.isEmpty());
    }
    if (m_player) {
        auto *holder = new QWidget(this);
        auto *box = new QVBoxLayout(holder);
        box->setContentsMargins(12, 0, 12, 8);
        m_playerView = new AudioPlayerView(*m_player, holder);
        box->addWidget(m_playerView);
        layout->addWidget(holder);
    }
    m_strip = new RelatedStrip(*m_related, m_onSelect, this);
    m_strip->setMatches(m_matches);
    layout->addWidget(m_strip);

    TranscriptTimelineView::Options options;
    options.placeholder = Tr::tr("この履歴について質問・要約を依頼…");
    // Null when the session has no recording.
    options.syncPlayer = m_player.get();
    options.showTopicsToggleInInput = true;
    options.relatedContext = m_related;
    options.clock = &m_clock;
    m_timeline = new TranscriptTimelineView(m_deps.settings, m_deps.links, m_deps.pull, *m_driver, options, this);
    m_timeline->setSessionStart(m_session.startedAt);
    m_timeline->setSegments(m_session.segments);
    m_timeline->setChat(m_messages);
    m_timeline->setSuggestions(m_session.suggestions.value_or(QList<WebSuggestion>{}));
    m_timeline->setSpeakerNames(m_speakerNames);
    m_timeline->setSearchFocus(m_searchFocus);
    layout->addWidget(m_timeline, 1);
}

// Stores the names that the bar has already written into m_speakerNames; before is the map to
// return to. An empty map is stored as no value at all.
void HistoryDetailView::renameSpeakers(const SpeakerPalette::Names &before)
{
    const SpeakerPalette::Names names = m_speakerNames;
    const auto written = persistEdits([names](TranscriptSession &record) {
        if (names.isEmpty())
            record.speakerNames.reset();
        else
            record.speakerNames = names;
    });
    if (!written) {
        // Never show a name that is not stored: the bar and the rows go back to the stored names.
        m_speakerNames = before;
        DebugLog::log(QStringLiteral("speaker rename of %1 not stored: the session file cannot be read or written")
                          .arg(uuidText(m_session.id)));
        showStatus(Tr::tr("話者名を保存できませんでした(履歴ファイルを読み書きできません)"), true);
    }
    // This runs inside one of the bar's own callbacks, so the refresh is queued and reaches the
    // bar after that call has returned.
    if (m_speakerBar)
        QMetaObject::invokeMethod(m_speakerBar, &SpeakerEditorBar::refresh, Qt::QueuedConnection);
    // Reached on success and on failure alike, with either the new names or the restored ones.
    if (m_timeline)
        m_timeline->setSpeakerNames(m_speakerNames);
}

// Title, speaker and event edits are stored this way, as a change made to the history's record and
// not to m_session. An empty result means that nothing was stored, and the caller then puts the
// shown values back.
std::optional<TranscriptSession> HistoryDetailView::persistEdits(const SessionPersistence::Change &change)
{
    // A record that is gone (deleted or merged away) or damaged is left alone, and nothing is
    // announced.
    if (!m_deps.history)
        return std::nullopt;
    return m_deps.history->update(m_session.id, change);
}

// The latest record written by the history or taken by takeSession(); until one of these has
// happened, the session the view was opened with.
TranscriptSession HistoryDetailView::storedRecord() const
{
    return m_stored ? *m_stored : m_session;
}

void HistoryDetailView::showStatus(const QString &text, bool failure)
{
    // Remembered because refreshHeader() colours the line again after a palette change and must
    // still know whether it reports a failure. An empty text hides the line.
    m_statusFailure = failure;
    m_statusLabel->setText(text);
    m_statusLabel->setVisible(!text.isEmpty());
    ViewColors::setTone(m_statusLabel, failure ? NamedColor::Orange : NamedColor::Secondary, palette());
}

// Restarts the wait on every change: edits at 0, 200 and 400 ms lead to one commit at 900 ms.
void HistoryDetailView::titleEdited()
{
    if (m_titleTimer)
        m_clock.cancelTimer(m_titleTimer);
    const LifetimeGuard::Watch watch = m_guard.watch();
    m_titleTimer = m_clock.startTimer(kTitleDebounce, [this, watch] {
        if (!watch.alive())
            return;
        // The timer has fired, so its id is cleared first; otherwise commitTitle() could end in
        // editNotStored() cancelling a timer that is already spent.
        m_titleTimer = 0;
        commitTitle();
    });
}

// Stores the trimmed title. An empty one is ignored and the old one stays stored; an unchanged one
// causes no write.
void HistoryDetailView::commitTitle()
{
    const QString title = m_titleField->text().trimmed();
    if (title.isEmpty() || title == m_savedTitle)
        return;
    const auto written = persistEdits([title](TranscriptSession &record) {
        record.title = title;
        // The event's title is the one shown for a linked session, so it has to change too, or the
        // old name would come back when the record is next opened. A session without a link must
        // not gain one here.
        if (record.eventTitle)
            record.eventTitle = title;
    });
    if (!written) {
        // Never show a title that is not stored: the field goes back to the stored one.
        editNotStored(QStringLiteral("title"),
                      Tr::tr("タイトルを保存できませんでした(履歴ファイル %1 を読み書きできません)"));
        return;
    }
    m_savedTitle = title;
    if (m_linkedEventTitle)
        m_linkedEventTitle = title;
    refreshHeader();
}

// Common end of a title or event edit that was not stored. The callers may already have changed
// the shown members, so these are all taken from storedRecord() again. The text in said needs a
// %1, which receives the path of the session's file; what goes to the log only.
void HistoryDetailView::editNotStored(const QString &what, const QString &said)
{
    // The header shows the record as stored: its title, its event and attendees.
    const TranscriptSession stored = storedRecord();
    m_savedTitle = shownTitle(stored);
    m_linkedEventTitle = stored.eventTitle;
    m_linkedAttendees = stored.attendees.value_or(QStringList{});
    // A waiting commit belongs to the text that is being replaced, so it is dropped with it.
    if (m_titleTimer) {
        m_clock.cancelTimer(m_titleTimer);
        m_titleTimer = 0;
    }
    m_titleField->setText(m_savedTitle);
    DebugLog::log(QStringLiteral("%1 of %2 not stored: the session file cannot be read or written")
                      .arg(what, uuidText(m_session.id)));
    showStatus(said.arg(SessionPersistence::directory() + u'/' + SessionPersistence::fileName(m_session.id)), true);
    refreshHeader();
}

void HistoryDetailView::exportMarkdown()
{
    if (!m_deps.files)
        return;
    // The record as stored (its latest title and speaker names), with the chat shown here.
    TranscriptSession copy = storedRecord();
    // The chat in the view can be ahead of the stored one, since a streaming reply is not written
    // at every step.
    copy.chat = m_messages;
    const SessionExport::Result result = SessionExport::run(*m_deps.files, window(), copy);
    // A cancelled dialog leaves the earlier status line as it was.
    if (result.outcome == SessionExport::Outcome::Cancelled)
        return;
    showStatus(result.message, result.outcome == SessionExport::Outcome::Failed);
}

void HistoryDetailView::askToMerge()
{
    if (!m_previous)
        return;
    // Only one question stays open: asking again closes the one before, which then deletes itself.
    if (m_confirm)
        m_confirm->close();
    const QString name = mergeTargetName(*m_previous);
    m_confirm = new QMessageBox(QMessageBox::Question, Tr::tr("直前の履歴にまとめますか?"),
                                Tr::tr("直前の履歴にまとめますか?"), QMessageBox::NoButton, this);
    m_confirm->setAttribute(Qt::WA_DeleteOnClose);
    m_confirm->setTextFormat(Qt::PlainText);
    m_confirm->setInformativeText(
        Tr::tr(
            "統合先: 「%1」(%2)\n\nこの履歴の文字起こし・AI 相談・関連情報を統合先の末尾に統合し、この履歴は削除します("
            "音声は統合先のものを使用)。")
            .arg(name, DateFormatters::fullDateTime().format(m_previous->startedAt)));
    // The target's name may come from someone else's invitation: never markup, never a mnemonic.
    for (QLabel *label : m_confirm->findChildren<QLabel *>())
        label->setTextFormat(Qt::PlainText);
    QPushButton *merge = m_confirm->addButton(Tr::tr("「%1」にまとめる").arg(TextPainting::withoutMnemonic(name)),
                                              QMessageBox::AcceptRole);
    QPushButton *cancel = m_confirm->addButton(Tr::tr("キャンセル"), QMessageBox::RejectRole);
    // Cancel is both the default and the Escape button, so neither Return nor Escape pressed on
    // opening starts a merge that deletes this session.
    m_confirm->setDefaultButton(cancel);
    m_confirm->setEscapeButton(cancel);
    connect(merge, &QPushButton::clicked, this, &HistoryDetailView::mergeIntoPrevious);
    // open() returns at once; the merge starts from the button's clicked signal.
    m_confirm->open();
}

namespace {

// A free function with its arguments by value, because merging removes the session on show and its
// view may go while the task waits. The history is a plain pointer and must outlive the task.
Task<void> runMerge(HistoryStore *history, QUuid source, QUuid targetID, std::function<void(const QUuid &)> onSelect)
{
    if (history)
        co_await history->merge(source, targetID);
    // Runs after the merge has finished, so the target is opened with the merged content; if the
    // merge throws, the selection does not change.
    if (onSelect)
        onSelect(targetID);
}

} // namespace

void HistoryDetailView::mergeIntoPrevious()
{
    if (!m_previous)
        return;
    // The history merges the files as they are (a rename made here is kept, and what was written
    // to the target since the list loaded stays): the chat shown here is stored first, so that
    // messages sent just before the merge go with it.
    const QList<ChatMessage> chat = m_messages;
    if (m_deps.history)
        m_deps.history->update(m_session.id, [chat](TranscriptSession &record) { record.chat = chat; });
    spawn(runMerge(m_deps.history, m_session.id, m_previous->id, m_onSelect), m_clock);
}

void HistoryDetailView::openEventPicker()
{
    if (m_deps.googleClientID.isEmpty())
        return;
    // Made at the first click and used again after that, so the signals are connected once.
    if (!m_picker) {
        m_picker = new EventPickerPopup(m_deps.settings, this);
        connect(m_picker, &EventPickerPopup::chosen, this, &HistoryDetailView::selectEvent);
        connect(m_picker, &EventPickerPopup::clearRequested, this, &HistoryDetailView::clearEvent);
        connect(m_picker, &EventPickerPopup::reloadRequested, this,
                [this] { spawn(loadCandidates(m_guard.watch()), m_clock); });
    }
    // The load begins after this step, so the popup opens with the candidates of the previous
    // load. The task then reports through eventStateChanged, and refreshHeader() passes the new
    // state to the picker.
    spawn(loadCandidates(m_guard.watch()), m_clock);
    m_picker->setState(m_candidates, loadingEvents(), m_eventLoadError, m_linkedEventTitle);
    m_picker->popUpAt(*m_eventButton);
}

Task<void> HistoryDetailView::loadCandidates(LifetimeGuard::Watch watch)
{
    // The task starts after the step that spawned it: the view may be gone by then.
    if (!watch.alive() || m_deps.googleClientID.isEmpty())
        co_return;
    // A count and not a flag, because a reload can start while another load runs: with two under
    // way, the first to end brings it to 1.
    ++m_loadingEvents;
    m_eventLoadError.reset();
    Q_EMIT eventStateChanged();
    const QDateTime around = m_session.startedAt;
    // Copied before the wait, since takeSession() may replace m_session in the meantime; the
    // window is then computed for the session the load was started for.
    const TranscriptSession session = m_session;
    std::shared_ptr<GoogleCalendarService> service;
    if (m_deps.makeCalendarService)
        service = m_deps.makeCalendarService(m_deps.settings);
    std::optional<QString> failure;
    if (!service) {
        failure = Tr::tr("Google カレンダーが設定されていません");
    } else {
        try {
            co_await service->refresh(around);
        } catch (const CancellationError &) {
            // Cancellation is no failure to tell the user about, so it is passed on and not turned
            // into a message.
            throw;
        } catch (...) {
            failure = messageOf(std::current_exception());
        }
    }
    // The view may have gone during the wait. From the co_await up to here only local variables
    // are used; the members follow after this test.
    if (!watch.alive())
        co_return;
    --m_loadingEvents;
    if (failure) {
        m_eventLoadError = Tr::tr("予定を取得できませんでした: %1").arg(*failure);
        // Cleared so that events from an earlier load do not stand beside the error.
        m_candidates.clear();
    } else {
        m_candidates = candidatesFor(session, service->events());
    }
    Q_EMIT eventStateChanged();
}

// Links the session to the event and takes its title as the session's. The shown values change
// first and the record after them; if storing fails, editNotStored() undoes the former.
void HistoryDetailView::selectEvent(const CalEvent &event)
{
    m_linkedEventTitle = event.title;
    m_linkedAttendees = event.attendees;
    m_titleField->setText(event.title);
    m_savedTitle = event.title;
    // A typed title still waiting to be stored gives way to the event's title.
    if (m_titleTimer) {
        m_clock.cancelTimer(m_titleTimer);
        m_titleTimer = 0;
    }
    // The identifier goes with the other fields, so that a record never names one event's id
    // beside another event's title.
    const auto written = persistEdits([event](TranscriptSession &record) {
        record.title = event.title;
        record.eventId = event.id;
        record.eventTitle = event.title;
        record.eventStart = event.start;
        record.eventEnd = event.end;
        // No attendees is stored as no value, the same form that clearEvent() leaves.
        if (event.attendees.isEmpty())
            record.attendees.reset();
        else
            record.attendees = event.attendees;
        record.recurringEventId = event.recurringEventId;
    });
    if (m_picker)
        m_picker->hide();
    if (!written) {
        editNotStored(QStringLiteral("event link"),
                      Tr::tr("予定のリンクを保存できませんでした(履歴ファイル %1 を読み書きできません)"));
        return;
    }
    refreshHeader();
}

// Removes every event field but not the title: linking or renaming here writes the same text to
// the session's own title, so the title field needs no change.
void HistoryDetailView::clearEvent()
{
    m_linkedEventTitle.reset();
    m_linkedAttendees.clear();
    const auto written = persistEdits([](TranscriptSession &record) {
        record.eventId.reset();
        record.eventTitle.reset();
        record.eventStart.reset();
        record.eventEnd.reset();
        record.attendees.reset();
        record.recurringEventId.reset();
    });
    if (m_picker)
        m_picker->hide();
    if (!written) {
        editNotStored(QStringLiteral("event unlink"),
                      Tr::tr("予定のリンクを保存できませんでした(履歴ファイル %1 を読み書きできません)"));
        return;
    }
    refreshHeader();
}

// Draws the header from the view's members, not from m_session, so an edit shows before the owner
// passes the new record in. It can be called at any time after buildHeader().
void HistoryDetailView::refreshHeader()
{
    const bool linked = m_linkedEventTitle.has_value();
    const QString eventText = linked ? *m_linkedEventTitle : Tr::tr("予定リンクなし");
    m_eventLabel->setFullText(eventText);
    const NamedColor eventTone = linked ? NamedColor::Blue : NamedColor::Secondary;
    // The icon and tone are made again only when the link appears or goes, or after refreshIcons()
    // has reset m_eventTone for a new palette.
    if (m_eventTone != eventTone) {
        const QPalette &p = palette();
        ViewColors::setTone(m_eventLabel, eventTone, p);
        m_eventIcon->setPixmap(
            SymbolIcons::pixmap(Symbol::Calendar, 14, ViewColors::named(eventTone, p), devicePixelRatioF()));
        m_eventTone = eventTone;
    }
    const QString attendees = m_linkedAttendees.join(QStringLiteral(", "));
    m_attendees->setFullText(attendees);
    m_attendees->setVisible(!m_linkedAttendees.isEmpty());
    m_attendeesIcon->setVisible(!m_linkedAttendees.isEmpty());
    ViewColors::setTone(m_statusLabel, m_statusFailure ? NamedColor::Orange : NamedColor::Secondary, palette());
    // Without an earlier session there is no target, so the button is hidden.
    m_mergeButton->setVisible(m_previous.has_value());
    if (m_picker)
        m_picker->setState(m_candidates, loadingEvents(), m_eventLoadError, m_linkedEventTitle);
}

// Must be followed by refreshHeader(), which draws the event's icon and tone; this method only
// marks them as out of date.
void HistoryDetailView::refreshIcons()
{
    const QPalette &p = palette();
    const qreal dpr = devicePixelRatioF();
    ViewColors::setTone(m_attendees, NamedColor::Secondary, p);
    ViewColors::setTone(m_startLabel, NamedColor::Secondary, p);
    m_attendeesIcon->setPixmap(
        SymbolIcons::pixmap(Symbol::PersonTwo, 14, ViewColors::named(NamedColor::Secondary, p), dpr));
    const QColor text = p.color(QPalette::ButtonText);
    m_eventButton->setIcon(SymbolIcons::icon(Symbol::CalendarClock, 14, text, dpr));
    m_mergeButton->setIcon(SymbolIcons::icon(Symbol::Merge, 14, text, dpr));
    m_exportButton->setIcon(SymbolIcons::icon(Symbol::ShareUp, 14, text, dpr));
    m_deleteButton->setIcon(SymbolIcons::icon(Symbol::Trash, 14, ViewColors::named(NamedColor::Red, p), dpr));
    m_eventTone.reset(); // the event's tone and icon are made again from this palette
}

void HistoryDetailView::setSession(TranscriptSession session)
{
    if (takeSession(std::move(session)))
        refreshDerived();
}

// The list is taken even when the session is refused for its id. Matches and merge target are
// computed once, after both have been replaced, so they never mix a new record with an old list.
void HistoryDetailView::setRecords(TranscriptSession session, const QList<SessionIndexRow> &allSessions)
{
    takeSession(std::move(session));
    m_allSessions = &allSessions;
    refreshDerived();
}

// Takes a newer copy of the same record. Another id is refused, because the chat writer, the hooks
// and the chat belong to the session the view was made for.
bool HistoryDetailView::takeSession(TranscriptSession session)
{
    if (session.id != m_session.id)
        return false;
    m_session = std::move(session);
    // Copied from the member, since the parameter has been moved from.
    m_stored = m_session;
    // What the record shows is taken anew (lines corrected or merged in, a new summary); the
    // view's own state (title being typed, names, chat, picker) stays.
    m_startLabel->setText(DateFormatters::fullDateTime().format(m_session.startedAt));
    if (m_speakerBar) {
        const QList<qint64> indices = speakerIndices();
        m_speakerBar->setIndices(indices);
        m_speakerBar->parentWidget()->setVisible(!indices.isEmpty());
    }
    if (m_timeline) {
        m_timeline->setSessionStart(m_session.startedAt);
        m_timeline->setSegments(m_session.segments);
        m_timeline->setSuggestions(m_session.suggestions.value_or(QList<WebSuggestion>{}));
    }
    if (m_wrapUp)
        m_wrapUp->setText(m_session.summary.value_or(QString()));
    // A continuation saved meanwhile made the recording longer: the player takes it whole.
    if (m_player && (m_player->hasPlayer() || m_player->isLoading())) {
        const std::optional<QUrl> url = SessionPersistence::audioURL(m_session);
        // The path often stays the same when a recording grows, so size and modification time are
        // compared as well: a file opened at 4,000,000 bytes and now holding 6,000,000 is opened
        // again. A recording not opened yet is left to showEvent().
        if (url && (url != m_audioURL || recordingStamp(url->toLocalFile()) != m_openedRecording)) {
            m_audioURL = url;
            openRecording();
        }
    }
    return true;
}

// Needs both m_player and m_audioURL, which the callers test. Position and playing state are read
// before load() replaces the recording and are put back afterwards: one playing at 42 s goes on
// from 42 s in the longer file.
void HistoryDetailView::openRecording()
{
    const QString path = m_audioURL->toLocalFile();
    const double at = m_player->currentTime();
    const bool playing = m_player->isPlaying();
    // Taken before loading, so a write that happens during the load differs from this stamp and is
    // noticed at the next takeSession().
    m_openedRecording = recordingStamp(path);
    m_player->load(path);
    if (at > 0)
        m_player->seek(at);
    if (playing)
        m_player->play();
}

void HistoryDetailView::setAllSessions(const QList<SessionIndexRow> &allSessions)
{
    m_allSessions = &allSessions;
    refreshDerived();
}

// Called after the record or the list has changed. The strip is missing for a wrap-up; the box
// exists in both cases and feeds the chat's context.
void HistoryDetailView::refreshDerived()
{
    computeDerived();
    m_related->setMatches(m_matches);
    if (m_strip)
        m_strip->setMatches(m_matches);
    refreshHeader();
}

void HistoryDetailView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Opening waits until the view is first shown, and a recording that is open or still loading
    // is not opened twice.
    if (m_player && m_audioURL && !m_player->hasPlayer() && !m_player->isLoading())
        openRecording();
}

void HistoryDetailView::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    // Playback must not go on from a view that is no longer visible.
    if (m_player)
        m_player->stop();
}

void HistoryDetailView::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // The label is tested because a palette change can arrive before buildHeader() has made the
    // widgets coloured here.
    if (event->type() == QEvent::PaletteChange && m_eventLabel) {
        refreshIcons();
        refreshHeader();
    }
}

} // namespace tovra
