/*
 * Answers a typed question by streaming a reply into the chat, and stores the chat as it grows.
 * send() appends the question and an empty placeholder, copies what the reply needs into a Request
 * and spawns reply(), which fills the placeholder through its id. cancel() frees the model at once
 * while the old reply may still be ending, so replies are numbered and only the newest may change
 * the error and the responding flag at its end. The writer below shares its state with a delayed
 * write: chats with a streaming message are stored at spaced intervals, others immediately.
 */
#include "assist/conversationmodel.h"

#include "assist/chatcontext.h"
#include "assist/textrules.h"

#include "core/async/cancellation.h"
#include "core/records/sessionpersistence.h"
#include "core/records/transcriptsession.h"
#include "core/settings/appsettings.h"
#include "core/text/catalogue.h"
#include "core/text/debuglog.h"
#include "core/text/graphemes.h"
#include "llm/llmerror.h"
#include "llm/llmproviderfactory.h"
#include "llm/ollamapullstate.h"
#include "platform/ondevicelanguagemodel.h"

#include <QDateTime>

namespace tovra {

namespace {

// The on-device window holds one earlier turn, each message cut shorter; the others three.
constexpr qsizetype onDeviceHistoryTurns = 1;
constexpr qsizetype onDeviceHistoryClip = 400;
constexpr qsizetype historyTurns = 3;
constexpr qsizetype historyClip = 800;

// Rethrows the stored exception, which must not be null, because its type can be examined only in
// a handler. Errors of any other type count as no overflow.
bool isContextOverflow(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const OnDeviceGenerationError &e) {
        return e.kind() == OnDeviceGenerationError::Kind::ExceededContextWindowSize;
    } catch (...) {
        return false;
    }
}

} // namespace

// What a reply takes along from the moment of send().
struct ConversationModel::Request
{
    quint64 number = 0;
    AIBackend backend = AIBackend::OnDevice;
    QString apiBaseURL;
    QString ollamaModel;
    bool onDevice = false;
    QUuid replyID;
    QString question;
    qsizetype budget = 0;
    bool english = false;
    // The messages before this question; the question is passed on separately and would otherwise
    // appear twice in the prompt.
    QList<ChatMessage> prior;
    QString subject;
    QString system;
};

ConversationModel::ConversationModel(AppSettings &settings, const LLMProviderFactory &factory, Callbacks callbacks,
                                     OllamaPullState *ollama, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
    , m_factory(factory)
    , m_callbacks(std::move(callbacks))
    , m_ollama(ollama)
{}

// A reply that outlives its model stops at its next wait instead of holding a request open.
ConversationModel::~ConversationModel()
{
    m_task.cancel();
}

void ConversationModel::setInput(const QString &value)
{
    if (m_input == value)
        return;
    m_input = value;
    Q_EMIT inputChanged();
}

void ConversationModel::send()
{
    const QString question = TextRules::trimBlanksAndLineBreaks(m_input);
    if (question.isEmpty() || m_isResponding)
        return;
    setInput(QString());
    setErrorMessage(std::nullopt);

    auto request = std::make_shared<Request>();
    request->prior = m_callbacks.getMessages();
    const QDateTime now = QDateTime::currentDateTimeUtc();
    ChatMessage user = ChatMessage::make(ChatMessage::Role::User, question, now);
    ChatMessage placeholder = ChatMessage::make(ChatMessage::Role::Assistant, QString(), now, true);
    QList<ChatMessage> messages = request->prior;
    messages.append(user);
    messages.append(placeholder);
    m_callbacks.setMessages(messages);
    setResponding(true);

    const QString model = m_settings.consultModel();
    request->backend = m_factory.effectiveBackend(m_settings.consultBackend(), model, m_settings);
    // The settings are read now; the key when the reply starts.
    Task<std::unique_ptr<LLMProvider>> provider = m_factory.make(request->backend, model, m_settings);
    request->system = m_settings.claudeSystemPrompt();
    request->ollamaModel = model.isEmpty() ? m_settings.apiModel() : model;
    request->budget = ChatContext::budget(request->backend, m_settings.contextCharLimit(), request->system);
    request->english = m_settings.localeID().toLower().startsWith(u"en");
    request->subject =
        m_callbacks.subjectProvider ? TextRules::trimBlanksAndLineBreaks(m_callbacks.subjectProvider()) : QString();
    request->onDevice = request->backend == AIBackend::OnDevice;
    request->apiBaseURL = m_settings.apiBaseURL();
    request->replyID = placeholder.id;
    request->question = question;
    request->number = ++m_replies;

    m_task = spawn(reply(this, m_guard.watch(), std::move(request), std::move(provider)));
}

// Does not wait for the reply to end: send() is accepted again immediately, while the old reply
// may still have its own message to close.
void ConversationModel::cancel()
{
    m_task.cancel();
    setResponding(false);
}

// The model is a plain pointer and may be destroyed during a wait, so watch is checked after
// waiting and before the pointer is used again; a new co_await needs the same check. The request
// is owned here and does not depend on the model.
Task<void> ConversationModel::reply(ConversationModel *model, LifetimeGuard::Watch watch,
                                    std::shared_ptr<const Request> request, Task<std::unique_ptr<LLMProvider>> making)
{
    if (!watch.alive())
        co_return;
    const Request &r = *request;
    QString text;
    std::exception_ptr failure;
    try {
        const std::unique_ptr<LLMProvider> provider = co_await making;
        if (!watch.alive())
            co_return;

        // An OpenAI-compatible server may be Ollama without the model yet: it is pulled first.
        if (r.backend == AIBackend::OpenAICompatible && model->m_ollama) {
            OllamaPullState *ollama = model->m_ollama;
            co_await ollama->ensureFor(r.apiBaseURL, r.ollamaModel);
            if (!watch.alive())
                co_return;
        }

        QString context;
        if (r.onDevice && model->m_callbacks.segments) {
            const QStringList segments = model->m_callbacks.segments();
            std::optional<QString> summary;
            if (model->m_callbacks.summaryProvider) {
                // Shown in the placeholder while the summary is fetched. It does not enter the
                // reply text, so the first piece of the answer or the final update replaces it.
                model->update(r.replyID, Tr::tr("会議全体を読み込んでいます…"), true);
                // A copy held by the coroutine, so the callable still exists if the model is
                // destroyed during the wait.
                const auto fetch = model->m_callbacks.summaryProvider;
                summary = co_await fetch();
                if (!watch.alive())
                    co_return;
            }
            context = ChatContext::composeOnDeviceContext(summary, segments, r.question, r.budget, r.english);
        } else {
            context = ChatContext::clippedTranscript(model->m_callbacks.transcript(), r.budget, r.english);
        }

        // Runs at most twice: the second pass is granted only for a context overflow, with a
        // shorter context and the same question and history.
        for (int attempt = 0;; ++attempt) {
            const QString prompt = ChatContext::composePrompt(
                context, r.question, r.prior, r.onDevice ? onDeviceHistoryTurns : historyTurns,
                r.onDevice ? onDeviceHistoryClip : historyClip, r.subject, r.english);
            std::exception_ptr error;
            try {
                TextStream stream = provider->stream(r.system, prompt);
                while (auto bit = co_await stream.next()) {
                    if (!watch.alive())
                        co_return;
                    text += *bit;
                    model->update(r.replyID, text, true);
                }
            } catch (const CancellationError &) {
                throw;
            } catch (...) {
                error = std::current_exception();
            }
            if (!error)
                break;
            // Once text has arrived, a retry would append a second answer to the first part, so
            // the error is kept instead.
            if (attempt == 0 && text.isEmpty() && isContextOverflow(error)) {
                DebugLog::log(QStringLiteral("AI相談: コンテキスト超過 → 文脈を半分にして再試行"));
                const qsizetype n = Graphemes::count(context);
                // Keeps the later part, where the newest utterances are: 1001 characters leave
                // 1001 - 500 = 501.
                context = QStringLiteral("…\n") + Graphemes::trailing(context, n - n / 2);
                continue;
            }
            failure = error;
            break;
        }
    } catch (const CancellationError &) {
        // A stopped reply ends like a finished one, with what has arrived.
    }
    if (!watch.alive())
        co_return;

    // False when send() has started a newer reply since. This one then still closes its own
    // message below but leaves the error and the responding flag to the newer one.
    const bool current = r.number == model->m_replies;
    QString finalText = text;
    if (failure) {
        const QString description = describeError(failure);
        if (current)
            model->setErrorMessage(description);
        if (finalText.isEmpty())
            finalText = Tr::tr("⚠️ 応答を取得できませんでした: %1").arg(description);
    }
    model->update(r.replyID, finalText, false);
    if (current)
        model->setResponding(false);
}

void ConversationModel::update(const QUuid &id, const QString &text, bool streaming)
{
    m_callbacks.updateMessage(id, text, streaming);
}

void ConversationModel::setResponding(bool value)
{
    if (m_isResponding == value)
        return;
    m_isResponding = value;
    Q_EMIT isRespondingChanged();
}

void ConversationModel::setErrorMessage(const std::optional<QString> &value)
{
    if (m_errorMessage == value)
        return;
    m_errorMessage = value;
    Q_EMIT errorMessageChanged();
}

// ---- SavedChatWriter ------------------------------------------------------------------------

struct SavedChatWriter::State
{
    QUuid sessionID;
    Clock *clock = nullptr;
    SavedSessionUpdate store;
    QList<ChatMessage> pending;
    bool hasPending = false;
    std::optional<QDateTime> lastWriteAt;
    TaskHandle timer;
};

// The state is shared so that a delayed write can hold it independently of the writer. The clock
// is kept by address and must outlive that state.
SavedChatWriter::SavedChatWriter(QUuid sessionID, SavedSessionUpdate store, Clock &clock)
    : m_state(std::make_shared<State>())
{
    Q_ASSERT(store);
    m_state->sessionID = sessionID;
    m_state->clock = &clock;
    m_state->store = std::move(store);
}

SavedChatWriter::~SavedChatWriter()
{
    // What still waits for its turn is written now rather than lost.
    m_state->timer.cancel();
    if (m_state->hasPending)
        writeNow(m_state);
}

// Each call replaces what is waiting, so a delayed write stores the newest list. A list without a
// streaming message is written at once, so a finished reply does not wait for the interval.
void SavedChatWriter::write(const QList<ChatMessage> &messages)
{
    State &s = *m_state;
    s.pending = messages;
    s.hasPending = true;
    const bool streaming =
        std::any_of(messages.begin(), messages.end(), [](const ChatMessage &m) { return m.isStreaming; });
    if (!streaming) {
        s.timer.cancel();
        writeNow(m_state);
        return;
    }
    if (!s.timer.isFinished())
        return; // the write already waiting takes these messages
    // -1 stands for no write yet. A negative span from a clock set back also leads to a write at
    // once instead of a long wait.
    const qint64 since = s.lastWriteAt ? s.lastWriteAt->msecsTo(s.clock->now()) : -1;
    const qint64 wait = std::chrono::duration_cast<std::chrono::milliseconds>(interval).count();
    if (since < 0 || since >= wait) {
        writeNow(m_state);
        return;
    }
    // Waits only for the rest of the interval: were it 1000 ms with the last write 300 ms ago, the
    // delay would be 700 ms.
    s.timer = spawn(writeLater(m_state, std::chrono::milliseconds(wait - since)), *s.clock);
}

Task<void> SavedChatWriter::writeLater(std::shared_ptr<State> state, Clock::Duration delay)
{
    co_await sleepFor(delay);
    if (state->hasPending)
        writeNow(state);
}

namespace {

// Drops the result of the write so that it can be spawned as a task without one.
Task<void> storeThrough(Task<std::optional<TranscriptSession>> write)
{
    co_await std::move(write);
}

} // namespace

void SavedChatWriter::writeNow(const std::shared_ptr<State> &state)
{
    // Works on a copy whose flags are cleared, so a chat stored in the middle of a reply does not
    // hold a message marked as still arriving.
    QList<ChatMessage> chat = state->pending;
    for (ChatMessage &message : chat)
        message.isStreaming = false;
    state->hasPending = false;
    state->lastWriteAt = state->clock->now();
    SessionPersistence::Change change = [chat = std::move(chat)](TranscriptSession &session) { session.chat = chat; };
    spawn(storeThrough(state->store(state->sessionID, std::move(change))), *state->clock);
}

} // namespace tovra
