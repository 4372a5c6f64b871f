#pragma once

#include "platform/whisperruntime.h"

namespace tovra {

// The Whisper runtime of this build: none is packaged, so every model load fails with a message
// that says so. Model downloads still work (the model store); only running a model does not.
class UnavailableWhisperRuntime final : public WhisperRuntime
{
public:
    Task<std::shared_ptr<WhisperTranscriber>> createTranscriber(WhisperConfig config) override;

    // The message of the failure (translated).
    static QString message();
};

} // namespace tovra
