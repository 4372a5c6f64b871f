#pragma once

#include "assist/conversationmodel.h"
#include "assist/sessionsummarizer.h"
#include "core/async/clock.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace tovra {

class AppSettings;
class AudioOutputBackend;
class FileChooser;
class GoogleCalendarService;
class HistoryStore;
class LinkOpening;
class LiveServiceState;
class OllamaPullState;
class RelatedContextBox;
class TranscriptStore;
class URLOpener;

// What the live and the saved-session views work with. The main window fills it once from the
// object graph and hands it to every view it builds; everything given must outlive the views.
struct SessionViewDeps
{
    AppSettings &settings;
    TranscriptStore &store;
    LinkOpening &links; // every address a view opens
    const OllamaPullState &pull; // the model-pull banner of the timelines
    // The live session's related-session context (the live view's strip and chat).
    RelatedContextBox &liveRelated;

    // The saved sessions: every read and write of a saved session by the views goes through it;
    // none: nothing is read or written.
    HistoryStore *history = nullptr;
    FileChooser *files = nullptr; // the save dialog of the Markdown export; none: no export
    Clock *clock = nullptr; // the system clock when none (the title debounce, the player)
    // The live session's chat; none: the live chat input sends nothing.
    ConversationModel *liveConversation = nullptr;
    // What the live view shows of the correction, the services held back and the calendar's
    // candidates; none: the store's (TranscriptStore::serviceState).
    const LiveServiceState *liveServices = nullptr;

    // Builds the chat model of one saved session over the given hooks (the saved-session view owns
    // it); none: the saved view's chat input sends nothing.
    std::function<std::unique_ptr<ConversationModel>(ConversationModel::Callbacks)> makeConversation;
    // The summaries behind the related-session context; none: no context is prepared.
    std::optional<SessionSummarizer> summarizer;

    // The OAuth client of the build (AppInfo::googleOAuthClientID); empty: the event link is off.
    QString googleClientID;
    // A calendar service over its own authorisation for the settings' calendar, made anew for each
    // load of the event link; none: loads fail with a message.
    std::function<std::shared_ptr<GoogleCalendarService>(const AppSettings &settings)> makeCalendarService;

    // The player of a saved session's recording; none: Qt Multimedia's.
    std::function<std::unique_ptr<AudioOutputBackend>()> makeAudioBackend;

    Clock &clockOrSystem() const { return clock ? *clock : Clock::system(); }
};

} // namespace tovra
