#include "spokendialogue.h"

#include "platform/m4afile.h"

#include <QDir>
#include <QProcess>

#include <algorithm>
#include <cmath>
#include <random>

namespace tovra::test {

namespace {

constexpr int kRate = 16000;
// Speech starts and ends where the synthesised signal first and last rises above this.
constexpr float kSpeechEdge = 1e-3f;
// The room: white noise about 66 dB below full scale.
constexpr float kNoiseAmplitude = 0.0009f;

} // namespace

std::optional<SpokenDialogue> SpokenDialogue::speak(const QStringList &sentences, const QList<Voice> &voices,
                                                    double pauseSeconds, const QString &folder, QString *error)
{
    SpokenDialogue dialogue;
    const auto pause = std::size_t(std::lround(pauseSeconds * kRate));
    for (qsizetype i = 0; i < sentences.size(); ++i) {
        const int voice = int(i % voices.size());
        const QString wav = QDir(folder).filePath(QStringLiteral("line%1.wav").arg(i));
        QProcess espeak;
        espeak.start(QStringLiteral("espeak-ng"),
                     {QStringLiteral("-v"), voices[voice].name, QStringLiteral("-p"),
                      QString::number(voices[voice].pitch), QStringLiteral("-w"), wav, sentences[i]});
        if (!espeak.waitForFinished(60000) || espeak.exitStatus() != QProcess::NormalExit || espeak.exitCode() != 0) {
            *error = QStringLiteral("espeak-ng failed (%1); scripts/install-deps.sh installs it")
                         .arg(espeak.errorString() + u' ' + QString::fromLocal8Bit(espeak.readAllStandardError()));
            return std::nullopt;
        }
        const auto spoken = AudioFileReader::readAll(wav, kRate);
        if (!spoken || spoken->empty()) {
            *error = QStringLiteral("could not read what espeak-ng wrote to %1").arg(wav);
            return std::nullopt;
        }
        const auto first =
            std::find_if(spoken->begin(), spoken->end(), [](float x) { return std::abs(x) > kSpeechEdge; });
        const auto last =
            std::find_if(spoken->rbegin(), spoken->rend(), [](float x) { return std::abs(x) > kSpeechEdge; });
        const auto offset = std::int64_t(dialogue.samples.size());
        Line line;
        line.voice = voice;
        line.text = sentences[i];
        line.begin = offset + (first - spoken->begin());
        line.end = offset + std::int64_t(spoken->size()) - (last - spoken->rbegin());
        dialogue.lines.push_back(line);
        dialogue.samples.insert(dialogue.samples.end(), spoken->begin(), spoken->end());
        dialogue.samples.insert(dialogue.samples.end(), pause, 0.0f);
    }
    std::mt19937 random(20240611);
    std::uniform_real_distribution<float> noise(-kNoiseAmplitude, kNoiseAmplitude);
    for (float &x : dialogue.samples)
        x += noise(random);
    return dialogue;
}

QList<SpokenDialogue::Voice> SpokenDialogue::twoVoices()
{
    return {{QStringLiteral("en+m3"), 30}, {QStringLiteral("en+f4"), 80}};
}

QStringList SpokenDialogue::meetingSentences()
{
    return {
        QStringLiteral("Good morning everyone, let us start with the quarterly figures."),
        QStringLiteral("Thanks. Before that, could you share the slides with the whole group?"),
        QStringLiteral("Sure, the report shows a steady increase in sales across all regions."),
        QStringLiteral("That is good news, but I am worried about the testing schedule."),
        QStringLiteral("Our new product line will launch in the spring, pending final approval."),
        QStringLiteral("The client asked whether we can deliver a preview by Friday."),
        QStringLiteral("I spoke with the supplier yesterday about the delayed shipment."),
        QStringLiteral("Did they say when the parts will arrive at the warehouse?"),
        QStringLiteral("They promised the end of next week, but I would not count on it."),
        QStringLiteral("Then we should plan the preview without the new parts."),
        QStringLiteral("Agreed. The budget for marketing needs another look before we commit."),
        QStringLiteral("Honestly, the numbers look better than I expected this month."),
        QStringLiteral("We will need two more engineers to finish the project on time."),
        QStringLiteral("I can ask the other team whether anyone is free in March."),
        QStringLiteral("Customer feedback has been mostly positive since the last update."),
        QStringLiteral("Yes, although several people asked for a simpler settings page."),
        QStringLiteral("Let me check my calendar and get back to you this afternoon."),
        QStringLiteral("Fine. I will write a short summary and send it to everyone."),
        QStringLiteral("Please add the open questions about the shipment to the summary."),
        QStringLiteral("Will do. Shall we meet again on Thursday at ten?"),
    };
}

int SpokenDialogue::voiceAt(std::int64_t begin, std::int64_t end) const
{
    std::vector<std::int64_t> covered;
    for (const Line &line : lines) {
        const std::int64_t overlap = std::min(end, line.end) - std::max(begin, line.begin);
        if (overlap <= 0)
            continue;
        if (std::size_t(line.voice) >= covered.size())
            covered.resize(std::size_t(line.voice) + 1, 0);
        covered[std::size_t(line.voice)] += overlap;
    }
    const auto best = std::max_element(covered.begin(), covered.end());
    return best == covered.end() || *best == 0 ? -1 : int(best - covered.begin());
}

SpokenDialogue::Agreement SpokenDialogue::agreement(const std::vector<int> &voices, const std::vector<int> &speakers)
{
    struct Pair
    {
        int voice;
        int speaker;
        int count;
    };
    std::vector<Pair> pairs;
    int voiceCount = 0;
    for (std::size_t i = 0; i < voices.size() && i < speakers.size(); ++i) {
        voiceCount = std::max(voiceCount, voices[i] + 1);
        if (voices[i] < 0 || speakers[i] < 0)
            continue;
        auto found = std::find_if(pairs.begin(), pairs.end(),
                                  [&](const Pair &p) { return p.voice == voices[i] && p.speaker == speakers[i]; });
        if (found == pairs.end())
            pairs.push_back({voices[i], speakers[i], 1});
        else
            ++found->count;
    }
    std::stable_sort(pairs.begin(), pairs.end(), [](const Pair &a, const Pair &b) { return a.count > b.count; });
    Agreement result;
    result.speakerOfVoice.assign(std::size_t(voiceCount), -1);
    std::vector<int> taken;
    int agreeing = 0;
    for (const Pair &pair : pairs) {
        if (result.speakerOfVoice[std::size_t(pair.voice)] >= 0
            || std::find(taken.begin(), taken.end(), pair.speaker) != taken.end())
            continue;
        result.speakerOfVoice[std::size_t(pair.voice)] = pair.speaker;
        taken.push_back(pair.speaker);
        agreeing += pair.count;
    }
    result.rate = voices.empty() ? 0 : double(agreeing) / double(voices.size());
    return result;
}

std::vector<int> SpokenDialogue::speakersOfLines(const std::vector<float> &probabilities, int columns) const
{
    const auto frames = std::int64_t(probabilities.size()) / columns;
    std::vector<int> speakers;
    for (const Line &line : lines) {
        std::vector<double> sums(std::size_t(columns), 0.0);
        for (std::int64_t f = line.begin / 160; f < std::min(frames, line.end / 160); ++f) {
            for (int s = 0; s < columns; ++s)
                sums[std::size_t(s)] += probabilities[std::size_t(f * columns + s)];
        }
        const auto best = std::max_element(sums.begin(), sums.end());
        speakers.push_back(*best > 0 ? int(best - sums.begin()) : -1);
    }
    return speakers;
}

std::vector<int> SpokenDialogue::voicesOfLines() const
{
    std::vector<int> voices;
    for (const Line &line : lines)
        voices.push_back(line.voice);
    return voices;
}

} // namespace tovra::test
