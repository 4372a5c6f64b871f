#pragma once

#include "core/async/clock.h"
#include "core/async/lifetimeguard.h"
#include "core/records/chatmessage.h"
#include "core/records/historysearch.h"
#include "core/records/transcriptsegment.h"
#include "core/records/websuggestion.h"
#include "views/speakerpalette.h"

#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QToolButton;

namespace tovra {

class AppSettings;
class AudioPlayerModel;
class ChatDriver;
class LinkOpening;
class LiveSession;
class OllamaPullBanner;
class OllamaPullState;
class PlaybackSync;
class RelatedContextBox;
class SuggestionStripView;
class TimelineFollow;
class TimelineInputBar;
class TimelineListView;
class TimelineModel;

// The search position and its two steps, over the top-right corner of a transcript.
class SearchNavBar final : public QWidget
{
    Q_OBJECT

public:
    explicit SearchNavBar(const AppSettings &settings, QWidget *parent = nullptr);
    void setState(const QString &position, bool hasMatches);
    QLabel *positionLabel() const { return m_position; }
    QToolButton *previousButton() const { return m_previous; }
    QToolButton *nextButton() const { return m_next; }

Q_SIGNALS:
    void step(int step);

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void refreshIcons();
    QLabel *m_position;
    QToolButton *m_previous;
    QToolButton *m_next;
};

// The one view of a transcript, for the live session and for saved ones: the model-pull banner,
// the rows of lines and chat (following the end, or following the playback of the recording
// when a player is given), the suggestion strip over their top, the search steps and the chat
// input at the bottom.
class TranscriptTimelineView final : public QWidget
{
    Q_OBJECT

public:
    struct Options
    {
        QString placeholder;
        AudioPlayerModel *syncPlayer = nullptr;
        bool showTopicsToggleInInput = false;
        RelatedContextBox *relatedContext = nullptr;
        // A host-owned follow state; without it the timeline keeps its own, initially on.
        std::function<bool()> getFollow;
        std::function<void(bool)> setFollow;
        Clock *clock = nullptr; // the system clock when none
    };

    TranscriptTimelineView(AppSettings &settings, LinkOpening &links, const OllamaPullState &pull, ChatDriver &chat,
                           Options options, QWidget *parent = nullptr);
    ~TranscriptTimelineView() override;

    void setSegments(const QList<TranscriptSegment> &segments);
    // The live session's lines from now on, read in place: each line appended becomes a row
    // inserted, each line edited a row changed, the list assigned the rows reset. The session
    // outlives this view or is followed until the next setSegments.
    void followLines(const LiveSession &live);
    // The session's start: the lines' times count from it.
    void setSessionStart(const QDateTime &start);
    void setChat(const QList<ChatMessage> &chat);
    void setVolatile(const QString &text);
    void setSuggestions(const QList<WebSuggestion> &runs);
    void setSpeakerNames(const std::optional<SpeakerPalette::Names> &names);
    void setSearchFocus(const std::optional<HistorySearch::Focus> &focus);
    // The host changed its follow state.
    void followChangedByHost(bool on);

    void stepSearchNav(int step);
    // The highlighted row's id: the search target, or the line being heard.
    std::optional<QString> highlightID() const;
    bool stripShown() const;

    TimelineModel &model() const { return *m_model; }
    TimelineListView *list() const { return m_list; }
    TimelineFollow *follow() const { return m_follow; }
    PlaybackSync *sync() const { return m_sync; }
    SearchNavBar *searchBar() const { return m_searchBar; }
    SuggestionStripView *strip() const { return m_strip; }
    TimelineInputBar *inputBar() const { return m_inputBar; }
    QWidget *emptyOverlay() const { return m_empty; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    // The parts the constructor builds: the area of the rows and the overlays over them, the
    // overlay of an empty transcript, the search steps' connections, the following of the end,
    // and the coupling to a recording's playback.
    QWidget *buildArea(LinkOpening &links);
    void buildEmptyOverlay();
    void buildSearchSteps();
    void buildFollow(const Options &options);
    void followPlayer();
    void placeOverlays();
    void refreshOverlays();
    void rowsChanged();
    void refreshHighlight();
    void revealCentre(const QString &id);

    AppSettings &m_settings;
    Clock &m_clock;
    AudioPlayerModel *m_player;
    QList<WebSuggestion> m_suggestions;
    TimelineModel *m_model;
    QObject *m_lines = nullptr; // the connections to the live lines followed, while they are
    OllamaPullBanner *m_banner;
    QWidget *m_area;
    TimelineListView *m_list;
    SuggestionStripView *m_strip;
    SearchNavBar *m_searchBar;
    QWidget *m_empty;
    TimelineInputBar *m_inputBar;
    TimelineFollow *m_follow = nullptr;
    PlaybackSync *m_sync = nullptr;
    struct Overlays
    {
        bool strip = false;
        bool searching = false;
        bool empty = false;
        QSize searchBar;
        bool operator==(const Overlays &) const = default;
    };
    std::optional<Overlays> m_overlays; // what refreshOverlays placed them by last
    bool m_shownOnce = false;
    int m_syncOffset = 0; // the offset the player's coupling saw last
    Clock::TimerID m_revealTimer = 0;
    LifetimeGuard m_guard; // the watches of its callbacks and tasks
};

} // namespace tovra
