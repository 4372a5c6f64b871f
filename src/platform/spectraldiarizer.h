#pragma once

#include "platform/diarizationengine.h"

#include <memory>

namespace tovra {

// A streaming speaker diarizer of our own that needs no trained weights.
//
// Every 10 ms frame gets a spectral description (cepstrum of a log-mel spectrum and, for voiced
// frames, the pitch) and a speech/non-speech decision from its energy against the recent noise
// floor. Every block of frames (one right context long) takes a speaker embedding from the
// speech frames around it: the mean cepstrum and the mean log pitch over a window of about
// 1.3 s that reaches one block past the block's end and never across a pause. Embeddings are
// clustered online: an embedding far from every speaker found so far opens a new speaker (up to
// the preset's columns), otherwise it joins the nearest one and moves its centroid. A speech
// frame's probabilities fall off with the distance of its embedding from each speaker; a
// non-speech frame has none.
//
// Frames are released a chunk at a time, once the audio reaches the preset's right context
// past the chunk's end, as a neural streaming diarizer would release them, so that padding with
// (chunk length + right context) of silence releases everything heard before.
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
