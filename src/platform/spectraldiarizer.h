#pragma once

#include "platform/diarizationengine.h"

#include <memory>

namespace tovra {

// A streaming speaker diarizer of our own that needs no trained weights.
//
// Every 10 ms frame gets a spectral description (the first cepstra of a 40-band log-mel
// spectrum and, for voiced frames, the pitch: the first autocorrelation peak nearly as high as
// the highest, so that a woman's voice is not taken an octave down) and a speech/non-speech
// decision from its energy against the recent noise floor. Frames are decided a block (one
// right context long) at a time, once the block's chunk can be released: each run of speech in
// the block (speech with no pause of half a second) gets an embedding from the loud frames of
// that run, 2.56 s back and as far ahead as the chunk's right context: their mean cepstra and
// their median pitch. Embeddings are clustered online: distances count each cepstrum in units
// of its spread over the speech heard so far, plus the pitch difference in octaves; an
// embedding further from every speaker found than a threshold (larger for short embeddings,
// which stray by the chance of their few sounds) opens a new speaker (up to the preset's
// columns), otherwise it joins the nearest one and moves its centroid. A speech frame's
// probabilities fall off with the distance of its run's embedding from each speaker; a
// non-speech frame has none.
//
// Frames are released a chunk at a time, once the audio reaches the preset's right context
// past the chunk's end, as a neural streaming diarizer would release them, so that padding with
// (chunk length + right context) of silence releases everything heard before. The output does
// not depend on how the audio was cut into appends.
class SpectralDiarizer final : public StreamingDiarizer
{
public:
    // Fails when the preset does not fit the method (its chunk is not a whole number of blocks)
    // or the FFT cannot be set up.
    static Result<std::unique_ptr<SpectralDiarizer>> create(const DiarizerPreset &preset);
    ~SpectralDiarizer() override;

    void append(const float *samples, std::size_t count) override;
    Result<std::vector<DiarizerChunk>> process() override;
    Result<std::vector<DiarizerChunk>> finish() override;

    // Speakers found so far.
    int speakerCount() const;

private:
    struct Impl;
    explicit SpectralDiarizer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> d;
};

// The engine around SpectralDiarizer. Its "model" is the method itself: nothing is downloaded or
// cached, so it always counts as cached and loading fails only when a diarizer cannot be made.
class SpectralDiarizationEngine final : public DiarizationEngine
{
public:
    bool isModelCached() const override { return true; }
    Result<std::unique_ptr<StreamingDiarizer>> load(const DiarizerPreset &preset) override;

    // The engine the live trackers use unless they are given another.
    static std::shared_ptr<DiarizationEngine> shared();
};

} // namespace tovra
