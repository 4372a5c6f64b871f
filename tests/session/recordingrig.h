#pragma once

#include "audio/audiorecorder.h"
#include "recordingfakes.h"
#include "storerig.h"
#include "testsupport.h"

#include <memory>

namespace tovra::test {

// A controller whose recordings run on the fakes of FakeAudioPath, over the saved history and
// the services of StoreRig, its language models taken from `models` when given; it counts the
// calendar services its starts make with event boundaries on (each gives none).
struct RecordingRig : StoreRig
{
    RecordingRig()
        : RecordingRig(nullptr)
    {}
    explicit RecordingRig(const LLMProviderFactory &models)
        : RecordingRig(&models)
    {}
    ~RecordingRig() { clock.settle(); }

    int calendarServicesMade = 0;

private:
    explicit RecordingRig(const LLMProviderFactory *models)
        : StoreRig([this, models](TranscriptStore::Services &s) {
            if (models)
                s.models = models;
            s.makeCalendarService = [this](const AppSettings &) {
                ++calendarServicesMade;
                return std::shared_ptr<GoogleCalendarService>();
            };
        })
    {}
};

} // namespace tovra::test
