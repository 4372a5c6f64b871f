#pragma once

#include "audio/audiorecorder.h"
#include "audio/recordingpipeline.h"
#include "audio/systemaudiocapture.h"
#include "audio/transcriptionengine.h"
#include "audio/vadgate.h"
#include "core/async/clock.h"
#include "core/async/scheduler.h"
#include "core/base/result.h"
#include "core/services/capturestreams.h"
#include "core/services/permissions.h"
#include "testsupport.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

namespace tovra {
class WhisperModelManager;
}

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
        note(QStringLiteral("engine started"));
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
        note(QStringLiteral("engine finished"));
        if (finishSeconds > 0) // finalizing takes this long on the run's clock
            co_await sleepForSeconds(finishSeconds);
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

    // Writes each step of the engine's into `steps`, when given.
    void note(const QString &step)
    {
        if (steps)
            steps->append(step);
    }

    QString engineName = QStringLiteral("FakeEngine");
    std::optional<QString> startError;
    QStringList *steps = nullptr;
    std::vector<TranscriptUpdate> lastWords; // said by finish() before the stream ends
    double finishSeconds = 0; // how long finish() takes, in seconds of the run's clock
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
        if (steps)
            steps->append(QStringLiteral("streams started"));
        if (failure)
            return *failure;
        started = true;
        return {};
    }
    void stop() override
    {
        if (steps && started)
            steps->append(QStringLiteral("streams stopped"));
        started = false;
    }
    void deliver(CaptureSource source, std::vector<float> samples) { m_handlers.samples(source, std::move(samples)); }

    std::optional<Error> failure;
    int starts = 0;
    bool started = false;
    QStringList *steps = nullptr; // where each start and stop is written, when given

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

// The fakes a recording runs on, for a rig over the recording pipeline or over the controller:
// every engine made is a FakeEngine, every capture runs fake streams on a manual scheduler
// (play() moves the capture's time: each 100 ms gives one buffer of what was delivered), and the
// permissions answer as told.
struct FakeAudioPath
{
    ManualScheduler scheduler;
    FakePermissions permissions;
    WhisperModelManager *whisperModels = nullptr;
    QString testAudioPath;
    std::function<std::optional<QString>(const QString &)> localModelFolder = [](const QString &) {
        return std::optional<QString>(QStringLiteral("/models/complete"));
    };
    std::optional<Error> captureFailure; // of the captures made from now on
    QString engineName = QStringLiteral("FakeEngine"); // of the engines made from now on
    double engineFinishSeconds = 0; // how long their finish() takes (a stop held while it closes)
    std::optional<QString> engineStartError; // their start() fails with it
    std::vector<std::shared_ptr<FakeEngine>> engines;
    std::vector<FakeStreams *> streams; // owned by their captures
    std::vector<std::weak_ptr<SystemAudioCapture>> captures;
    std::vector<std::weak_ptr<VadGate>> gates;
    std::vector<std::weak_ptr<AudioRecorder>> recorders;
    // What the fakes did, in order: "engine made", "engine started", "engine finished", "capture
    // made", "streams started", "streams stopped".
    QStringList steps;

    // The recording services of `s` (the pipeline's, or those a controller hands its pipeline)
    // over these fakes.
    void fill(RecordingPipeline::Services &s)
    {
        s.makeEngine = [this](const AppSettings &) {
            engines.push_back(std::make_shared<FakeEngine>());
            engines.back()->engineName = engineName;
            engines.back()->finishSeconds = engineFinishSeconds;
            engines.back()->startError = engineStartError;
            engines.back()->steps = &steps;
            steps.append(QStringLiteral("engine made"));
            return std::shared_ptr<TranscriptionEngine>(engines.back());
        };
        s.makeCapture = [this] {
            auto fake = std::make_unique<FakeStreams>();
            fake->failure = captureFailure;
            fake->steps = &steps;
            steps.append(QStringLiteral("capture made"));
            streams.push_back(fake.get());
            auto capture = std::make_shared<SystemAudioCapture>(scheduler, std::move(fake));
            captures.push_back(capture);
            return capture;
        };
        s.makeGate = [this](const VadGate::Config &config, const QDateTime &now) {
            auto gate = std::make_shared<VadGate>(config, now);
            gates.push_back(gate);
            return gate;
        };
        s.makeRecorder = [this] {
            auto recorder = std::make_shared<AudioRecorder>();
            recorders.push_back(recorder);
            return recorder;
        };
        s.permissions = &permissions;
        s.whisperModels = whisperModels;
        s.localModelFolder = [this](const QString &id) { return localModelFolder(id); };
        s.testAudioPath = [this] { return testAudioPath; };
    }

    FakeEngine &engine() { return *engines.back(); }
    // The newest capture, gate and recorder made, while a run still holds them (nothing else
    // does); null once it has let them go.
    std::shared_ptr<SystemAudioCapture> liveCapture() const
    {
        return captures.empty() ? nullptr : captures.back().lock();
    }
    std::shared_ptr<VadGate> liveGate() const { return gates.empty() ? nullptr : gates.back().lock(); }
    std::shared_ptr<AudioRecorder> liveRecorder() const
    {
        return recorders.empty() ? nullptr : recorders.back().lock();
    }
    // The part files a continued session recorded into beside `sessionFile`, oldest first
    // (".part.m4a", ".part2.m4a", ...).
    static QStringList partFiles(const QString &sessionFile)
    {
        QStringList parts;
        for (int n = 1;; ++n) {
            const QString part =
                sessionFile.chopped(4) + (n == 1 ? QStringLiteral(".part.m4a") : QStringLiteral(".part%1.m4a").arg(n));
            if (!QFileInfo::exists(part))
                return parts;
            parts << part;
        }
    }
    // The engine `pipeline` holds: the one its flushEngine() reaches (run to its end on `clock`);
    // none once it has let its engine go.
    FakeEngine *heldEngine(RecordingPipeline &pipeline, VirtualClock &clock)
    {
        std::vector<int> before;
        for (const std::shared_ptr<FakeEngine> &engine : engines)
            before.push_back(engine->flushes);
        if (!runToEnd(pipeline.flushEngine(), clock))
            return nullptr;
        for (std::size_t i = 0; i < engines.size(); ++i) {
            if (engines[i]->flushes != before[i])
                return engines[i].get();
        }
        return nullptr;
    }
    // Whether a run's captures other than the newest are all gone.
    bool onlyNewestCapture() const
    {
        return std::all_of(captures.begin(), captures.end() - (captures.empty() ? 0 : 1),
                           [](const std::weak_ptr<SystemAudioCapture> &c) { return c.expired(); });
    }
    FakeStreams &stream() { return *streams.back(); }

    // `seconds` of the system audio at this level, through the capture in 100 ms buffers; then
    // the level and gate reports the capture posted, and what `clock` has due, run.
    void play(VirtualClock &clock, double seconds, float level)
    {
        for (int i = 0; i < int(std::lround(seconds * 10)); ++i) {
            stream().deliver(CaptureSource::SystemAudio,
                             std::vector<float>(SystemAudioCapture::chunkFrames, i % 2 ? level : -level));
            scheduler.advance(SystemAudioCapture::tickInterval);
        }
        QCoreApplication::processEvents();
        clock.settle();
    }
};

} // namespace tovra::test
