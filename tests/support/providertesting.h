#pragma once

#include "llm/apierror.h"
#include "llm/llmerror.h"
#include "llm/llmprovider.h"
#include "llm/textstream.h"
#include "testsupport.h"

#include <QStringList>

#include <exception>
#include <memory>
#include <optional>

namespace tovra::test {

// What a stream gave: its texts, as they arrive, and the error it ended with.
struct Collected
{
    QStringList texts;
    std::exception_ptr error;
};

inline Task<void> collect(TextStream stream, std::shared_ptr<Collected> into)
{
    try {
        while (auto text = co_await stream.next())
            into->texts.append(*text);
    } catch (...) {
        into->error = std::current_exception();
    }
}

// Starts reading the stream; the returned probe ends with the stream.
inline std::shared_ptr<Probe<void>> startCollecting(TextStream stream, const std::shared_ptr<Collected> &into)
{
    return startTask(collect(std::move(stream), into));
}

template<class E>
std::optional<E> errorAs(const std::exception_ptr &error)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const E &e) {
        return e;
    } catch (...) {}
    return std::nullopt;
}

} // namespace tovra::test
