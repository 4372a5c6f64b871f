/*
 * Builds the live session's page as a column (related sessions, transcript over an optional log
 * panel, notice, operations bar, status bar) and keeps it in step with the store. Changes come in
 * as signals naming a field, and each handler refreshes just the widgets that show that field,
 * reading the values again from the store, settings or services. User actions go the other way:
 * they change the store or settings, after which the widgets are set from that state. The widgets
 * must exist before the signals are connected, and the first full refresh comes last.
 */
#include "views/livedetailview.h"

#include "core/settings/appsettings.h"
#include "core/text/catalogue.h"
#include "core/text/dateformatters.h"
#include "session/historystore.h"
#include "session/liveservicestate.h"
#include "session/transcriptstore.h"
#include "views/flowlayout.h"
#include "views/inertchatdriver.h"
#include "views/livelevelbar.h"
#include "views/logpanel.h"
#include "views/relatedstrip.h"
#include "views/sessionexport.h"
#include "views/timelineinputbar.h"
#include "views/timelineview.h"
#include "widgets/capsuleswitch.h"
#include "widgets/elidedlabel.h"
#include "widgets/symbolicons.h"
#include "widgets/textpainting.h"
#include "widgets/textscaling.h"
#include "widgets/viewcolors.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace tovra {

namespace {

// The help text names the present state and what a click would do, so it has to be made again at
// every change of state.
QString onOffHelp(const QString &subject, bool on)
{
    return on ? Tr::tr("%1: ON(クリックでOFF)").arg(subject) : Tr::tr("%1: OFF(クリックでON)").arg(subject);
}

// The bars under the transcript, on the bar fill with a line at their top.
class BarWidget final : public QWidget
{
public:
    using QWidget::QWidget;

protected:
    // The colours are read from the palette at each paint, so a theme change needs no extra work
    // for these bars.
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.fillRect(rect(), ViewColors::barFill(palette()));
        p.setPen(ViewColors::separator(palette()));
        p.drawLine(rect().topLeft(), rect().topRight());
    }
};

} // namespace

// The order of the body matters: the driver before the timeline that takes a reference to it, all
// widgets before the handlers that use them, and showLive at the end because it touches nearly all
// of them. The session list is kept as a pointer, so the caller's list must stay alive until
// setAllSessions replaces it or the view is gone.
LiveDetailView::LiveDetailView(const SessionViewDeps &deps, const QList<SessionIndexRow> &allSessions,
                               SelectSession onSelect, QWidget *parent)
    : QWidget(parent)
    , m_deps(deps)
    , m_allSessions(&allSessions)
    , m_onSelect(std::move(onSelect))
{
    // The timeline takes a driver by reference and so needs one even without a conversation; the
    // inert one fills that place.
    if (m_deps.liveConversation)
        m_driver = new ConversationDriver(*m_deps.liveConversation, this);
    else
        m_driver = new InertChatDriver(this);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The member is passed on, not the parameter, which has been moved from by now.
    m_strip = new RelatedStrip(m_deps.liveRelated, m_onSelect, this);
    layout->addWidget(m_strip);
    layout->addWidget(buildTimeline(), 1);
    layout->addWidget(buildNoticeBar());
    auto *operations = new BarWidget(this);
    buildOperationsBar(operations);
    layout->addWidget(operations);
    // Built after the notice and operations bars, because the text-size callback set up in
    // buildStatusBar also changes the fonts, widths and icons of widgets in those two.
    auto *status = new BarWidget(this);
    buildStatusBar(status);
    layout->addWidget(status);

    followStore();
    followContext();
    showLive();
}

QWidget *LiveDetailView::buildTimeline()
{
    TranscriptTimelineView::Options options;
    options.placeholder = Tr::tr("この文字起こしについて質問・要約を依頼…");
    options.showTopicsToggleInInput = false;
    options.relatedContext = &m_deps.liveRelated;
    // m_followBottom is the one record of whether the transcript follows its end. The timeline
    // reads and writes it through these two functions, and the switch in the operations bar shows
    // it.
    options.getFollow = [this] { return m_followBottom; };
    options.setFollow = [this](bool on) {
        // An echo of the value already held ends here, for instance if the timeline reports back
        // what toggleFollow has just told it.
        if (on == m_followBottom)
            return;
        m_followBottom = on;
        refreshSwitches();
    };
    options.clock = m_deps.clock;
    m_split = new QSplitter(Qt::Vertical, this);
    // With collapsing off, dragging the handle cannot squeeze the log panel below the minimum
    // height of 96 set here.
    m_split->setChildrenCollapsible(false);
    m_timeline = new TranscriptTimelineView(m_deps.settings, m_deps.links, m_deps.pull, *m_driver, options, m_split);
    m_log = new LogPanel(m_deps.settings, m_deps.store, m_split);
    m_log->setMinimumHeight(96);
    m_log->hide();
    m_split->addWidget(m_timeline);
    m_split->addWidget(m_log);
    // When the window grows or shrinks, the transcript takes the difference and the log panel
    // keeps its height as far as it can.
    m_split->setStretchFactor(0, 1);
    m_split->setStretchFactor(1, 0);
    // Closing goes through showLog rather than hiding the panel directly, so that the log button
    // is unchecked as well.
    connect(m_log, &LogPanel::closeRequested, this, [this] { showLog(false); });
    return m_split;
}

QWidget *LiveDetailView::buildNoticeBar()
{
    m_noticeBar = new BarWidget(this);
    auto *notice = new QHBoxLayout(m_noticeBar);
    notice->setContentsMargins(12, 6, 12, 6);
    m_assistNotice = new QLabel(m_noticeBar);
    m_assistNotice->setTextFormat(Qt::PlainText);
    m_assistNotice->setWordWrap(true);
    // With the width ignored, a long notice wraps within the window instead of forcing it wider.
    m_assistNotice->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    notice->addWidget(m_assistNotice);
    m_noticeBar->hide();
    return m_noticeBar;
}

// Connects the store's parts to the widgets. The view is the context of each connection, so they
// all end with it. A new field that should show on the page needs a case here and a place in
// refreshAll or showLive for its first value.
void LiveDetailView::followStore()
{
    TranscriptStore &store = m_deps.store;
    // Each value is heard from the part that owns it.
    connect(&store.live(), &LiveSession::changed, this, [this](LiveSession::Field field) {
        using F = LiveSession::Field;
        switch (field) {
        case F::SessionStart:
            m_timeline->setSessionStart(m_deps.store.live().sessionStart());
            break;
        // The lines themselves are not passed on here, since the timeline follows them on its own
        // after followLines. What depends on their number is refreshed: the buttons and the line
        // count.
        case F::Segments:
            refreshButtons();
            refreshStatus();
            break;
        case F::Chat:
            m_timeline->setChat(m_deps.store.live().chat());
            refreshButtons();
            break;
        case F::Suggestions:
            m_timeline->setSuggestions(m_deps.store.live().suggestions());
            refreshButtons();
            break;
        case F::VolatileText:
            m_timeline->setVolatile(m_deps.store.live().volatileText());
            break;
        // The related sessions are brought up to date first, then the event control, which also
        // marks the chosen entry in its menu.
        case F::CurrentEvent:
            currentEventChanged();
            refreshEventControl();
            break;
        default:
            break;
        }
    });
    // A new input level moves just the meter; the buttons and the status line are left alone. The
    // detection state decides the colour of the dot, so it takes the fuller refresh.
    connect(&store.recording(), &RecordingPipeline::changed, this, [this](RecordingPipeline::Field field) {
        if (field == RecordingPipeline::Field::InputLevel)
            m_meter->setLevel(m_deps.store.recording().inputLevel());
        else if (field == RecordingPipeline::Field::VadState) {
            refreshButtons();
            refreshStatus();
        }
    });
    // The switch shows the assistance's own flag and not a setting, so it has to be heard here
    // besides the settings signal.
    connect(&store.assistance(), &LiveAssistance::changed, this, [this](LiveAssistance::Field field) {
        if (field == LiveAssistance::Field::SuggestActive)
            refreshSwitches();
    });
    connect(&services(), &LiveServiceState::changed, this, [this](LiveServiceState::Field field) {
        using F = LiveServiceState::Field;
        switch (field) {
        case F::IsCorrecting:
            refreshButtons();
            refreshStatus();
            break;
        case F::AssistNotice:
            refreshNotice();
            break;
        case F::EventCandidates:
            refreshEventControl();
            break;
        }
    });
    // The controller's own state: running, the status line, a refused permission, a stop saving.
    connect(&store, &TranscriptStore::changed, this, [this](TranscriptStore::Field field) {
        // A new log entry alters neither the buttons nor the status line, so that field is
        // skipped; any other one refreshes both.
        if (field != TranscriptStore::Field::Logs) {
            refreshButtons();
            refreshStatus();
        }
    });
    // A reply growing in place: the timeline repaints that message's row.
    connect(&store.live(), &LiveSession::chatMessageChanged, this,
            [this] { m_timeline->setChat(m_deps.store.live().chat()); });
}

// Follows what lies outside the store. The settings signal is handled without asking which value
// changed, so both areas that read settings are refreshed: the switches, and the status bar with
// its meter's visibility and threshold.
void LiveDetailView::followContext()
{
    connect(&m_deps.settings, &AppSettings::changed, this, [this] {
        refreshSwitches();
        refreshStatus();
    });
    connect(&m_deps.liveRelated, &RelatedContextBox::enabledChanged, this, [this] {
        // Turning the box on starts a preparation for the current matches; turning it off needs no
        // action here.
        if (m_deps.liveRelated.enabled())
            prepareRelated();
    });
}

const LiveServiceState &LiveDetailView::services() const
{
    // A service state handed in with the dependencies takes precedence over the store's own.
    // Everything here that reads or connects to it must go through this function, or the view
    // could listen to one object and show the values of the other.
    return m_deps.liveServices ? *m_deps.liveServices : m_deps.store.serviceState();
}

// Gives the page its first values, since the signals tell just of later changes.
void LiveDetailView::showLive()
{
    const TranscriptStore &store = m_deps.store;
    m_timeline->setSessionStart(store.live().sessionStart());
    // The timeline reads the live lines in place and hears what each change was.
    m_timeline->followLines(store.live());
    m_timeline->setChat(store.live().chat());
    m_timeline->setVolatile(store.live().volatileText());
    m_timeline->setSuggestions(store.live().suggestions());
    // Remembering the event already present keeps it from counting as new. If the view opens on
    // event "A" and the store then reports "A" again, currentEventChanged refreshes the strip and
    // stops there.
    m_lastEventID =
        store.live().currentEvent() ? std::optional<QString>(store.live().currentEvent()->id) : std::nullopt;
    // On appearing the box takes the matches; no preparation starts here.
    m_deps.liveRelated.setMatches(matches());
    refreshAll();
}

LiveDetailView::~LiveDetailView() = default;

void LiveDetailView::buildOperationsBar(QWidget *bar)
{
    // Three groups that wrap as wholes: the event choice (it takes the room left and cuts its
    // title), the switches, the buttons.
    auto *flow = new FlowLayout(bar, 8, 6);
    flow->setContentsMargins(12, 7, 12, 7);

    m_eventGroup = new QWidget(bar);
    auto *eventRow = new QHBoxLayout(m_eventGroup);
    eventRow->setContentsMargins(0, 0, 0, 0);
    eventRow->setSpacing(0);
    m_eventMenu = new ElidedMenuButton(m_eventGroup);
    m_eventMenu->setPopupMode(QToolButton::InstantPopup);
    m_eventMenu->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_eventMenu->setAutoRaise(true);
    m_eventMenu->setMenu(new QMenu(m_eventMenu));
    // The width of the title is ignored so that a long one cannot push the other groups aside; the
    // minimum width comes from the text-size callback in buildStatusBar.
    m_eventMenu->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_eventLabel = new ElidedLabel(m_eventGroup);
    m_eventLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // Both have the same stretch because they share one place: refreshEventControl shows at most
    // one of them at a time.
    eventRow->addWidget(m_eventMenu, 1);
    eventRow->addWidget(m_eventLabel, 1);
    m_eventGroup->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    flow->addWidget(m_eventGroup);

    auto *switches = new QWidget(bar);
    auto *switchRow = new QHBoxLayout(switches);
    switchRow->setContentsMargins(0, 0, 0, 0);
    switchRow->setSpacing(8);
    m_correction = new CapsuleSwitch(Tr::tr("補正"), switches);
    m_suggest = new CapsuleSwitch(Tr::tr("関連情報"), switches);
    m_follow = new CapsuleSwitch(Tr::tr("自動追従"), switches);
    switchRow->addWidget(m_correction);
    switchRow->addWidget(m_suggest);
    switchRow->addWidget(m_follow);
    switches->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    flow->addWidget(switches);

    auto *buttons = new QWidget(bar);
    auto *buttonRow = new QHBoxLayout(buttons);
    buttonRow->setContentsMargins(0, 0, 0, 0);
    buttonRow->setSpacing(8);
    m_save =
        TextPainting::smallButton(Tr::tr("ここまでを履歴に保存"), buttons,
                                  Tr::tr("ここまでを履歴に保存して、録音を続けたまま新しいセッションを開始します"));
    m_export = TextPainting::smallButton(Tr::tr("書き出し"), buttons, Tr::tr("Markdown 書き出し"));
    m_clear = TextPainting::smallButton(Tr::tr("クリア"), buttons,
                                        Tr::tr("現在のセッションを履歴化せずに破棄してまっさらにする(録音は継続)"));
    buttonRow->addWidget(m_save);
    buttonRow->addWidget(m_export);
    buttonRow->addWidget(m_clear);
    buttons->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    flow->addWidget(buttons);

    // These handlers flip the stored state and ignore the checked value the signal carries;
    // refreshSwitches then sets the switches from that state. For this to hold, setState must not
    // emit toggled, or a change made elsewhere would be flipped straight back.
    connect(m_correction, &QAbstractButton::toggled, this, &LiveDetailView::toggleCorrection);
    connect(m_suggest, &QAbstractButton::toggled, this, &LiveDetailView::toggleSuggestions);
    connect(m_follow, &QAbstractButton::toggled, this, &LiveDetailView::toggleFollow);
    connect(m_save, &QPushButton::clicked, this, [this] {
        // Tests again what refreshButtons uses to enable this button, so a click that comes after
        // the recording stopped or the lines were emptied does nothing.
        if (m_deps.store.isRunning() && !m_deps.store.live().segments().isEmpty())
            spawn(m_deps.store.saveCurrentAsHistory(), m_deps.clockOrSystem());
    });
    connect(m_export, &QPushButton::clicked, this, &LiveDetailView::exportMarkdown);
    connect(m_clear, &QPushButton::clicked, this, &LiveDetailView::askToClear);
}

void LiveDetailView::buildStatusBar(QWidget *bar)
{
    // The state and the controls wrap in rows like the operations bar; the hints of the
    // permission buttons and of an export take a line of their own under them.
    auto *column = new QVBoxLayout(bar);
    column->setContentsMargins(12, 6, 12, 6);
    column->setSpacing(4);
    // Created without a parent because the bar already has the column as its layout, and a widget
    // can have just one. The widgets placed in it are still children of the bar.
    auto *flow = new FlowLayout(nullptr, 8, 4);
    column->addLayout(flow);

    auto *state = new QWidget(bar);
    auto *stateRow = new QHBoxLayout(state);
    stateRow->setContentsMargins(0, 0, 0, 0);
    stateRow->setSpacing(8);
    m_dot = new StatusDot(state);
    m_saving = new QProgressBar(state);
    m_saving->setRange(0, 0); // busy: no share to show
    m_saving->setTextVisible(false);
    m_saving->setFixedWidth(48);
    m_saving->setMaximumHeight(6);
    m_saving->setAccessibleName(Tr::tr("保存中…"));
    m_status = new ElidedLabel(state);
    m_status->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    stateRow->addWidget(m_dot);
    stateRow->addWidget(m_saving);
    stateRow->addWidget(m_status, 1);
    state->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    flow->addWidget(state);

    // The icon and the text sit in a widget of their own so that refreshStatus can show or hide
    // both with one call.
    m_correcting = new QWidget(bar);
    auto *correcting = new QHBoxLayout(m_correcting);
    correcting->setContentsMargins(0, 0, 0, 0);
    correcting->setSpacing(4);
    m_correctingIcon = new QLabel(m_correcting);
    m_correctingText = new QLabel(Tr::tr("補正中"), m_correcting);
    correcting->addWidget(m_correctingIcon);
    correcting->addWidget(m_correctingText);
    m_correcting->setAccessibleName(m_correctingText->text());
    m_correcting->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    flow->addWidget(m_correcting);

    m_screenPermission = TextPainting::smallButton(Tr::tr("画面収録を許可"), bar);
    m_micPermission = TextPainting::smallButton(Tr::tr("マイクを許可"), bar);
    // Linux has no privacy panes: the buttons say what to check instead.
    const QString screenHint =
        Tr::tr("Linux に画面収録の許可はありません。サウンドサーバー(PulseAudio / PipeWire)が動いていて、"
               "既定の出力のモニターソースがあるか確認してください。");
    const QString micHint = Tr::tr(
        "Linux にマイクの許可画面はありません。サウンドサーバーに既定の入力(マイク)があり、ミュートされていないか"
        "確認してください。");
    // The same text serves as the tooltip and, after a click, as the line under the bar.
    m_screenPermission->setToolTip(screenHint);
    m_micPermission->setToolTip(micHint);
    for (QPushButton *button : {m_screenPermission, m_micPermission}) {
        button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        flow->addWidget(button);
    }

    auto *counts = new QWidget(bar);
    auto *countRow = new QHBoxLayout(counts);
    countRow->setContentsMargins(0, 0, 0, 0);
    countRow->setSpacing(8);
    m_meter = new LiveLevelBar(counts);
    m_lineCount = new QLabel(counts);
    m_lineCount->setTextFormat(Qt::PlainText);
    m_logButton = TextPainting::smallButton(Tr::tr("ログ"), counts, Tr::tr("ログを表示"));
    m_logButton->setCheckable(true);
    // The button and showLog drive each other; showLog ends the circle when the panel is already
    // in the wanted state.
    connect(m_logButton, &QPushButton::toggled, this, [this](bool on) { showLog(on); });
    countRow->addWidget(m_meter);
    countRow->addWidget(m_lineCount);
    countRow->addWidget(m_logButton);
    counts->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    flow->addWidget(counts);

    m_permissionHint = new QLabel(bar);
    m_permissionHint->setTextFormat(Qt::PlainText);
    m_permissionHint->setWordWrap(true);
    m_permissionHint->hide();
    column->addWidget(m_permissionHint);

    // The permission hint and an export's result share this one label. The "permission" property
    // records which of them it holds, so that refreshStatus takes away a hint that no longer
    // applies but leaves an export's result standing.
    auto showHint = [this](const QString &hint) {
        m_permissionHint->setText(hint);
        m_permissionHint->setToolTip(hint);
        m_permissionHint->setProperty("permission", true);
        ViewColors::setTone(m_permissionHint, NamedColor::Secondary, palette());
        m_permissionHint->show();
    };
    // The hint texts are locals of this function, so the click handlers carry copies of them.
    connect(m_screenPermission, &QPushButton::clicked, this, [showHint, screenHint] { showHint(screenHint); });
    connect(m_micPermission, &QPushButton::clicked, this, [showHint, micHint] { showHint(micHint); });

    // Everything that depends on the text size is set in this callback: the fonts, the minimum
    // widths and the icons. A new label in these bars has to be added to the list to scale with
    // the others.
    TextScaling::follow(m_deps.settings, this, [this] {
        const QFont callout = TextScaling::font(m_deps.settings, TextStyle::Callout);
        for (QWidget *widget : std::initializer_list<QWidget *>{m_status, m_correctingText, m_lineCount, m_eventLabel,
                                                                m_eventMenu, m_permissionHint, m_assistNotice})
            widget->setFont(callout);
        // The event's title and the status line cut their texts, down to about a dozen letters.
        const int letters = QFontMetrics(callout).averageCharWidth() * 12;
        // With an average letter width of 8 pixels, for example, letters is 96, which gives the
        // event group a minimum of 136 and the status group 112.
        m_eventGroup->setMinimumWidth(letters + 40); // the calendar icon and the menu arrow beside it
        m_status->parentWidget()->setMinimumWidth(letters + 16);
        refreshIcons();
    });
}

void LiveDetailView::setAllSessions(const QList<SessionIndexRow> &allSessions)
{
    // Sessions saved meanwhile (a part of this meeting among them) are related too: the strip and
    // the chat's related context take them.
    m_allSessions = &allSessions;
    // Worked out once and given to both, so the strip and the chat's context show the same
    // sessions. No preparation is started from here.
    const QList<RelatedSessionsService::Match> found = matches();
    m_strip->setMatches(found);
    m_deps.liveRelated.setMatches(found);
}

// Searches the session list for those related to the current event by its title, attendees and
// recurring id. Without an event the result is empty, which the callers pass on like any other
// list, so earlier matches do not stay behind.
QList<RelatedSessionsService::Match> LiveDetailView::matches() const
{
    const auto &event = m_deps.store.live().currentEvent();
    if (!event)
        return {};
    return RelatedSessionsService::related(event->title, event->attendees, event->recurringEventId, std::nullopt,
                                           *m_allSessions, 6, 0.18);
}

QString LiveDetailView::timeRange(const CalEvent &event)
{
    return DateFormatters::time().format(event.start) + u'\u2013' + DateFormatters::time().format(event.end);
}

// The new value comes from the setting and not from the button, so the setting remains the one
// source of the switch's state.
void LiveDetailView::toggleCorrection()
{
    m_deps.settings.setCorrectionEnabled(!m_deps.settings.correctionEnabled());
    refreshSwitches();
}

void LiveDetailView::toggleSuggestions()
{
    // The assistance's flag decides, and both settings are made equal to it. If the flag is off
    // while one of the settings is on, a click turns all three on instead of flipping each by
    // itself.
    const bool on = !m_deps.store.assistance().suggestActive();
    m_deps.store.assistance().setSuggestActive(on);
    m_deps.settings.setWebSuggestEnabled(on);
    m_deps.settings.setShowTranscriptTopics(on);
    refreshSwitches();
}

void LiveDetailView::toggleFollow()
{
    // Flipped before the timeline is told, so that a call to getFollow from within
    // followChangedByHost already sees the new value.
    m_followBottom = !m_followBottom;
    m_timeline->followChangedByHost(m_followBottom);
    refreshSwitches();
}

// Makes an event picked from the menu the session's event. The manual id and the session event are
// stored before the current event, so both are in place when this view hears that the current
// event changed. The status text is asked for last, once the choice is complete.
void LiveDetailView::chooseEvent(const CalEvent &event)
{
    TranscriptStore &store = m_deps.store;
    store.live().setManualEventID(event.id);
    store.live().setSessionEvent(event);
    store.live().setCurrentEvent(event);
    store.setStatusMessage(store.runningStatus());
}

void LiveDetailView::exportMarkdown()
{
    // Without file access there is nothing to export to, and the click has no effect.
    if (!m_deps.files)
        return;
    const SessionExport::Result result =
        SessionExport::run(*m_deps.files, window(), m_deps.store.archive().currentSession());
    // A cancelled export leaves the hint line as it was, including the result of an earlier
    // export.
    if (result.outcome == SessionExport::Outcome::Cancelled)
        return;
    m_permissionHint->setText(result.message);
    m_permissionHint->setToolTip(result.message);
    // Marks the text as an export's result, which keeps refreshStatus from hiding it at the next
    // change.
    m_permissionHint->setProperty("permission", false);
    ViewColors::setTone(m_permissionHint,
                        result.outcome == SessionExport::Outcome::Failed ? NamedColor::Orange : NamedColor::Secondary,
                        palette());
    m_permissionHint->show();
}

// Asks before the session is thrown away. open() returns at once, so nothing is cleared in this
// function itself; that happens if the discard button is clicked.
void LiveDetailView::askToClear()
{
    // A question still open is closed before a new one is made, so two never stand side by side.
    // As the box deletes itself on closing, m_confirm must become null by then for this test to
    // hold.
    if (m_confirm)
        m_confirm->close();
    m_confirm = new QMessageBox(QMessageBox::Warning, Tr::tr("現在のセッションをクリアしますか?"),
                                Tr::tr("現在のセッションをクリアしますか?"), QMessageBox::NoButton, this);
    m_confirm->setAttribute(Qt::WA_DeleteOnClose);
    m_confirm->setInformativeText(Tr::tr("現在の文字起こし・AI 相談・サジェスト・録音中の音声を破棄します。"
                                         "履歴には保存されません。録音は続行します。"));
    QPushButton *discard = m_confirm->addButton(Tr::tr("クリア(履歴に残さず破棄)"), QMessageBox::DestructiveRole);
    QPushButton *cancel = m_confirm->addButton(Tr::tr("キャンセル"), QMessageBox::RejectRole);
    // Both Enter and Escape lead to cancelling, so the session is discarded just by a deliberate
    // choice of the other button.
    m_confirm->setDefaultButton(cancel);
    m_confirm->setEscapeButton(cancel);
    connect(discard, &QPushButton::clicked, this, [this] { m_deps.store.clearCurrent(); });
    m_confirm->open();
}

// Called by the log button and by the panel's close request. setChecked below can emit toggled and
// so call this function again. On a close request the panel is hidden, the button is unchecked,
// and the second call finds the panel already hidden and returns.
void LiveDetailView::showLog(bool shown)
{
    if (shown == isLogShown()) {
        m_logButton->setChecked(shown);
        return;
    }
    if (shown) {
        // A third of the room, within bounds, taken from the transcript.
        const int total = m_split->height();
        // A height of 600 gives the panel 200 and the transcript 400; 300 would give 100, which is
        // raised to 120; 900 would give 300, which is cut to 240. Should the total be smaller than
        // the panel, say 100, the transcript's share would be negative and is set to 1.
        const int panel = std::clamp(total / 3, 120, 240);
        m_log->show();
        m_split->setSizes({std::max(total - panel, 1), panel});
    } else {
        m_log->hide();
    }
    m_logButton->setChecked(shown);
    m_logButton->setToolTip(shown ? Tr::tr("ログを閉じる") : Tr::tr("ログを表示"));
}

bool LiveDetailView::isLogShown() const
{
    // Asks for the panel's own hidden flag. isVisible() would also be false while the window
    // itself is not on screen, and showLog would then misjudge the state.
    return !m_log->isHidden();
}

void LiveDetailView::refreshIcons()
{
    // What follows only the palette and the text size, not the session: set here, never per line.
    const QPalette &p = palette();
    const qreal dpr = devicePixelRatioF();
    // The icon is as tall as the letters' ascent, so it grows with the text beside it. The font
    // must therefore be set before this runs, as the text-size callback does.
    const int side = QFontMetrics(m_correctingText->font()).ascent();
    m_correctingIcon->setPixmap(
        SymbolIcons::pixmap(Symbol::WandAndStars, side, ViewColors::named(NamedColor::Blue, p), dpr));
    const QColor text = p.color(QPalette::ButtonText);
    m_logButton->setIcon(SymbolIcons::icon(Symbol::DocumentText, 14, text, dpr));
    m_save->setIcon(SymbolIcons::icon(Symbol::TrayArrowDown, 14, text, dpr));
    m_export->setIcon(SymbolIcons::icon(Symbol::ShareUp, 14, text, dpr));
    m_clear->setIcon(SymbolIcons::icon(Symbol::Trash, 14, ViewColors::named(NamedColor::Red, p), dpr));
    ViewColors::setTone(m_correctingText, NamedColor::Blue, p);
    ViewColors::setTone(m_lineCount, NamedColor::Secondary, p);
}

// Reads all the shown state afresh, for the first display and after a palette change. Each part
// can be run by itself and repeated without harm, which is what the signal handlers rely on.
void LiveDetailView::refreshAll()
{
    refreshSwitches();
    refreshButtons();
    refreshEventControl();
    refreshStatus();
    refreshNotice();
    refreshStrip();
}

void LiveDetailView::refreshSwitches()
{
    const bool correction = m_deps.settings.correctionEnabled();
    m_correction->setState(correction, correction ? Symbol::WandAndStars : Symbol::WandAndStarsInverse,
                           onOffHelp(Tr::tr("AI 文脈補正"), correction));
    const bool suggest = m_deps.store.assistance().suggestActive();
    m_suggest->setState(suggest, suggest ? Symbol::LightBulb : Symbol::LightBulbSlash,
                        onOffHelp(Tr::tr("関連情報の生成と表示"), suggest));
    // The follow switch keeps the same symbol in both states; its help text tells them apart.
    m_follow->setState(m_followBottom, Symbol::ArrowDownToLine,
                       m_followBottom ? Tr::tr("新しい文字起こしに合わせて最下部へ自動スクロール(クリックでOFF)")
                                      : Tr::tr("自動スクロール停止中(クリックで最下部へ移動して再開)"));
}

void LiveDetailView::refreshButtons()
{
    const TranscriptStore &store = m_deps.store;
    const bool hasLines = !store.live().segments().isEmpty();
    // Clearing is possible with less than saving needs: a session that has chat messages but no
    // lines yet can be cleared, while saving and exporting stay disabled. Saving also needs a
    // running recording.
    const bool hasContent = hasLines || !store.live().chat().isEmpty() || !store.live().suggestions().isEmpty();
    m_save->setEnabled(store.isRunning() && hasLines);
    m_export->setEnabled(hasLines);
    m_clear->setEnabled(hasContent);
}

void LiveDetailView::refreshEventControl()
{
    const TranscriptStore &store = m_deps.store;
    const QList<CalEvent> &candidates = services().eventCandidates();
    const auto &current = store.live().currentEvent();
    const QPalette &p = palette();
    const qreal dpr = devicePixelRatioF();
    const QColor tint = ViewColors::named(NamedColor::Blue, p);
    // A menu appears if there is a choice to make. With three candidates and one of them current,
    // it shows that title and a count of two others. With one candidate or none, the current
    // event's title is shown as a plain label, or nothing if there is no current event.
    if (candidates.size() >= 2) {
        const QString title = current ? current->title : Tr::tr("予定を選択");
        m_eventMenu->setTextParts(title, Tr::tr("（他%1件）").arg(candidates.size() - 1));
        m_eventMenu->setIcon(SymbolIcons::icon(Symbol::Calendar, 14, tint, dpr));
        ViewColors::setTone(m_eventMenu, NamedColor::Blue, palette());
        QMenu *menu = m_eventMenu->menu();
        // Clearing deletes the actions the menu owns together with their connections, so repeated
        // refreshes do not pile up entries.
        menu->clear();
        for (const CalEvent &event : candidates) {
            const bool chosen = current && current->id == event.id;
            // An ampersand in a title would otherwise be taken as the mark of a shortcut letter.
            // Time and title are filled in by one arg() call, so a title that itself contains "%2"
            // is left as it is.
            QAction *action =
                menu->addAction(SymbolIcons::icon(chosen ? Symbol::Checkmark : Symbol::Calendar, 14,
                                                  p.color(QPalette::WindowText), dpr),
                                TextPainting::withoutMnemonic(Tr::tr("%1  %2").arg(timeRange(event), event.title)));
            action->setData(event.id);
            // The handler keeps a copy of the event, because the candidates may have changed by
            // the time the entry is clicked.
            connect(action, &QAction::triggered, this, [this, event] { chooseEvent(event); });
        }
        m_eventMenu->show();
        m_eventLabel->hide();
    } else {
        // The group's visibility is decided below from the hidden flags of its two children.
        // isVisible() would not do: it is false for any child of a hidden parent, so a group once
        // hidden would not come back.
        m_eventMenu->hide();
        m_eventLabel->setVisible(current.has_value());
        if (current) {
            m_eventLabel->setFullText(current->title);
            ViewColors::setTone(m_eventLabel, NamedColor::Blue, palette());
        }
    }
    // Without an event the group leaves its room to the switches and buttons.
    m_eventGroup->setVisible(!m_eventMenu->isHidden() || !m_eventLabel->isHidden());
}

void LiveDetailView::refreshStatus()
{
    const TranscriptStore &store = m_deps.store;
    const AppSettings &settings = m_deps.settings;
    // Three colours: secondary when not running, blue while the detection waits, and red for any
    // other detection state during a run.
    if (!store.isRunning())
        m_dot->setColor(NamedColor::Secondary);
    else
        m_dot->setColor(store.recording().vadState() == TranscriptStore::VadState::Waiting ? NamedColor::Blue
                                                                                           : NamedColor::Red);
    m_saving->setVisible(store.isSavingSession());
    m_status->setFullText(store.statusMessage());
    // The status's tone is set again only when it turns (every line tells the status again).
    const bool warns = store.needsPermission() || store.statusIsWarning();
    // m_statusWarns is an optional, and an empty one differs from both true and false. The first
    // call therefore sets the tone, and resetting it forces the tone to be set again.
    if (m_statusWarns != warns) {
        ViewColors::setTone(m_status, warns ? NamedColor::Orange : NamedColor::Secondary, palette());
        m_statusWarns = warns;
    }
    m_correcting->setVisible(services().isCorrecting());
    m_screenPermission->setVisible(store.needsPermission());
    m_micPermission->setVisible(store.needsPermission());
    // Once the permission is no longer missing, the advice about it goes too, but just if the
    // label still holds that advice.
    if (!store.needsPermission() && m_permissionHint->property("permission").toBool())
        m_permissionHint->hide();
    // The meter is shown while recording with automatic pausing on, the mode its threshold belongs
    // to. Threshold and level are set even when it is hidden, so it is right as soon as it
    // appears.
    m_meter->setVisible(store.isRunning() && settings.vadAutoPause());
    m_meter->setThreshold(float(settings.vadThreshold()));
    m_meter->setLevel(store.recording().inputLevel());
    m_lineCount->setText(Tr::tr("%n 行", nullptr, int(store.live().segments().size())));
}

void LiveDetailView::refreshNotice()
{
    const QString &notice = services().assistNotice();
    m_assistNotice->setText(notice);
    ViewColors::setTone(m_assistNotice, NamedColor::Orange, palette());
    // The bar is hidden along with an empty notice, so its margins leave no blank strip under the
    // transcript.
    m_noticeBar->setVisible(!notice.isEmpty());
}

void LiveDetailView::refreshStrip()
{
    m_strip->setMatches(matches());
}

void LiveDetailView::currentEventChanged()
{
    const auto &event = m_deps.store.live().currentEvent();
    const std::optional<QString> id = event ? std::optional<QString>(event->id) : std::nullopt;
    // Done before the ids are compared: an event may keep its id while its title or attendees
    // change, and the strip should follow that.
    refreshStrip();
    if (id == m_lastEventID)
        return;
    // From here on the event is a different one, or there is none any more. Going from "A" to "B"
    // gives the related box new matches and, if it is enabled, starts a preparation; going from
    // "A" to none gives it an empty list.
    m_lastEventID = id;
    m_deps.liveRelated.setMatches(matches());
    if (m_deps.liveRelated.enabled())
        prepareRelated();
}

void LiveDetailView::prepareRelated()
{
    // Preparing needs a summarizer, so without one the box keeps its matches unprepared. A missing
    // history is no obstacle: a default-constructed reader is passed instead. The callers test
    // that the box is enabled, as this function does not.
    if (!m_deps.summarizer)
        return;
    spawn(m_deps.liveRelated.prepare(*m_deps.summarizer, m_deps.history ? m_deps.history->reader() : SavedSessionRead(),
                                     4),
          m_deps.clockOrSystem());
}

void LiveDetailView::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // m_status stands for the finished bars: a palette change that comes before they are built has
    // nothing to refresh. Afterwards both refreshes are needed, since refreshAll covers the icons
    // and tones that follow the session, and refreshIcons those that do not.
    if (event->type() == QEvent::PaletteChange && m_status) {
        m_statusWarns.reset(); // its tone is made again from the new palette
        refreshAll();
        refreshIcons();
    }
}

} // namespace tovra
