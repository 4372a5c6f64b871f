#pragma once

#include "assist/savedsessionupdate.h"
#include "core/async/clock.h"
#include "core/async/lifetimeguard.h"
#include "core/async/task.h"
#include "core/records/chatmessage.h"
#include "core/records/sessionpersistence.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>

namespace tovra {

class AppSettings;
class LLMProvider;
class LLMProviderFactory;
class OllamaPullState;

// The chat about one transcript: the input box, the reply being produced and the last failure,
// for the transcript timeline's input bar. It owns none of the data it works on: the messages,
// the transcript, its segments, a meeting summary and the subject come through the owner's
// callbacks.
//
// A question reads the messages once and hands back the list with a user message and a streaming
// assistant placeholder appended (setMessages); the reply runs as a main-thread task that holds
// the model weakly, asks the consultation backend's provider for a stream and grows the
// placeholder text by text, each time through updateMessage alone. Only the reply started last
// may end `isResponding` or set `errorMessage`; an earlier reply that ends late only closes its
// own message. Main thread; each property notifies only when its value changes.
class ConversationModel final : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString input READ input WRITE setInput NOTIFY inputChanged)
    Q_PROPERTY(bool isResponding READ isResponding NOTIFY isRespondingChanged)

public:
    struct Callbacks
    {
        // The messages as they are: read once a question, for its earlier exchange.
        std::function<QList<ChatMessage>()> getMessages;
        // The whole list, once a question: the messages read with the question's two appended.
        std::function<void(const QList<ChatMessage> &)> setMessages;
        // One message changed in place: the reply's text while it streams (streaming true), then
        // once at its end with streaming false. A message no longer there is left alone.
        std::function<void(const QUuid &id, const QString &text, bool streaming)> updateMessage;
        // The whole transcript text: the context of every backend but the on-device one.
        std::function<QString()> transcript;
        // Optional: the segment texts in time order, the on-device backend's context.
        std::function<QStringList()> segments;
        // Optional: a summary of the whole meeting, for the on-device backend.
        std::function<Task<std::optional<QString>>()> summaryProvider;
        // Optional: the meeting's subject.
        std::function<QString()> subjectProvider;
    };

    // The pull state is the process's own and must outlive the model; without it no Ollama model
    // is pulled before a request.
    ConversationModel(AppSettings &settings, const LLMProviderFactory &factory, Callbacks callbacks,
                      OllamaPullState *ollama = nullptr, QObject *parent = nullptr);
    ~ConversationModel() override;

    const QString &input() const { return m_input; }
    void setInput(const QString &value);
    bool isResponding() const { return m_isResponding; }
    const std::optional<QString> &errorMessage() const { return m_errorMessage; }

    // Starts a reply to the trimmed input and returns at once; nothing for a blank input or while
    // a reply runs.
    void send();
    // Stops the running reply: `isResponding` ends at once, the message keeps what has arrived.
    void cancel();

Q_SIGNALS:
    void inputChanged();
    void isRespondingChanged();
    void errorMessageChanged();

private:
    struct Request;
    // Runs while the model is there: model is touched only while watch is alive.
    static Task<void> reply(ConversationModel *model, LifetimeGuard::Watch watch,
                            std::shared_ptr<const Request> request, Task<std::unique_ptr<LLMProvider>> making);

    void update(const QUuid &id, const QString &text, bool streaming);
    void setResponding(bool value);
    void setErrorMessage(const std::optional<QString> &value);

    AppSettings &m_settings;
    const LLMProviderFactory &m_factory;
    Callbacks m_callbacks;
    OllamaPullState *m_ollama;

    QString m_input;
    bool m_isResponding = false;
    std::optional<QString> m_errorMessage;
    TaskHandle m_task;
    // Counts the replies started; a reply is current while its number is the last.
    quint64 m_replies = 0;
    LifetimeGuard m_guard; // the replies' watch
};

// The saved-session owner's way of storing its chat: every change of the messages is handed in,
// and the session's file gets them through the saved history's update it is given, setting only
// "chat" on the record as the file holds it. While a reply streams, at most one write per interval
// (the last messages handed in win); once nothing streams, one write at once. What is written never says
// "still streaming": a reply cut off by the end of the process stays cut off with its partial text.
// Main thread.
class SavedChatWriter
{
public:
    static constexpr Clock::Duration interval = std::chrono::milliseconds(500);

    // store writes each change of the session's record (required).
    SavedChatWriter(QUuid sessionID, SavedSessionUpdate store, Clock &clock = Clock::system());
    ~SavedChatWriter();
    SavedChatWriter(const SavedChatWriter &) = delete;
    SavedChatWriter &operator=(const SavedChatWriter &) = delete;

    void write(const QList<ChatMessage> &messages);

private:
    struct State;
    static Task<void> writeLater(std::shared_ptr<State> state, Clock::Duration delay);
    static void writeNow(const std::shared_ptr<State> &state);

    std::shared_ptr<State> m_state;
};

} // namespace tovra
