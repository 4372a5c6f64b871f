#include "spokendialogue.h"

#include "core/records/audiobuffer.h"
#include "platform/m4afile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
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
// A recording's speech lies between its first and last 10 ms whose level comes within this of
// its loudest 10 ms (recordings carry noise of their own, so a fixed level would not do).
constexpr double kRecordedSpeechBelowPeakDb = 30;

void addRoomNoise(std::vector<float> &samples)
{
    std::mt19937 random(20240611);
    std::uniform_real_distribution<float> noise(-kNoiseAmplitude, kNoiseAmplitude);
    for (float &x : samples)
        x += noise(random);
}

std::optional<std::vector<float>> readRecording(const QString &path)
{
    if (QFileInfo(path).suffix() == QLatin1String("raw")) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return std::nullopt;
        return samplesFromPCM16(file.readAll());
    }
    return AudioFileReader::readAll(path, kRate);
}

// First and one past the last sample of a recording's speech.
std::pair<std::int64_t, std::int64_t> speechEdges(const std::vector<float> &samples)
{
    constexpr std::size_t frame = 160;
    std::vector<double> levels;
    for (std::size_t at = 0; at + frame <= samples.size(); at += frame) {
        double sum = 0;
        for (std::size_t i = at; i < at + frame; ++i)
            sum += double(samples[i]) * samples[i];
        levels.push_back(10 * std::log10(sum / frame + 1e-12));
    }
    if (levels.empty())
        return {0, std::int64_t(samples.size())};
    const double threshold = *std::max_element(levels.begin(), levels.end()) - kRecordedSpeechBelowPeakDb;
    const auto loud = [threshold](double level) { return level >= threshold; };
    const auto first = std::find_if(levels.begin(), levels.end(), loud) - levels.begin();
    const auto last = std::find_if(levels.rbegin(), levels.rend(), loud) - levels.rbegin();
    return {std::int64_t(first) * std::int64_t(frame),
            std::int64_t(levels.size() - std::size_t(last)) * std::int64_t(frame)};
}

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
    addRoomNoise(dialogue.samples);
    return dialogue;
}

std::optional<SpokenDialogue> SpokenDialogue::join(const QList<Person> &people, double pauseSeconds, QString *error)
{
    SpokenDialogue dialogue;
    const auto pause = std::size_t(std::lround(pauseSeconds * kRate));
    qsizetype rounds = 0;
    for (const Person &person : people)
        rounds = std::max(rounds, person.recordings.size());
    for (qsizetype round = 0; round < rounds; ++round) {
        for (qsizetype who = 0; who < people.size(); ++who) {
            if (round >= people[who].recordings.size())
                continue;
            const QString &path = people[who].recordings[round];
            const auto recorded = readRecording(path);
            if (!recorded || recorded->empty()) {
                *error = QStringLiteral("could not read the recording %1 of %2; scripts/install-deps.sh installs it")
                             .arg(path, people[who].name);
                return std::nullopt;
            }
            const auto [first, end] = speechEdges(*recorded);
            const auto offset = std::int64_t(dialogue.samples.size());
            Line line;
            line.voice = int(who);
            line.text = QFileInfo(path).fileName();
            line.begin = offset + first;
            line.end = offset + end;
            dialogue.lines.push_back(line);
            dialogue.samples.insert(dialogue.samples.end(), recorded->begin(), recorded->end());
            dialogue.samples.insert(dialogue.samples.end(), pause, 0.0f);
        }
    }
    addRoomNoise(dialogue.samples);
    return dialogue;
}

SpokenDialogue::Person SpokenDialogue::channelTestWoman()
{
    Person person{QStringLiteral("the woman of the channel test"), {}};
    for (const char *clip : {"Front_Center", "Front_Left", "Front_Right", "Rear_Center", "Rear_Left", "Rear_Right",
                             "Side_Left", "Side_Right"})
        person.recordings << QStringLiteral("/usr/share/sounds/alsa/%1.wav").arg(QLatin1String(clip));
    return person;
}

SpokenDialogue::Person SpokenDialogue::librivoxReader()
{
    Person person{QStringLiteral("the LibriVox reader"), {}};
    for (const char *sentence : {"0870", "0880", "0890", "0920", "0930"})
        person.recordings << QStringLiteral("/usr/share/pocketsphinx/test/data/librivox/"
                                            "sense_and_sensibility_01_austen_64kb-%1.wav")
                                 .arg(QLatin1String(sentence));
    return person;
}

SpokenDialogue::Person SpokenDialogue::cardCaller()
{
    Person person{QStringLiteral("the card caller"), {}};
    for (int i = 1; i <= 5; ++i)
        person.recordings
            << QStringLiteral("/usr/share/pocketsphinx/test/data/cards/%1.wav").arg(i, 3, 10, QLatin1Char('0'));
    return person;
}

SpokenDialogue::Person SpokenDialogue::pocketsphinxSpeaker()
{
    const QString data = QStringLiteral("/usr/share/pocketsphinx/test/data/");
    return {QStringLiteral("the PocketSphinx tester"),
            {data + QStringLiteral("goforward.raw"), data + QStringLiteral("numbers.raw"),
             data + QStringLiteral("something.raw"), data + QStringLiteral("tidigits/dhd.2934z.raw")}};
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
