#pragma once

#include "assist/modelreply.h"
#include "assist/savedsessionupdate.h"
#include "core/async/task.h"
#include "core/records/transcriptsession.h"

#include <QString>

#include <optional>

namespace tovra {

class AppSettings;
class LLMProviderFactory;
class OnDeviceLanguageModel;

// The short summary of a saved session: a few bullet points to recall later what a meeting or a
// watched video was about. A session that holds a summary already gets it back at once; otherwise
// the consultation backend writes one (the on-device model through OnDeviceWrapUpGenerator, any
// other backend through its provider with a fixed system text), it is stored in the session's file
// through the saved history's update it is given (only "summary" is set, on the record as the file
// holds it, so edits made to the file meanwhile survive) and returned. Sessions whose audio came mostly from a media
// player are summarized as viewing records, all others as meetings.
//
// Never fails: a failure gives nothing and, where it says something, one debug-log line; a failed
// request of a provider is also told to the failure note, when given. Keeps nothing between calls. Main thread (the
// task's continuations); the file is written on the sessions queue.
class SessionSummarizer
{
public:
    static constexpr qsizetype providerTranscriptCharacters = 12000;
    static constexpr qsizetype onDeviceTranscriptCharacters = 24000;

    // The settings, the factory and the on-device model outlive every call; `store` writes each
    // summary (required); `failed` is told a failed request.
    SessionSummarizer(const AppSettings &settings, const LLMProviderFactory &factory, OnDeviceLanguageModel &onDevice,
                      SavedSessionUpdate store, ModelReply::FailureNote failed = {});

    Task<std::optional<QString>> summary(TranscriptSession session) const;

    // The system text of the provider path.
    static QString systemText(bool english, bool viewing);

private:
    const AppSettings *m_settings;
    const LLMProviderFactory *m_factory;
    OnDeviceLanguageModel *m_onDevice;
    SavedSessionUpdate m_store;
    ModelReply::FailureNote m_failed;
};

} // namespace tovra
