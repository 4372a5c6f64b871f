#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <vector>

namespace tovra::test {

// Voices taking turns, each line followed by a pause, over a faint steady noise as in a quiet
// room: synthetic voices (each sentence spoken by espeak-ng into a WAV file), or real people's
// recordings that Debian ships. Everything is read back at 16 kHz mono with AudioFileReader.
// Lines know where their speech lies in the samples, so that a test can tell which voice spoke
// at any time.
struct SpokenDialogue
{
    struct Voice
    {
        QString name; // espeak-ng voice and variant, e.g. "en+m3"
        int pitch = 50; // espeak-ng -p, 0..99
    };
    struct Line
    {
        int voice = 0; // index into the voices
        QString text;
        std::int64_t begin = 0; // first and one past the last sample of speech
        std::int64_t end = 0;
    };

    std::vector<float> samples;
    std::vector<Line> lines;

    // Sentence i is spoken by voices[i % voices.size()]. Nothing, with a reason in *error,
    // when espeak-ng is missing or fails.
    static std::optional<SpokenDialogue> speak(const QStringList &sentences, const QList<Voice> &voices,
                                               double pauseSeconds, const QString &folder, QString *error);

    // Real people, each with the recordings of them that Debian packages ship.
    struct Person
    {
        QString name;
        QStringList recordings; // paths of audio files (.raw: 16 kHz 16-bit mono PCM)
    };
    // The people take turns, one recording of each per round in their order, until each has
    // spoken all of theirs (a person with more recordings speaks the last lines alone). Nothing,
    // with a reason in *error, when a recording cannot be read.
    static std::optional<SpokenDialogue> join(const QList<Person> &people, double pauseSeconds, QString *error);

    // The woman announcing the speakers in alsa-utils' channel test (eight clips of two words).
    static Person channelTestWoman();
    // The man reading Sense and Sensibility for LibriVox (five sentences, pocketsphinx-testdata).
    static Person librivoxReader();
    // The man calling playing cards (five short utterances, pocketsphinx-testdata).
    static Person cardCaller();
    // The man of PocketSphinx's own test recordings (four utterances, pocketsphinx-testdata).
    static Person pocketsphinxSpeaker();

    // Two clearly different voices: a low man's and a high woman's.
    static QList<Voice> twoVoices();
    // Sentences of a made-up meeting, in the order they are spoken.
    static QStringList meetingSentences();

    // The voice whose speech covers most of samples [begin, end), or -1 when none does.
    int voiceAt(std::int64_t begin, std::int64_t end) const;

    double seconds() const { return double(samples.size()) / 16000; }

    // How well found speakers agree with true voices, item by item (-1 for an item without a
    // speaker): each voice is matched to a different speaker, the pairs that share most items
    // first, and the rate is the share of items whose speaker is the one matched to their voice.
    struct Agreement
    {
        double rate = 0;
        std::vector<int> speakerOfVoice; // -1 for a voice matched to no speaker
    };
    static Agreement agreement(const std::vector<int> &voices, const std::vector<int> &speakers);

    // The dominant speaker of each line over per-frame probabilities (10 ms frames, `columns`
    // values each, from sample 0 on): the largest sum over the line's frames, or -1 when no
    // frame of the line has any.
    std::vector<int> speakersOfLines(const std::vector<float> &probabilities, int columns) const;
    std::vector<int> voicesOfLines() const;
};

} // namespace tovra::test
