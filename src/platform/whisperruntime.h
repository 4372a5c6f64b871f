#pragma once

#include "core/async/task.h"
#include "core/base/messageerror.h"

#include <QString>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovra {

// The speech-to-text runtime for Whisper models, as the Whisper engine uses it: create an engine
// instance from a configuration, then transcribe 16 kHz mono float samples into segments with
// their quality measures and word timings. Model files are fetched by the model store; a runtime
// only reads them (or fetches them itself when the configuration asks it to).

// Where a stage of the model runs. A runtime without an accelerator runs everything on the CPU.
enum class WhisperComputeUnits { CPUOnly, CPUAndAccelerator };

enum class WhisperLogLevel { None, Error, Info, Debug };

struct WhisperConfig
{
    QString model; // the model identifier, a folder of the model repository
    std::optional<QString> modelFolder; // a complete local copy of the model, if there is one
    bool download = true; // fetch the model first (only without a complete local copy)
    WhisperComputeUnits melCompute = WhisperComputeUnits::CPUOnly;
    WhisperComputeUnits audioEncoderCompute = WhisperComputeUnits::CPUAndAccelerator;
    WhisperComputeUnits textDecoderCompute = WhisperComputeUnits::CPUAndAccelerator;
    WhisperComputeUnits prefillCompute = WhisperComputeUnits::CPUOnly;
    bool verbose = false;
    WhisperLogLevel logLevel = WhisperLogLevel::Error;
    bool prewarm = false;
    bool load = true;
};

// How one stretch of audio is decoded. Options the engine leaves to the runtime are absent.
struct WhisperDecodingOptions
{
    bool verbose = false;
    bool translate = false; // transcribe in the spoken language
    QString language;
    float temperature = 0;
    float temperatureIncrementOnFallback = 0.2f;
    int temperatureFallbackCount = 5;
    int sampleLength = 224; // tokens
    int topK = 5;
    bool usePrefillPrompt = true;
    bool usePrefillCache = true;
    bool skipSpecialTokens = true;
    bool withoutTimestamps = false;
    bool wordTimestamps = false;
    std::vector<float> clipTimestamps;
    float windowClipTime = 1.0f;
    bool suppressBlank = false;
    float compressionRatioThreshold = 2.4f;
    float logProbThreshold = -1.0f;
    float firstTokenLogProbThreshold = -1.5f;
    float noSpeechThreshold = 0.6f;
};

struct WhisperWord
{
    QString text; // as decoded, with any leading space
    float start = 0; // seconds from the first sample given to transcribe()
    float end = 0;
};

struct WhisperSegment
{
    QString text;
    float avgLogProb = 0;
    float compressionRatio = 0;
    float noSpeechProb = 0;
    std::vector<WhisperWord> words; // only with word timestamps
};

struct WhisperResult
{
    std::vector<WhisperSegment> segments;
};

// A failure of the runtime, with a message for the user.
class WhisperRuntimeError : public MessageError
{
public:
    explicit WhisperRuntimeError(QString message, int code = 0)
        : MessageError(std::move(message))
        , m_code(code)
    {}
    int code() const { return m_code; }

private:
    int m_code;
};

// A loaded model. transcribe() may be called again before an earlier call has ended (the live
// and the final pass of the engine can overlap); a runtime that cannot run two at once queues
// them. The heavy work runs off the main thread; the task resumes on the main thread.
class WhisperTranscriber
{
public:
    virtual ~WhisperTranscriber() = default;

    // Raises WhisperRuntimeError (or another error) when the samples cannot be transcribed.
    virtual Task<std::vector<WhisperResult>> transcribe(std::vector<float> samples, WhisperDecodingOptions options) = 0;
};

class WhisperRuntime
{
public:
    virtual ~WhisperRuntime() = default;

    // Loads the model the configuration names; raises WhisperRuntimeError (or another error) when
    // it cannot.
    virtual Task<std::shared_ptr<WhisperTranscriber>> createTranscriber(WhisperConfig config) = 0;

    // Whether the models are folders of the model store that this runtime reads (an in-process
    // runtime), so that the engine checks the identifier, looks for the folder and has a missing
    // model downloaded first. A runtime whose models live elsewhere (a server) takes the model's
    // name as it is.
    virtual bool readsLocalModels() const { return true; }
};

} // namespace tovra
