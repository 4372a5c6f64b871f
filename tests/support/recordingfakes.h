#pragma once

#include "audio/transcriptionengine.h"
#include "core/services/capturestreams.h"
#include "core/services/permissions.h"

#include <atomic>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

namespace tovra::test {

// An engine that does what the test says: its start may fail, it counts what it is fed, and it
// says the updates the test hands it.
class FakeEngine final : public TranscriptionEngine
{
public:
    QString name() const override { return engineName; }
    Task<void> start() override
    {
        ++starts;
        if (startError)
            throw EngineError(QStringLiteral("fake"), 7, *startError);
        co_return;
    }
    void append(const AudioBuffer &buffer) override { framesFed += std::int64_t(buffer.frameLength()); }
    Task<void> flush() override
    {
        ++flushes;
        co_return;
    }
    Task<void> finish() override
    {
        ++finishes;
        for (TranscriptUpdate &update : lastWords)
            say(std::move(update));
        lastWords.clear();
        endUpdates();
        co_return;
    }
    void say(TranscriptUpdate update)
    {
        std::visit(
            [this](auto u) {
                using U = decltype(u);
                if constexpr (std::is_same_v<U, TranscriptUpdate::Status>)
                    emitStatus(std::move(u.text));
                else if constexpr (std::is_same_v<U, TranscriptUpdate::Failure>)
                    emitFailure(std::move(u.text));
                else
                    emitUpdate(std::move(u));
            },
            std::move(update.value));
    }

    QString engineName = QStringLiteral("FakeEngine");
    std::optional<QString> startError;
    std::vector<TranscriptUpdate> lastWords; // said by finish() before the stream ends
    std::atomic<std::int64_t> framesFed{0};
    int starts = 0;
    int flushes = 0;
    int finishes = 0;
};

// Sound-server streams that start or fail as told and deliver what the test hands them.
class FakeStreams final : public CaptureStreams
{
public:
    void setHandlers(Handlers handlers) override { m_handlers = std::move(handlers); }
    Result<void> start() override
    {
        ++starts;
        if (failure)
            return *failure;
        started = true;
        return {};
    }
    void stop() override { started = false; }
    void deliver(CaptureSource source, std::vector<float> samples) { m_handlers.samples(source, std::move(samples)); }

    std::optional<Error> failure;
    int starts = 0;
    bool started = false;

private:
    Handlers m_handlers;
};

class FakePermissions final : public Permissions
{
public:
    Task<PermissionAnswer> requestMicrophone() override
    {
        ++asked;
        co_return PermissionAnswer{microphone, microphone ? QString() : QStringLiteral("no microphone")};
    }
    Task<PermissionAnswer> requestScreenRecording() override
    {
        co_return PermissionAnswer{systemAudio, systemAudio ? QString() : QStringLiteral("no monitor")};
    }
    bool microphone = true;
    bool systemAudio = true;
    int asked = 0;
};

} // namespace tovra::test
