// The speaker diarizer on conversations: a made-up meeting of two synthetic voices (espeak-ng),
// repeated to a few minutes, and conversations joined from real people's recordings that Debian
// ships (pocketsphinx-testdata, alsa-utils). For each: the share of lines attributed to the
// speaker that stands for their voice, the speakers found against the true number, and the CPU
// time per second of audio (the real-time factor of one core; the median of several runs, with
// its range).
//
//   build/bin/bench_speakers [repetitions of the meeting] [runs]

#include "platform/spectraldiarizer.h"
#include "spokendialogue.h"

#include "benchsupport.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>

using namespace tovra;
using test::SpokenDialogue;

namespace {

// Conversations are all prepared in main, either by repeating one spoken meeting or by joining
// recordings of several people, and each is then diarized from scratch several times. A run
// collects the diarizer's probabilities into one flat table, which is turned into a speaker for
// each line and compared with the voices known from the dialogue. The runs of one conversation
// become one printed row: the accuracy comes from the last run, the real-time factor from all of
// them.
struct Conversation
{
    const char *name;
    SpokenDialogue dialogue;
    int voices = 0;
};

struct Figures
{
    // A share from 0 to 1; main multiplies it by 100 for printing.
    double agreement = 0;
    int speakers = 0;
    // CPU seconds of the whole run, not yet divided by the length of the audio.
    double cpu = 0;
};

// Fed as the capture delivers it: 100 ms at a time, processed after every buffer.
Figures diarize(const SpokenDialogue &dialogue)
{
    const DiarizerPreset &preset = DiarizerPreset::streaming();
    auto created = SpectralDiarizer::create(preset);
    if (!created) {
        std::fprintf(stderr, "%s\n", qPrintable(created.error().message));
        std::exit(1);
    }
    SpectralDiarizer &diarizer = *created.value();
    std::vector<float> probabilities;
    // Room for one row of speaker columns per 160 samples, plus slack, so that growing the vector
    // adds little to the measured time; 16,000 samples give 100 rows.
    probabilities.reserve(dialogue.samples.size() / 160 * std::size_t(preset.speakerColumns) + 4096);
    // A call may return several chunks or none. Appending them in the order they arrive keeps the
    // rows in time order, which matching them to the lines relies on.
    const auto absorb = [&](const std::vector<DiarizerChunk> &chunks) {
        for (const auto &chunk : chunks)
            probabilities.insert(probabilities.end(), chunk.probabilities.begin(), chunk.probabilities.end());
    };
    // Taken after the diarizer is created and the memory reserved, so neither counts towards the
    // real-time factor.
    const double cpu0 = bench::cpuSeconds();
    for (std::size_t at = 0; at < dialogue.samples.size(); at += 1600) {
        // The last buffer may be shorter: 4,000 samples go in as 1,600, 1,600 and 800.
        diarizer.append(dialogue.samples.data() + at, std::min<std::size_t>(1600, dialogue.samples.size() - at));
        absorb(diarizer.process().value());
    }
    // Comes after the last append and inside the measured time; without its chunks the end of the
    // conversation could lack probabilities.
    absorb(diarizer.finish().value());
    Figures figures;
    figures.cpu = bench::cpuSeconds() - cpu0;
    figures.speakers = diarizer.speakerCount();
    figures.agreement = SpokenDialogue::agreement(dialogue.voicesOfLines(),
                                                  dialogue.speakersOfLines(probabilities, preset.speakerColumns))
                            .rate;
    return figures;
}

// Sorts its own copy, so the caller's order stays as it was. An even count averages the middle
// two: 1, 2, 3, 4 gives 2.5. The list must not be empty, which main ensures with at least one run.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace

// Prepares every conversation before measuring any, so speech or recordings that cannot be had end
// the program with 1 before the table starts.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Text that is not a number reads as 0 and is raised to 1.
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;

    std::vector<Conversation> conversations;
    QTemporaryDir folder;
    QString error;
    const auto meeting = SpokenDialogue::speak(SpokenDialogue::meetingSentences(), SpokenDialogue::twoVoices(), 0.5,
                                               folder.path(), &error);
    if (!meeting) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    Conversation synthetic{"synthetic: a low man and a high woman (espeak-ng)", {}, 2};
    for (int r = 0; r < repetitions; ++r) {
        for (auto line : meeting->lines) {
            // Shifts the line by the samples already joined, so this must happen before the copy's
            // own samples are added below. With a meeting of 160,000 samples, a line at 16,000
            // begins at 336,000 in the third copy.
            line.begin += std::int64_t(synthetic.dialogue.samples.size());
            line.end += std::int64_t(synthetic.dialogue.samples.size());
            synthetic.dialogue.lines.push_back(line);
        }
        synthetic.dialogue.samples.insert(synthetic.dialogue.samples.end(), meeting->samples.begin(),
                                          meeting->samples.end());
    }
    conversations.push_back(std::move(synthetic));

    const auto reader = SpokenDialogue::librivoxReader();
    const auto cards = SpokenDialogue::cardCaller();
    const auto tester = SpokenDialogue::pocketsphinxSpeaker();
    const auto woman = SpokenDialogue::channelTestWoman();
    const std::vector<std::pair<const char *, QList<SpokenDialogue::Person>>> recorded = {
        {"real: the LibriVox reader and the channel-test woman", {reader, woman}},
        {"real: the card caller and the channel-test woman", {cards, woman}},
        {"real: the PocketSphinx tester and the channel-test woman", {tester, woman}},
        {"real: the LibriVox reader and the card caller", {reader, cards}},
        {"real: the LibriVox reader and the PocketSphinx tester", {reader, tester}},
        {"real: the card caller and the PocketSphinx tester", {cards, tester}},
        {"real: reader, tester and woman", {reader, tester, woman}},
        {"real: reader, card caller, tester and woman", {reader, cards, tester, woman}},
    };
    for (const auto &[name, people] : recorded) {
        auto dialogue = SpokenDialogue::join(people, 0.8, &error);
        if (!dialogue) {
            std::fprintf(stderr, "%s\n", qPrintable(error));
            return 1;
        }
        // The number of people joined is the true speaker count that the diarizer's own count is
        // printed against.
        conversations.push_back({name, std::move(*dialogue), int(people.size())});
    }

    std::printf("%-58s %7s %6s %9s %8s  %s\n", "conversation", "audio", "lines", "right", "speakers",
                "real-time factor (median, min-max)");
    for (const Conversation &c : conversations) {
        std::vector<double> factors;
        Figures figures;
        for (int r = 0; r < runs; ++r) {
            figures = diarize(c.dialogue); // the same figures every run; only the time varies
            // CPU time over audio time: 3 s of CPU for 120 s of audio is 0.025.
            factors.push_back(figures.cpu / c.dialogue.seconds());
        }
        std::printf("%-58s %6.1fs %6zu %8.1f%% %4d of %d  %.4f (%.4f-%.4f)\n", c.name, c.dialogue.seconds(),
                    c.dialogue.lines.size(), 100.0 * figures.agreement, figures.speakers, c.voices, median(factors),
                    *std::min_element(factors.begin(), factors.end()),
                    *std::max_element(factors.begin(), factors.end()));
    }
    // The aims are only printed for the reader; the exit code does not depend on whether they are
    // met.
    std::printf("aims: lines right at least 90 %% for a man and a woman, 80 %% for two men; speakers found "
                "within one of the true number; real-time factor under 0.05\n");
    return 0;
}
