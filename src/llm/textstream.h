#pragma once

#include "core/async/channel.h"
#include "core/async/task.h"

#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace tovra {

// The text of a language model's reply as it is generated, in successive bits, read by one task
// on the main thread:
//
//     TextStream reply = provider.stream(system, user);
//     while (auto text = co_await reply.next()) { … }
//
// The producer runs as a task of its own from the moment the stream is made (not from its first
// read) and hands its texts to an unbounded buffer, so it never waits for the reader. The stream
// ends normally (next() gives nothing) or with the producer's error (next() raises it once, then
// gives nothing).
//
// The reader stops listening by cancelling its own task or by letting the stream go: both cancel
// the producer, which aborts its HTTP request. Main thread only.
class TextStream
{
    using Item = std::variant<QString, std::exception_ptr>;
    using Channel = AsyncChannel<Item>;

public:
    // What the producer writes to.
    class Writer
    {
    public:
        void send(QString text) const { m_channel->send(std::move(text)); }

    private:
        friend class TextStream;
        explicit Writer(std::shared_ptr<Channel> channel)
            : m_channel(std::move(channel))
        {}
        std::shared_ptr<Channel> m_channel;
    };
    using Producer = std::function<Task<void>(Writer)>;

    // Starts the producer's task at once. Its normal end ends the stream; an exception it raises
    // ends the stream with that error.
    static TextStream start(const Producer &producer);

    TextStream() = default;
    TextStream(TextStream &&other) noexcept = default;
    TextStream &operator=(TextStream &&other) noexcept;
    TextStream(const TextStream &) = delete;
    TextStream &operator=(const TextStream &) = delete;
    ~TextStream();

    // The next text; nothing once the stream has ended. Raises the stream's error, and
    // CancellationError when the reading task is cancelled while it waits (the producer is then
    // cancelled as well).
    Task<std::optional<QString>> next();

    // Stops the producer; texts already buffered can still be read.
    void cancel() const { m_producer.cancel(); }
    // Whether the producer's task has ended.
    bool isProducerFinished() const { return m_producer.isFinished(); }

private:
    static Task<void> drive(Task<void> work, std::shared_ptr<Channel> channel);
    static Task<std::optional<QString>> receive(std::shared_ptr<Channel> channel, TaskHandle producer);

    std::shared_ptr<Channel> m_channel;
    TaskHandle m_producer;
};

} // namespace tovra
