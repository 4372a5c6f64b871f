#pragma once

#include "audio/audiorecorder.h"
#include "recordingfakes.h"
#include "storerig.h"
#include "testsupport.h"

#include <memory>

namespace tovra::test {

// A controller whose recordings run on the fakes of FakeAudioPath, over the saved history and
// the services of StoreRig.
struct RecordingRig : FakeAudioPath
{
    RecordingRig() = default;
    // The controller's language models from `models` instead of the base rig's scripted ones.
    explicit RecordingRig(const LLMProviderFactory &models)
        : models(&models)
    {}

    StoreRig base;
    const LLMProviderFactory *models = nullptr;
    int calendarServicesMade = 0; // by starts with event boundaries on (each gives none)

    TranscriptStore::Services services()
    {
        TranscriptStore::Services s = base.services();
        if (models)
            s.models = models;
        fill(s);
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
    void play(double seconds, float level = 0.3f) { FakeAudioPath::play(base.clock, seconds, level); }
};

} // namespace tovra::test
