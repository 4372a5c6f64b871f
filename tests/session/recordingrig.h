#pragma once

#include "audio/audiorecorder.h"
#include "audio/systemaudiocapture.h"
#include "core/async/scheduler.h"
#include "recordingfakes.h"
#include "storerig.h"
#include "testsupport.h"

#include <QCoreApplication>

#include <atomic>
#include <cmath>
#include <deque>
#include <memory>
#include <type_traits>
#include <variant>

namespace tovra {
class WhisperModelManager;
}

namespace tovra::test {

// A controller whose recordings run on fakes: every start builds a FakeEngine, every capture
// runs fake streams on a manual scheduler (advance() moves the capture's time: each 100 ms
// gives one buffer of what was delivered), and the permissions answer as told.
struct RecordingRig
{
    RecordingRig() = default;
    // The controller's language models from `models` instead of the base rig's scripted ones.
    explicit RecordingRig(const LLMProviderFactory &models)
        : models(&models)
    {}

    StoreRig base;
    const LLMProviderFactory *models = nullptr;
    ManualScheduler scheduler;
    FakePermissions permissions;
    WhisperModelManager *whisperModels = nullptr;
    QString testAudioPath;
    std::function<std::optional<QString>(const QString &)> localModelFolder = [](const QString &) {
        return std::optional<QString>(QStringLiteral("/models/complete"));
    };
    std::optional<Error> captureFailure; // of the captures made from now on
    int calendarServicesMade = 0; // by starts with event boundaries on (each gives none)
    std::vector<std::shared_ptr<FakeEngine>> engines;
    std::vector<FakeStreams *> streams; // owned by their captures
    std::vector<std::weak_ptr<SystemAudioCapture>> captures;

    TranscriptStore::Services services()
    {
        TranscriptStore::Services s = base.services();
        if (models)
            s.models = models;
        s.makeEngine = [this](const AppSettings &) {
            engines.push_back(std::make_shared<FakeEngine>());
            return std::shared_ptr<TranscriptionEngine>(engines.back());
        };
        s.makeCapture = [this] {
            auto fake = std::make_unique<FakeStreams>();
            fake->failure = captureFailure;
            streams.push_back(fake.get());
            auto capture = std::make_shared<SystemAudioCapture>(scheduler, std::move(fake));
            captures.push_back(capture);
            return capture;
        };
        s.permissions = &permissions;
        s.whisperModels = whisperModels;
        s.localModelFolder = [this](const QString &id) { return localModelFolder(id); };
        s.testAudioPath = [this] { return testAudioPath; };
        s.makeCalendarService = [this](const AppSettings &) {
            ++calendarServicesMade;
            return std::shared_ptr<GoogleCalendarService>();
        };
        return s;
    }

    TranscriptStore store{services()};
    TranscriptStoreTesting set{store};

    ~RecordingRig()
    {
        base.clock.settle();
        StoreRig::waitForWrites();
    }

    FakeEngine &engine() { return *engines.back(); }
    FakeStreams &stream() { return *streams.back(); }

    // Runs a start or stop to its end (tasks, pool work and the main executor).
    bool run(Task<void> task)
    {
        auto probe = startTask(std::move(task), base.clock);
        return spinUntil([&] {
            base.clock.settle();
            return probe->done;
        });
    }

    // `seconds` of the system audio at this level, through the capture in 100 ms buffers.
    void play(double seconds, float level = 0.3f)
    {
        for (int i = 0; i < int(std::lround(seconds * 10)); ++i) {
            stream().deliver(CaptureSource::SystemAudio,
                             std::vector<float>(SystemAudioCapture::chunkFrames, i % 2 ? level : -level));
            scheduler.advance(SystemAudioCapture::tickInterval);
        }
        QCoreApplication::processEvents(); // the level and gate reports posted by the capture
        base.clock.settle();
    }
};

} // namespace tovra::test
