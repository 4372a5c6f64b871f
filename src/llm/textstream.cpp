/*
 * Couples a producer task to a reading task through a shared channel. start() spawns drive(),
 * which awaits the producer's work, forwards its exception, if any, and closes the channel; next()
 * takes items out one at a time until that close.
 */
#include "llm/textstream.h"

namespace tovra {

TextStream TextStream::start(const Producer &producer)
{
    TextStream stream;
    stream.m_channel = std::make_shared<Channel>();
    Task<void> work = producer(Writer(stream.m_channel));
    stream.m_producer = spawn(drive(std::move(work), stream.m_channel));
    return stream;
}

TextStream &TextStream::operator=(TextStream &&other) noexcept
{
    if (this != &other) {
        m_producer.cancel();
        m_channel = std::move(other.m_channel);
        m_producer = std::move(other.m_producer);
    }
    return *this;
}

TextStream::~TextStream()
{
    m_producer.cancel();
}

Task<std::optional<QString>> TextStream::next()
{
    return receive(m_channel, m_producer);
}

Task<void> TextStream::drive(Task<void> work, std::shared_ptr<Channel> channel)
{
    try {
        co_await std::move(work);
    } catch (...) {
        // Sent before the close, so the reader meets the error after the texts already queued.
        channel->send(std::current_exception());
    }
    channel->close();
}

Task<std::optional<QString>> TextStream::receive(std::shared_ptr<Channel> channel, TaskHandle producer)
{
    if (!channel)
        co_return std::nullopt;
    std::optional<Item> item;
    try {
        item = co_await channel->receive();
    } catch (const CancellationError &) {
        // The producer is a separate task, so cancelling the reader has to be passed on to it by
        // hand.
        producer.cancel();
        throw;
    }
    if (!item)
        co_return std::nullopt;
    if (const auto *error = std::get_if<std::exception_ptr>(&*item))
        std::rethrow_exception(*error);
    co_return std::get<QString>(std::move(*item));
}

} // namespace tovra
