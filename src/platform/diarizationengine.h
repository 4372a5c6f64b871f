#pragma once

#include "core/base/result.h"

#include <cstddef>
#include <memory>
#include <vector>

namespace tovra {

// The streaming preset of a diarization engine: what a caller needs to know to read its output
// and to push its last frames out.
struct DiarizerPreset
{
    static constexpr int samplesPerFrame = 160; // one output frame: 10 ms at 16 kHz

    int speakerColumns = 8;
    int chunkLength = 32; // encoder frames per chunk
    int rightContext = 4; // encoder frames a chunk needs beyond its end before it is released
    int subsampling = 8; // output frames per encoder frame

    // Output frames a chunk holds, and the samples past a chunk's end it waits for.
    int framesPerChunk() const { return chunkLength * subsampling; }
    int rightContextSamples() const { return rightContext * subsampling * samplesPerFrame; }

    // The preset every live tracker uses.
    static const DiarizerPreset &streaming()
    {
        static const DiarizerPreset preset;
        return preset;
    }
};

// Consecutive output frames: speaker probabilities, `numSpeakers` values per frame, frame after
// frame.
struct DiarizerChunk
{
    std::vector<float> probabilities;
    int frameCount = 0;
    int numSpeakers = 0;
};

// One audio stream being diarized: 16 kHz mono float samples in, per-speaker probabilities of
// 10 ms frames out. Frames follow each other without gaps from the first appended sample, frame f
// covering samples [160 f, 160 f + 160). Not thread-safe: one thread at a time.
class StreamingDiarizer
{
public:
    virtual ~StreamingDiarizer() = default;

    // Buffers samples; cheap. Zeros are silence.
    virtual void append(const float *samples, std::size_t count) = 0;

    // Works through the buffered audio and returns the frames that now have enough right
    // context (possibly none).
    virtual Result<std::vector<DiarizerChunk>> process() = 0;

    // Ends the stream: returns every frame not returned yet, the last one padded with silence
    // when the audio does not end on a frame boundary.
    virtual Result<std::vector<DiarizerChunk>> finish() = 0;
};

// A diarization engine: its model and the streams it diarizes.
class DiarizationEngine
{
public:
    virtual ~DiarizationEngine() = default;

    // Whether the model is on disk, so that loading needs no download.
    virtual bool isModelCached() const = 0;

    // Loads the model (downloading it first when it must) and creates a diarizer for the preset.
    // Blocking: call it off the main thread. Any thread may call; each diarizer is independent.
    virtual Result<std::unique_ptr<StreamingDiarizer>> load(const DiarizerPreset &preset) = 0;
};

} // namespace tovra
