/*
 * Puts a transcript timeline on screen: the list fills an area, with the suggestion strip, the
 * search steps and the notice for an empty list placed over it by hand, a banner above and an
 * input bar below. Data goes from the setters into TimelineModel, whose signals then refresh the
 * overlays and the highlight and drive the following of the end. Who moves the list to a search
 * target depends on the player: with one the request goes through PlaybackSync, without one the
 * view centres the row itself.
 */
#include "views/timelineview.h"

#include "core/settings/appsettings.h"
#include "core/text/catalogue.h"
#include "session/livesession.h"
#include "views/audioplayer.h"
#include "views/linkopening.h"
#include "views/ollamapullbanner.h"
#include "views/playbacksync.h"
#include "views/suggestionitems.h"
#include "views/suggestionstrip.h"
#include "views/timelinefollow.h"
#include "views/timelineinputbar.h"
#include "views/timelinelist.h"
#include "views/timelinemodel.h"
#include "widgets/symbolicons.h"
#include "widgets/textscaling.h"
#include "widgets/viewcolors.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QShortcut>
#include <QToolButton>
#include <QVBoxLayout>

#include <utility>

namespace tovra {

namespace {

constexpr int stripHeight = 144;
constexpr int searchBarGap = 4; // between the search steps and the first row
constexpr auto revealDelay = std::chrono::milliseconds(250);

// The top of the search steps: over the rows, or under the strip when it is shown.
int searchBarTop(bool strip)
{
    return strip ? stripHeight + 8 : 8;
}

} // namespace

SearchNavBar::SearchNavBar(const AppSettings &settings, QWidget *parent)
    : QWidget(parent)
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(10, 5, 10, 5);
    row->setSpacing(4);
    m_position = new QLabel(this);
    m_previous = new QToolButton(this);
    m_next = new QToolButton(this);
    m_previous->setToolTip(Tr::tr("前の一致(Shift+Ctrl+G)"));
    m_previous->setAccessibleName(Tr::tr("前の一致"));
    m_next->setToolTip(Tr::tr("次の一致(Ctrl+G)"));
    m_next->setAccessibleName(Tr::tr("次の一致"));
    for (auto *b : {m_previous, m_next}) {
        b->setAutoRaise(true);
        b->setIconSize({14, 14});
    }
    row->addWidget(m_position);
    row->addWidget(m_previous);
    row->addWidget(m_next);
    connect(m_previous, &QToolButton::clicked, this, [this] { Q_EMIT step(-1); });
    connect(m_next, &QToolButton::clicked, this, [this] { Q_EMIT step(1); });
    TextScaling::follow(settings, this, [this, &settings] {
        m_position->setFont(TextScaling::font(settings, TextStyle::Caption, std::nullopt, true));
        adjustSize();
    });
    refreshIcons();
}

// Called at each refresh of the overlays during a search, so an unchanged state returns before any
// new layout. The state of m_next stands for both buttons, which are switched together.
void SearchNavBar::setState(const QString &position, bool hasMatches)
{
    if (position == m_position->text() && hasMatches == m_next->isEnabled())
        return;
    m_position->setText(position);
    m_position->setAccessibleName(position);
    m_previous->setEnabled(hasMatches);
    m_next->setEnabled(hasMatches);
    adjustSize();
}

// The icons are drawn in a fixed colour taken from the palette, so they have to be made anew when
// it changes; changeEvent() sees to that. The label's palette is set on the child, which sends the
// bar itself no PaletteChange and so starts no loop.
void SearchNavBar::refreshIcons()
{
    const QPalette &pal = palette();
    QPalette labelPalette = m_position->palette();
    labelPalette.setColor(QPalette::WindowText, ViewColors::named(NamedColor::Secondary, pal));
    m_position->setPalette(labelPalette);
    const QColor colour = pal.color(QPalette::WindowText);
    m_previous->setIcon(SymbolIcons::icon(Symbol::ChevronUp, 14, colour, devicePixelRatioF()));
    m_next->setIcon(SymbolIcons::icon(Symbol::ChevronDown, 14, colour, devicePixelRatioF()));
}

void SearchNavBar::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        refreshIcons();
}

void SearchNavBar::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Moved in by half a pixel so that the thin outline falls on whole pixels and is not cut at
    // the edge. A radius of half the height makes the ends round: a bar 29 high is drawn 28 high
    // with a radius of 14.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(ViewColors::separator(palette()));
    painter.setBrush(ViewColors::withOpacity(palette().color(QPalette::Window), 0.92));
    painter.drawRoundedRect(r, r.height() / 2, r.height() / 2);
}

TranscriptTimelineView::TranscriptTimelineView(AppSettings &settings, LinkOpening &links, const OllamaPullState &pull,
                                               ChatDriver &chat, Options options, QWidget *parent)
    : QWidget(parent)
    , m_settings(settings)
    , m_clock(options.clock ? *options.clock : Clock::system())
    , m_player(options.syncPlayer)
{
    m_model = new TimelineModel(this);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    m_banner = new OllamaPullBanner(pull, settings, this);
    column->addWidget(m_banner);
    column->addWidget(buildArea(links), 1);
    m_inputBar = new TimelineInputBar(settings, chat, options.placeholder, options.showTopicsToggleInInput,
                                      options.relatedContext, this);
    column->addWidget(m_inputBar);

    // The order of building matters: the search steps need m_searchBar from buildArea(), and
    // buildFollow() connects to the list and the input bar, so both must exist by then.
    buildSearchSteps();
    connect(m_model, &QAbstractItemModel::rowsInserted, this, &TranscriptTimelineView::rowsChanged);
    connect(m_model, &QAbstractItemModel::rowsRemoved, this, &TranscriptTimelineView::rowsChanged);
    connect(m_model, &QAbstractItemModel::modelReset, this, &TranscriptTimelineView::refreshOverlays);
    settings.showTranscriptTopics.subscribe(this, [this] { refreshOverlays(); });
    buildFollow(options);
    if (m_player)
        followPlayer();
    else
        connect(m_model, &TimelineModel::searchNavTargetChanged, this, [this](const QString &id) {
            if (id.isEmpty())
                return;
            // Following is switched off first, or the next growth of the content would take the
            // view from the match back to the end.
            m_follow->setFollowing(false);
            revealCentre(id);
        });
    refreshOverlays();
}

QWidget *TranscriptTimelineView::buildArea(LinkOpening &links)
{
    m_area = new QWidget(this);
    // The children of m_area are in no layout, so its resize events are watched to place them
    // again.
    m_area->installEventFilter(this);
    m_list = new TimelineListView(m_settings, *m_model, m_area);
    connect(m_list, &TimelineListView::linkActivated, this,
            [links = &links](const QUrl &url) { links->openReplyLink(url); });
    m_strip = new SuggestionStripView(m_settings, links, m_area);
    m_strip->hide();
    m_searchBar = new SearchNavBar(m_settings, m_area);
    m_searchBar->hide();
    // Comes last, because its text size callback refreshes and places the list, the strip and the
    // search steps as well.
    buildEmptyOverlay();
    return m_area;
}

void TranscriptTimelineView::buildEmptyOverlay()
{
    m_empty = new QWidget(m_area);
    m_empty->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto *emptyColumn = new QVBoxLayout(m_empty);
    auto *emptyIcon = new QLabel(m_empty);
    auto *emptyTitle = new QLabel(Tr::tr("文字起こしはここに表示されます"), m_empty);
    auto *emptyText = new QLabel(Tr::tr("発話が文字になり、AI への質問と回答もこの中に並びます。"), m_empty);
    emptyTitle->setWordWrap(true);
    emptyText->setWordWrap(true);
    emptyText->setForegroundRole(QPalette::PlaceholderText);
    for (auto *label : {emptyIcon, emptyTitle, emptyText}) {
        label->setAlignment(Qt::AlignCenter);
        emptyColumn->addWidget(label);
    }
    TextScaling::follow(m_settings, m_empty, [this, emptyIcon, emptyTitle, emptyText] {
        emptyTitle->setFont(TextScaling::font(m_settings, TextStyle::Title2, QFont::DemiBold));
        emptyText->setFont(TextScaling::font(m_settings, TextStyle::Body));
        emptyIcon->setPixmap(SymbolIcons::pixmap(
            Symbol::Waveform, 40, ViewColors::named(NamedColor::Secondary, palette()), devicePixelRatioF()));
        refreshOverlays(); // the search steps' height follows the text size, and the rows' margin with it
        // Called in any case: refreshOverlays() may find its state unchanged and place nothing,
        // yet the new fonts change the height of the empty notice, which is not part of that
        // state.
        placeOverlays();
    });
}

void TranscriptTimelineView::buildSearchSteps()
{
    connect(m_searchBar, &SearchNavBar::step, this, &TranscriptTimelineView::stepSearchNav);
    auto *next = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_G), this);
    auto *previous = new QShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_G), this);
    for (auto *s : {next, previous})
        s->setContext(Qt::WidgetWithChildrenShortcut);
    connect(next, &QShortcut::activated, this, [this] {
        if (m_model->searchFocus())
            stepSearchNav(1);
    });
    connect(previous, &QShortcut::activated, this, [this] {
        if (m_model->searchFocus())
            stepSearchNav(-1);
    });
    // Both hang on the search: the position text on the matches and the marked row on the target.
    // Setting the highlight sends only repaintNeeded, so this does not set itself off again.
    connect(m_model, &TimelineModel::searchChanged, this, [this] {
        rowsChanged();
        refreshHighlight();
    });
}

void TranscriptTimelineView::buildFollow(const Options &options)
{
    // Following the end: the live transcript keeps it in view; a saved session follows its chat
    // once a question is sent, and with a recording the line being heard is centred otherwise.
    m_follow = new TimelineFollow(m_clock, this);
    if (m_player)
        m_follow->setFollowing(false); // a saved session opens at its start
    else if (options.getFollow && options.setFollow)
        m_follow->bind(options.getFollow, options.setFollow);
    m_follow->animate = [this] { return m_model->volatileText().isEmpty(); };
    // viewScrolls() has to come before the scroll, because a geometryChanged from that scroll is
    // passed to m_sync->centred(). Without a player m_sync is null and there is nothing to tell.
    connect(m_follow, &TimelineFollow::scrollToEndRequested, m_list, [this] {
        if (m_sync)
            m_sync->viewScrolls(); // the row this brings to the centre is no seek of the user's
        m_list->scrollToEnd();
    });
    connect(m_list, &TimelineListView::geometryChanged, m_follow, [this](int offset, int distance) {
        m_follow->probe({offset, distance});
    });
    connect(m_model, &TimelineModel::contentGrew, m_follow, &TimelineFollow::contentGrew);
    connect(m_inputBar, &TimelineInputBar::questionSent, m_follow, [this] { m_follow->setFollowing(true); });
}

void TranscriptTimelineView::followPlayer()
{
    // Gets the lines through a function rather than a fixed reference, since the model can change
    // between its own list and a followed one.
    m_sync = new PlaybackSync(
        *m_player, m_clock, [this]() -> const QList<TranscriptSegment> & { return m_model->segments(); }, this);
    connect(m_sync, &PlaybackSync::scrollRequested, this, &TranscriptTimelineView::revealCentre);
    connect(m_list, &TimelineListView::geometryChanged, this, [this](int offset) {
        // Only a move of the content is a scroll; a new layout at the same offset is not.
        const bool scrolled = offset != m_syncOffset;
        m_syncOffset = offset;
        const int row = m_list->centreRow();
        m_sync->centred(row < 0 ? std::nullopt : std::optional<QString>(m_model->idAt(row)), scrolled);
    });
    connect(m_model, &TimelineModel::searchNavTargetChanged, this, [this](const QString &id) {
        if (!id.isEmpty())
            m_follow->setFollowing(false);
        m_sync->revealTarget(id);
    });
    // The time changes often, but the model drops a highlight equal to the one it has, so rows are
    // repainted only when the marked id changes.
    connect(m_player, &AudioPlayerModel::currentTimeChanged, this, &TranscriptTimelineView::refreshHighlight);
    connect(m_player, &AudioPlayerModel::isPlayingChanged, this, &TranscriptTimelineView::refreshHighlight);
}

TranscriptTimelineView::~TranscriptTimelineView()
{
    if (m_revealTimer)
        m_clock.cancelTimer(m_revealTimer);
}

void TranscriptTimelineView::setSegments(const QList<TranscriptSegment> &segments)
{
    // Cutting the session's signals comes first: they would otherwise reach the model as reports
    // about a list it no longer reads.
    delete std::exchange(m_lines, nullptr);
    m_model->setSegments(segments);
    refreshHighlight();
}

void TranscriptTimelineView::followLines(const LiveSession &live)
{
    delete m_lines; // the connections to the lines followed before
    // The context object of the connections below, so that deleting it drops them together. The
    // session has to live as long as its list is followed, since the model reads the lines in
    // place.
    m_lines = new QObject(this);
    connect(&live, &LiveSession::segmentsAppended, m_lines, [this] { m_model->segmentsAppended(); });
    connect(&live, &LiveSession::segmentsEdited, m_lines,
            [this](qsizetype first, qsizetype last) { m_model->segmentsEdited(first, last); });
    connect(&live, &LiveSession::segmentsAssigned, m_lines, [this] { m_model->segmentsAssigned(); });
    m_model->followSegments(live.segments());
}

void TranscriptTimelineView::setSessionStart(const QDateTime &start)
{
    m_model->setSessionStart(start);
}

void TranscriptTimelineView::setChat(const QList<ChatMessage> &chat)
{
    m_model->setChat(chat);
}

void TranscriptTimelineView::setVolatile(const QString &text)
{
    m_model->setVolatile(text);
    rowsChanged();
}

void TranscriptTimelineView::setSuggestions(const QList<WebSuggestion> &runs)
{
    m_suggestions = runs;
    m_strip->setPanels(SuggestionPanelItem::flatten(runs));
    m_inputBar->setSuggestions(runs);
    refreshOverlays();
}

void TranscriptTimelineView::setSpeakerNames(const std::optional<SpeakerPalette::Names> &names)
{
    m_model->setSpeakerNames(names);
}

void TranscriptTimelineView::setSearchFocus(const std::optional<HistorySearch::Focus> &focus)
{
    m_model->setSearchFocus(focus);
}

void TranscriptTimelineView::followChangedByHost(bool on)
{
    if (m_follow)
        m_follow->hostChanged(on);
}

void TranscriptTimelineView::stepSearchNav(int step)
{
    m_model->stepSearchNav(step);
}

// With a recording, the playing line wins while playback runs; when paused, the search target
// comes first and the line m_sync names second. Without a recording only the search target counts.
// The id may be a message's, and the model then marks no row.
std::optional<QString> TranscriptTimelineView::highlightID() const
{
    if (m_sync) {
        if (m_player->isPlaying())
            return m_sync->playingID();
        if (auto target = m_model->currentSearchTarget())
            return target;
        return m_sync->playingID();
    }
    return m_model->currentSearchTarget();
}

bool TranscriptTimelineView::stripShown() const
{
    return m_settings.showTranscriptTopics() && !m_strip->panels().isEmpty();
}

void TranscriptTimelineView::refreshHighlight()
{
    m_model->setHighlightID(highlightID());
}

// Refreshes while a search is on, before any refresh has run, when a search has just ended
// (m_overlays still says searching, and the steps must go) and when the list turns empty or stops
// being so.
void TranscriptTimelineView::rowsChanged()
{
    // The overlays follow the rows only by the search's position and the list's emptiness: a
    // line more in a long meeting leaves them as they are.
    if (m_model->searchFocus() || !m_overlays || m_overlays->searching
        || m_overlays->empty != (m_model->rowCount() == 0))
        refreshOverlays();
}

// With search steps 28 high, the rows get a top margin of 144 + 8 + 28 + 4 = 184 when the strip is
// shown and 8 + 28 + 4 = 40 when it is not; the strip alone gives 144.
void TranscriptTimelineView::refreshOverlays()
{
    const bool strip = stripShown();
    m_strip->setVisible(strip);
    const bool searching = m_model->searchFocus().has_value();
    m_searchBar->setVisible(searching);
    if (searching)
        m_searchBar->setState(m_model->searchPositionText(), m_model->searchMatchCount() > 0);
    // The rows begin under the strip and under the search steps, which would cover the end of
    // the first line otherwise.
    m_list->setTopMargin(searching ? searchBarTop(strip) + m_searchBar->sizeHint().height() + searchBarGap
                                   : (strip ? stripHeight : 0));
    // rowCount() includes the line being recognised, so the notice goes away with the first words
    // heard.
    const bool empty = m_model->rowCount() == 0;
    m_empty->setVisible(empty);
    // Placed again only when what they are placed by changed: a row more changes none of it.
    const Overlays state{strip, searching, empty, m_searchBar->sizeHint()};
    if (state == m_overlays)
        return;
    m_overlays = state;
    placeOverlays();
}

void TranscriptTimelineView::placeOverlays()
{
    const QRect area = m_area->rect();
    m_list->setGeometry(area);
    m_strip->setGeometry(0, 0, area.width(), stripHeight);
    m_strip->raise();
    const QSize bar = m_searchBar->sizeHint();
    m_searchBar->setGeometry(area.width() - 14 - bar.width(), searchBarTop(stripShown()), bar.width(), bar.height());
    m_searchBar->raise();
    // At least 20 pixels stay free on each side, up to a width of 420: an area of 400 gives 360,
    // and one of 1000 gives 420 starting at 290.
    const int emptyWidth = std::min(area.width() - 40, 420);
    // Wrapped texts need more height the narrower they are; heightForWidth() is −1 where a widget
    // has no such rule, and the size hint is used then.
    const int emptyHeight =
        m_empty->heightForWidth(emptyWidth) > 0 ? m_empty->heightForWidth(emptyWidth) : m_empty->sizeHint().height();
    m_empty->setGeometry((area.width() - emptyWidth) / 2, (area.height() - emptyHeight) / 2, emptyWidth, emptyHeight);
}

bool TranscriptTimelineView::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_area && event->type() == QEvent::Resize)
        placeOverlays();
    return QWidget::eventFilter(watched, event);
}

void TranscriptTimelineView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    placeOverlays();
    // The jump to the found entry belongs to the first showing; later ones leave the scroll
    // position alone.
    if (m_shownOnce)
        return;
    m_shownOnce = true;
    const auto &focus = m_model->searchFocus();
    if (!focus || !focus->entryID)
        return;
    // Copied, as `focus` refers into the model and may be replaced before the timer fires.
    const QString id = *focus->entryID;
    if (m_sync) {
        m_sync->revealFocus(id);
        return;
    }
    m_follow->setFollowing(false);
    // The callback holds a plain pointer to the view, so the watch is asked before any member is
    // touched.
    const LifetimeGuard::Watch watch = m_guard.watch();
    m_revealTimer = m_clock.startTimer(revealDelay, [this, watch, id] {
        if (!watch.alive())
            return;
        // Zero means no timer is waiting, so the destructor does not cancel one that has already
        // fired.
        m_revealTimer = 0;
        revealCentre(id);
    });
}

// The entry may have gone from the lists since the id was taken; rowOf() then gives −1 and the
// view stays where it is.
void TranscriptTimelineView::revealCentre(const QString &id)
{
    const int row = m_model->rowOf(id);
    if (row >= 0)
        m_list->scrollToCentre(row);
}

} // namespace tovra
