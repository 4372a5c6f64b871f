// The speaker diarizer on a made-up meeting of two synthetic voices (espeak-ng), repeated to a
// few minutes: CPU time per second of audio (the real-time factor of one core) and the share of
// sentences attributed to the speaker that stands for their voice.
//
//   build/bin/bench_speakers [repetitions]

#include "platform/spectraldiarizer.h"
#include "spokendialogue.h"

#include "benchsupport.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <cstdio>

using namespace tovra;

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;

    QTemporaryDir folder;
    QString error;
    const auto once = test::SpokenDialogue::speak(test::SpokenDialogue::meetingSentences(),
                                                  test::SpokenDialogue::twoVoices(), 0.5, folder.path(), &error);
    if (!once) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    test::SpokenDialogue dialogue;
    for (int r = 0; r < repetitions; ++r) {
        for (auto line : once->lines) {
            line.begin += std::int64_t(dialogue.samples.size());
            line.end += std::int64_t(dialogue.samples.size());
            dialogue.lines.push_back(line);
        }
        dialogue.samples.insert(dialogue.samples.end(), once->samples.begin(), once->samples.end());
    }

    const DiarizerPreset &preset = DiarizerPreset::streaming();
    auto created = SpectralDiarizer::create(preset);
    if (!created) {
        std::fprintf(stderr, "%s\n", qPrintable(created.error().message));
        return 1;
    }
    SpectralDiarizer &diarizer = *created.value();
    std::vector<float> probabilities;
    const auto absorb = [&](const std::vector<DiarizerChunk> &chunks) {
        for (const auto &chunk : chunks)
            probabilities.insert(probabilities.end(), chunk.probabilities.begin(), chunk.probabilities.end());
    };

    // Fed as the capture delivers it: 100 ms at a time, processed after every buffer.
    const double cpu0 = bench::cpuSeconds();
    for (std::size_t at = 0; at < dialogue.samples.size(); at += 1600) {
        diarizer.append(dialogue.samples.data() + at, std::min<std::size_t>(1600, dialogue.samples.size() - at));
        absorb(diarizer.process().value());
    }
    absorb(diarizer.finish().value());
    const double cpu = bench::cpuSeconds() - cpu0;

    const auto agreement = test::SpokenDialogue::agreement(
        dialogue.voicesOfLines(), dialogue.speakersOfLines(probabilities, preset.speakerColumns));
    std::printf("audio: %.1f s, %zu sentences of 2 voices\n", dialogue.seconds(), dialogue.lines.size());
    std::printf("diarizer: CPU %.3f s, real-time factor of one core %.4f (aim: under 0.05)\n", cpu,
                cpu / dialogue.seconds());
    std::printf("speakers found: %d\n", diarizer.speakerCount());
    std::printf("sentences attributed to their voice's speaker: %.1f %% (aim: at least 80 %%)\n",
                100.0 * agreement.rate);
    return 0;
}
