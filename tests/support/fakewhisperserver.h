#pragma once

#include "localhttpserver.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

namespace tovra::test {

// One part of a multipart/form-data body, as a server reads it.
struct FormPart
{
    QByteArray name;
    QByteArray filename; // empty for a plain field
    QByteArray type; // the part's Content-Type, if any
    QByteArray value;
};

// Reads a multipart/form-data body (RFC 7578) the way a server does, strictly: the boundary of the
// Content-Type, CRLF line ends, a Content-Disposition of "form-data" with a name in every part, and
// the closing delimiter; nothing on any fault.
std::optional<QList<FormPart>> parseForm(const QByteArray &contentType, const QByteArray &body);

// The samples of a WAV that a Whisper server takes (RIFF/WAVE, PCM, mono, 16 kHz, 16 bits, the
// sizes in its head agreeing with the file), as floats; nothing for any other file.
std::optional<std::vector<float>> wavSamples(const QByteArray &wav);

// A transcription request as the fake server received and checked it.
struct TranscriptionRequest
{
    QMap<QByteArray, QByteArrayList> fields; // every field but the file, by name, in order
    std::vector<float> samples;
    QByteArray authorization;
    bool wordTimings() const { return fields.value("timestamp_granularities[]").contains("word"); }
};

// A word of a clip with its time in the clip, in seconds.
struct ClipWord
{
    QString text;
    double start = 0;
    double end = 0;
};

// A recording of pocketsphinx-testdata with what is said in it: its words (English and Japanese)
// with their times in the recording.
struct KnownClip
{
    QString file; // in speechDataFolder
    QList<ClipWord> english;
    QList<ClipWord> japanese;
};
// "go forward ten meters" and "go somewhere and do something".
const QList<KnownClip> &knownClips();
// Where speech begins in the samples: the start of the first 100 ms whose RMS is over 0.01;
// none in quiet samples.
std::optional<double> speechOnset(const std::vector<float> &samples);

// A Whisper server for tests over LocalHTTPServer: `GET /v1/models` lists its models (OpenAI's
// list), `POST /v1/audio/transcriptions` (and whisper.cpp's `/inference`) reads the form strictly
// (parseForm, wavSamples: a request that fails there is answered 400 and counted as malformed)
// and answers with what `answer` makes of the request. The default answer transcribes the known
// clips in their order: the final passes (those that ask for word timings) take the clips one by
// one, the passes between them hear the clip the next final pass takes, and every word is placed
// where the clip's speech begins in the samples received.
class FakeWhisperServer
{
public:
    enum class Shape {
        SegmentWords, // words inside each segment (faster-whisper servers, whisper.cpp)
        TopLevelWords, // words beside the segments (OpenAI)
        TextOnly, // {"text": …}
    };
    using Answer = std::function<LocalHTTPServer::Response(const TranscriptionRequest &)>;

    FakeWhisperServer();

    bool listen() { return m_server.listen(); }
    LocalHTTPServer &http() { return m_server; }
    // The OpenAI-compatible address ("http://127.0.0.1:<port>/v1").
    QString address() const;

    QStringList models{QStringLiteral("whisper-1")};
    bool listsModels = true; // false: /v1/models is 404, as whisper-server has it
    void setAnswer(Answer answer) { m_answer = std::move(answer); }
    // The default answer in this shape; English or Japanese words by the request's language.
    void answerKnownClips(Shape shape);

    const QList<TranscriptionRequest> &transcriptions() const { return m_transcriptions; }
    int malformed() const { return m_malformed; }

    // A verbose_json body of the words as one segment (with the measures given), in the shape.
    static QByteArray verboseJSON(const QList<ClipWord> &words, bool spaced, Shape shape, double noSpeechProb = 0.01,
                                  const QList<ClipWord> &ghost = {});

private:
    LocalHTTPServer::Response serve(const LocalHTTPServer::Request &request);

    LocalHTTPServer m_server;
    Answer m_answer;
    QList<TranscriptionRequest> m_transcriptions;
    int m_malformed = 0;
    int m_finalPasses = 0;
};

} // namespace tovra::test
