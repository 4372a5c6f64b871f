#pragma once

#include "platform/whisperruntime.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QNetworkAccessManager;

namespace tovra {

// The bounds of a Whisper server's exchanges (WhisperServerRuntime).
struct WhisperServerLimits
{
    static constexpr qint64 defaultMaxRequestBytes = qint64(25) << 20; // OpenAI's upload limit
    static constexpr qint64 defaultMaxReplyBytes = qint64(4) << 20;
    qint64 maxRequestBytes = defaultMaxRequestBytes;
    qint64 maxReplyBytes = defaultMaxReplyBytes;
    double fixedSeconds = 30;
    double secondsPerAudioSecond = 4;
    double checkSeconds = 10; // the whole of a check: the model list, or the silent clip
};

// The Whisper runtime of this system: a Whisper server the user runs or subscribes to, spoken to
// over OpenAI's transcription API (`POST <address>/audio/transcriptions`, multipart/form-data),
// as whisper.cpp's whisper-server, the faster-whisper servers, LocalAI and OpenAI answer it.
// An address that ends in "/inference" is whisper.cpp's own endpoint, taken as it is: the same
// fields and answer, and no model list.
//
// - Loading a model checks the server (check()): its model list (`GET <address>/models`) must be
//   OpenAI's list and name the model; a server without a list must answer a short silent clip
//   with a transcription. Otherwise the load fails with a WhisperRuntimeError that names the
//   server, the model and the setting to change.
// - transcribe() sends the samples as a 16 kHz mono 16-bit WAV with the model, the language,
//   the temperature and response_format=verbose_json, timestamp_granularities[]=segment (and
//   =word when word timings are asked for), and maps the answer's segments (text, avg_logprob,
//   compression_ratio, no_speech_prob) and words (start, end) into one WhisperResult. Words come
//   inside each segment (faster-whisper servers, whisper.cpp) or beside the segments (OpenAI);
//   each word gets the blank that comes before it in its segment's text. An answer with only a
//   "text" is one segment without measures or words; an answer with an "error" member (whisper.cpp
//   answers some failures with status 200) is a failure.
// - Bounds: a request larger than Limits::maxRequestBytes is not sent; an answer is read through
//   OwnedReply (its bounded read buffer) up to Limits::maxReplyBytes; the whole exchange has a
//   time limit of Limits::fixedSeconds plus Limits::secondsPerAudioSecond for every second of
//   audio. Redirections are followed only within the address's origin.
// - One request at a time per loaded model: overlapping calls (the live and the final pass) wait
//   their turn in the order they were made, since servers such as whisper-server answer one at a
//   time.
// - The key goes only over https or to this computer (ServerText::keyMayTravel), never into an
//   error text.
//
// Main thread; the WAV and the answer are made and read on the thread pool.
class WhisperServerRuntime final : public WhisperRuntime
{
public:
    using Limits = WhisperServerLimits;
    // The server as the settings give it when a model is loaded.
    struct Server
    {
        QString address; // as the user wrote it (blanks allowed)
        QString key; // empty: none
    };
    using ServerSource = std::function<Task<Server>()>;

    // Where a server answers: nothing for an address that is empty or does not parse as an
    // http(s) URL with a host.
    struct Endpoints
    {
        QUrl transcriptions;
        std::optional<QUrl> models; // none for whisper.cpp's own endpoint
    };
    static std::optional<Endpoints> endpoints(const QString &address);

    // What a check of the server found. `running` only when the server's own API answered (its
    // model list, or a transcription); otherwise `problem` says why, in the interface language.
    struct Check
    {
        bool running = false;
        std::optional<QStringList> models; // the model list, when the server has one
        QString problem;
    };
    // Never raises but for cancellation.
    static Task<Check> check(QNetworkAccessManager *network, Server server, Limits limits = {});

    WhisperServerRuntime(QNetworkAccessManager &network, ServerSource source, Limits limits = {});
    ~WhisperServerRuntime() override;

    // The configuration's model is the server's model; nothing is read from or written to disk.
    Task<std::shared_ptr<WhisperTranscriber>> createTranscriber(WhisperConfig config) override;
    bool readsLocalModels() const override { return false; }

    // The pieces of a request and its answer, for tests and the benchmark.
    static QByteArray wav(const std::vector<float> &samples);
    static QByteArray form(const QByteArray &boundary, const QByteArray &wav, const QString &model,
                           const WhisperDecodingOptions &options);
    // The results of a 200 answer's body; nothing when it is no transcription (not a JSON object,
    // or one without "text" and "segments"). An "error" member raises WhisperRuntimeError.
    static std::optional<std::vector<WhisperResult>> results(const QByteArray &body, const QUrl &server,
                                                             const QString &key);

    // The texts of the section in Settings → AI models, as the errors name it.
    static QString sectionName();
    // What the model downloads say while a server is set: the models live on the server.
    static QString modelsOnServer();
    // What to run and where to set it, for a language that only Whisper can transcribe here.
    static QString whatToRun();

private:
    QNetworkAccessManager *m_network;
    ServerSource m_source;
    Limits m_limits;
};

// The runtime the program uses: the Whisper server while one is set, else the one given (the
// in-process runtime, or none that says so).
class SelectedWhisperRuntime final : public WhisperRuntime
{
public:
    SelectedWhisperRuntime(std::function<bool()> serverSet, std::shared_ptr<WhisperRuntime> server,
                           std::shared_ptr<WhisperRuntime> otherwise);

    Task<std::shared_ptr<WhisperTranscriber>> createTranscriber(WhisperConfig config) override;
    bool readsLocalModels() const override;

private:
    const WhisperRuntime &current() const;

    std::function<bool()> m_serverSet;
    std::shared_ptr<WhisperRuntime> m_server;
    std::shared_ptr<WhisperRuntime> m_otherwise;
};

} // namespace tovra
