#pragma once

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

namespace tovra {

// Continuous speech recognition on PocketSphinx: 16 kHz mono float audio in, provisional and
// final results out. The recognizer finds utterances by its own voice detection: while one is
// in progress it reports the changing best hypothesis; when it ends (or on finishUtterance()) it
// reports the final text with the times of its words.
//
// Digital silence (exact zeros and the noise of the lowest bits: DigitalSilenceCutter) is left
// out of what PocketSphinx is fed between utterances: in front of speech it mistunes the
// recognizer's noise and level estimates, and the first utterance comes out as unrelated words.
// Within an utterance it is fed, so that PocketSphinx's own voice detection ends the utterance
// half a second after the speech, as it does over any other silence; half a second of it ends
// the utterance in any case.
//
// Times are seconds of the audio processed so far, from the first processed sample, left-out
// silence included: a line lies where its words are in the audio given to process(). Not
// thread-safe: one thread at a time; processing is CPU work (real-time factor well below one).
//
// The model's dictionary is loaded as a lexicon of the language model's words alone
// (SpeechLexicon), made in the lexicon folder at the first open; where it can be neither made
// nor read, the whole dictionary is loaded, with the same results.
class SpeechRecognizer
{
public:
    struct Result
    {
        QString text;
        std::optional<double> start;
        std::optional<double> end;
        bool isFinal = false;
    };

    // Lexicons in SpeechLexicon::standardFolder().
    SpeechRecognizer();
    // Lexicons in lexiconFolder; an empty one loads the whole dictionary.
    explicit SpeechRecognizer(QString lexiconFolder);
    ~SpeechRecognizer();
    SpeechRecognizer(const SpeechRecognizer &) = delete;
    SpeechRecognizer &operator=(const SpeechRecognizer &) = delete;

    // BCP 47 identifiers of the locales whose models are installed ("en-US" with Debian's
    // pocketsphinx-en-us).
    static QStringList installedLocales();

    // Loads the model of the locale; false, with errorString(), when it is not installed or
    // cannot be loaded.
    bool open(const QString &localeID);
    QString errorString() const;

    // Processes samples; returns what changed: a new provisional text, and the final result of
    // every utterance that ended in them.
    std::vector<Result> process(const float *samples, std::size_t count);
    // Ends the utterance in progress, if any, and returns its final result.
    std::vector<Result> finishUtterance();

    // Seconds of audio processed so far.
    double processedSeconds() const;

private:
    struct Impl;
    QString m_lexiconFolder; // kept from one open() to the next
    std::unique_ptr<Impl> d;
};

} // namespace tovra
