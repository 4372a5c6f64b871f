#pragma once

#include "assist/conversationmodel.h"
#include "assist/relatedsessions.h"
#include "core/async/clock.h"
#include "core/base/observedfield.h"
#include "core/services/filechooser.h"
#include "core/services/secretstore.h"
#include "fakeurlopener.h"
#include "llm/llmproviderfactory.h"
#include "llm/localbackends.h"
#include "llm/ollamapullstate.h"
#include "session/liveservicestate.h"
#include "session/transcriptstore.h"
#include "views/linkopening.h"
#include "views/sessionviewdeps.h"

#include <QNetworkAccessManager>
#include <QStringList>

#include <memory>
#include <optional>

namespace tovra::test {

// The save dialog: answers the path it is given (nothing: the user cancelled) and records what
// it was asked.
class FakeFileChooser final : public FileChooser
{
public:
    std::optional<QString> answer;
    QStringList proposed;
    QStringList extensions;

    std::optional<QString> chooseSaveFile(QWidget *, const QString &suggestedName, const QString &extension,
                                          const QString &) override
    {
        proposed.append(suggestedName);
        extensions.append(extension);
        return answer;
    }
};

// What the live view shows of the live services, as the test poses it: a correction run out, the
// notice of the services held back, the calendar's candidates.
class PosedServiceState final : public LiveServiceState
{
public:
    bool isCorrecting() const override { return m_isCorrecting; }
    const QString &assistNotice() const override { return m_assistNotice; }
    const QList<CalEvent> &eventCandidates() const override { return m_eventCandidates; }

    void setIsCorrecting(bool value) { assignObserved(*this, m_isCorrecting, value, Field::IsCorrecting); }
    void setAssistNotice(QString value)
    {
        assignObserved(*this, m_assistNotice, std::move(value), Field::AssistNotice);
    }
    void setEventCandidates(QList<CalEvent> value)
    {
        assignObserved(*this, m_eventCandidates, std::move(value), Field::EventCandidates);
    }

private:
    bool m_isCorrecting = false;
    QString m_assistNotice;
    QList<CalEvent> m_eventCandidates;
};

// What the session views are built on besides the settings, the controller, the history and the
// clock, with nothing reaching out: links are only collected, the pull banner watches a manager of
// its own, the export's save dialog answers as told, the live view shows the live services as
// `liveServices` poses them, and the live chat (withLiveChat) asks a factory that has no language
// model behind it.
struct SessionViewServices : LocalBackends
{
    SessionViewServices(AppSettings &settings, TranscriptStore &store, HistoryStore &history, Clock &clock)
        : m_settings(settings)
        , m_store(store)
        , m_history(history)
        , m_clock(clock)
    {}
    SessionViewServices(const SessionViewServices &) = delete;
    SessionViewServices &operator=(const SessionViewServices &) = delete;

    SessionViewDeps deps()
    {
        return {.settings = m_settings,
                .store = m_store,
                .links = links,
                .pull = pull,
                .liveRelated = liveRelated,
                .history = &m_history,
                .files = &files,
                .clock = &m_clock,
                .liveConversation = liveConversation.get(),
                .liveServices = &liveServices};
    }

    // Gives the live view a chat that shows the live session's messages and sends nothing out.
    void withLiveChat()
    {
        ConversationModel::Callbacks callbacks;
        callbacks.getMessages = [this] { return m_store.live().chat(); };
        callbacks.setMessages = [](const QList<ChatMessage> &) {};
        callbacks.updateMessage = [](const QUuid &, const QString &, bool) {};
        callbacks.transcript = [] { return QString(); };
        liveConversation = std::make_unique<ConversationModel>(m_settings, factory, std::move(callbacks));
    }

    std::unique_ptr<LLMProvider> onDeviceProvider() override { return nullptr; }
    std::unique_ptr<LLMProvider> localProvider(const QString &) override { return nullptr; }
    QString modelCacheDirectory() const override { return {}; }
    Task<void> download(QString) override { co_return; }

    FakeURLOpener opener;
    LinkOpening links{opener};
    QNetworkAccessManager network;
    OllamaPullState pull{network};
    RelatedContextBox liveRelated;
    FakeFileChooser files;
    PosedServiceState liveServices;
    InMemorySecretStore secrets;
    LLMProviderFactory factory{secrets, network, *this};
    std::unique_ptr<ConversationModel> liveConversation;

private:
    AppSettings &m_settings;
    TranscriptStore &m_store;
    HistoryStore &m_history;
    Clock &m_clock;
};

} // namespace tovra::test
