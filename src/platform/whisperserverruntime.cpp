/*
 * Transcribes audio by posting it as a WAV form to an HTTP server and reading the JSON answer into
 * segments and words. createTranscriber() asks the source for the server, derives the URLs from
 * its address and probes it before handing out a transcriber, which then keeps using that URL, key
 * and limits through one Shared object. A transcription waits for its turn, is encoded on a
 * worker, goes through exchange() and is parsed on a worker again. Failures found on the way
 * become WhisperRuntimeError texts for the user. The last class picks one of two runtimes at the
 * moment of a call.
 */
#include "platform/whisperserverruntime.h"

#include "core/async/timeout.h"
#include "core/base/ownedreply.h"
#include "core/text/catalogue.h"
#include "core/text/servertext.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QUuid>

#include <algorithm>
#include <cmath>
#include <coroutine>
#include <cstring>
#include <deque>

namespace tovra {

namespace {

constexpr int kSampleRate = 16000;
// The silent clip of a check of a server without a model list (0.5 s).
constexpr std::size_t kCheckSamples = kSampleRate / 2;

QString section()
{
    return WhisperServerRuntime::sectionName();
}

// ---- What the user reads --------------------------------------------------------------------

QString checkAddress()
{
    return Tr::tr("設定 → AI モデル → %1 の「アドレス」を確認し、サーバーが起動しているか確かめてください。")
        .arg(section());
}

QString checkModel()
{
    return Tr::tr("設定 → AI モデル → %1 の「モデル」を確認してください。").arg(section());
}

// Which fields may be wrong, by the status of a refusal.
QString settingToCheck(int status)
{
    if (status == 401 || status == 403)
        return Tr::tr("設定 → AI モデル → %1 の「API キー」を確認してください(前後の空白や改行も)。").arg(section());
    if (status == 404)
        return Tr::tr("設定 → AI モデル → %1 の「アドレス」(多くのサーバーは末尾に /v1 が要ります)と「モデル」を"
                      "確認してください。")
            .arg(section());
    if (status == 413)
        return Tr::tr("サーバーの受け付ける音声の大きさを確かめるか、設定 → 録音 の「ストリーミング窓長」を短くして"
                      "ください。");
    return Tr::tr("設定 → AI モデル → %1 の「アドレス」「モデル」「API キー」を確認してください。").arg(section());
}

WhisperRuntimeError refusal(const QUrl &url, int status, const QByteArray &body, const QString &key)
{
    const QString message = ServerText::serverMessage(body, key);
    const QString shown = message.isEmpty() ? Tr::tr("(サーバーからのメッセージなし)") : message;
    // One pass over the pattern, so that a server's message holding "%1" is written as it is.
    const QString text = Tr::tr("%1 %2 が要求を断りました(HTTP %3): %4")
                             .arg(section(), ServerText::serverOf(url), QString::number(status), shown);
    // The status also becomes the error's code(), so a caller can tell refusals apart without
    // reading the text.
    return WhisperRuntimeError(text + u' ' + settingToCheck(status), status);
}

WhisperRuntimeError notWhisper(const QUrl &url)
{
    return WhisperRuntimeError(
        Tr::tr("%1 の答えは Whisper サーバーのものではありません。").arg(ServerText::serverOf(url)) + u' '
        + checkAddress());
}

WhisperRuntimeError unreachable(const QUrl &url, const QString &reason)
{
    return WhisperRuntimeError(Tr::tr("%1 %2 に接続できません(%3)。").arg(section(), ServerText::serverOf(url), reason)
                               + u' ' + checkAddress());
}

WhisperRuntimeError timedOut(const QUrl &url, double seconds)
{
    // Rounded up to whole seconds for the text: a limit of 2.5 is shown as 3.
    return WhisperRuntimeError(Tr::tr("%1 %2 が %3 秒以内に答えませんでした。")
                                   .arg(section(), ServerText::serverOf(url), QString::number(std::ceil(seconds)))
                               + u' ' + checkAddress());
}

WhisperRuntimeError cutOff(const QUrl &url)
{
    return WhisperRuntimeError(Tr::tr("%1 %2 の答えが途中で切れました。").arg(section(), ServerText::serverOf(url))
                               + u' ' + checkAddress());
}

WhisperRuntimeError tooLarge(const QUrl &url, qint64 limit)
{
    // Shifting by 20 bits turns bytes into whole MiB: 16777216 is shown as 16.
    return WhisperRuntimeError(Tr::tr("%1 %2 の答えが大きすぎます(上限 %3 MiB)。")
                                   .arg(section(), ServerText::serverOf(url), QString::number(limit >> 20))
                               + u' ' + checkAddress());
}

WhisperRuntimeError redirected(const QUrl &url, int status)
{
    return WhisperRuntimeError(Tr::tr("%1 %2 が別の場所へ転送しようとしたため(HTTP %3)、送るのをやめました。")
                                   .arg(section(), ServerText::serverOf(url), QString::number(status))
                               + u' ' + checkAddress());
}

WhisperRuntimeError noAddress()
{
    // arg() replaces both places of %1 with the section's name.
    return WhisperRuntimeError(
        Tr::tr("%1 のアドレスが未設定か、http(s) のアドレスではありません。設定 → AI モデル → %1 の「アドレス」を"
               "確認してください。")
            .arg(section()));
}

// ---- The exchange ---------------------------------------------------------------------------

struct Answer
{
    // Empty when no HTTP status arrived at all, which exchange() reports as an unreachable server.
    std::optional<int> status;
    QByteArray body;
    bool whole = false; // the transfer ended without an error of its own
    std::optional<int> refusedRedirect;
    QString failure; // the transfer's error, when there was no answer
};

// Builds what the GET and the POST have in common. The key is trimmed because a newline pasted
// with it would end up in the header; a blank key, or a URL that keyMayTravel() turns down, sends
// no Authorization header.
QNetworkRequest requestTo(const QUrl &url, const QString &key)
{
    QNetworkRequest request(url);
    OwnedReply::keepToOrigin(request);
    const QString trimmed = key.trimmed();
    if (!trimmed.isEmpty() && ServerText::keyMayTravel(url))
        request.setRawHeader("Authorization", "Bearer " + trimmed.toUtf8());
    return request;
}

// Fills the answer in two steps, head before body. When the connection breaks in between, the
// status is already known and `whole` stays false, so the callers report an answer cut off rather
// than a server out of reach. The Answer is shared so that this coroutine and exchange() each keep
// it alive without relying on the other's frame.
Task<void> readAnswer(QNetworkReply *sent, qint64 maxBytes, std::shared_ptr<Answer> answer)
{
    OwnedReply reply(sent, maxBytes);
    co_await reply.waitForHead();
    answer->refusedRedirect = reply.refusedRedirect();
    answer->status = reply.status();
    QByteArray body = co_await reply.readAll();
    answer->body = std::move(body);
    // Qt reports 4xx and 5xx statuses as errors too, with codes from ContentAccessDenied upwards.
    // The transfer itself did not break in that case, so the body counts as whole and its message
    // can be shown.
    answer->whole = reply->error() == QNetworkReply::NoError
        || (answer->status && reply->error() >= QNetworkReply::ContentAccessDenied);
    if (!answer->status)
        answer->failure = reply->errorString();
}

// Sends a request (a POST with `body`, else a GET) and reads its whole answer within `seconds`.
Task<Answer> exchange(QNetworkAccessManager *network, QNetworkRequest request, std::optional<QByteArray> body,
                      qint64 maxReplyBytes, double seconds)
{
    const QUrl url = request.url();
    auto answer = std::make_shared<Answer>();
    QNetworkReply *sent = body ? network->post(request, *body) : network->get(request);
    try {
        co_await withTimeout(seconds, readAnswer(sent, maxReplyBytes, answer));
    } catch (const TimeoutError &) {
        throw timedOut(url, seconds);
    } catch (const ReplyTooLargeError &error) {
        throw tooLarge(url, error.limit());
    }
    // A refused redirect is tested first, since such a reply can carry a status as well and would
    // otherwise pass for an answer.
    if (answer->refusedRedirect)
        throw redirected(url, *answer->refusedRedirect);
    // Past this test the status is set; the callers rely on that and dereference it without
    // asking.
    if (!answer->status)
        throw unreachable(url, answer->failure);
    co_return std::move(*answer);
}

// ---- The request ----------------------------------------------------------------------------

void appendField(QByteArray &out, const QByteArray &boundary, const QByteArray &name, const QByteArray &value)
{
    // The empty line after the header separates it from the value. Name and value are written as
    // they are, without escaping, so neither may contain the boundary.
    out += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
}

QByteArray boundaryText()
{
    // Id128 gives 32 hexadecimal digits without dashes, so the boundary has 6 + 32 = 38
    // characters, within the 70 that multipart allows. Being random, it is not expected to turn up
    // in the audio or in a field.
    return "tovra-" + QUuid::createUuid().toByteArray(QUuid::Id128);
}

// The boundary travels with the body because the Content-Type header must name the very one the
// parts were joined with.
struct Form
{
    QByteArray boundary;
    QByteArray body;
};

// Works on its arguments alone, which lets run() call it on a worker thread.
Form makeForm(const std::vector<float> &samples, const QString &model, const WhisperDecodingOptions &options)
{
    Form form;
    form.boundary = boundaryText();
    form.body = WhisperServerRuntime::form(form.boundary, WhisperServerRuntime::wav(samples), model, options);
    return form;
}

QNetworkRequest formRequest(const QUrl &url, const QString &key, const QByteArray &boundary)
{
    QNetworkRequest request = requestTo(url, key);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("multipart/form-data; boundary=") + boundary);
    return request;
}

// ---- The answer -----------------------------------------------------------------------------

float measure(const QJsonObject &object, QStringView name)
{
    const QJsonValue value = object.value(name);
    return value.isDouble() ? float(value.toDouble()) : 0.0f;
}

// Accepts the empty array that toArray() gives for a missing or mistyped field, so callers need no
// check of their own.
std::vector<WhisperWord> wordsOf(const QJsonArray &array)
{
    std::vector<WhisperWord> words;
    words.reserve(std::size_t(array.size()));
    for (const QJsonValue &value : array) {
        const QJsonObject object = value.toObject();
        const QJsonValue text = object.value(u"word");
        // An entry without a text is dropped instead of becoming an empty word.
        if (!text.isString())
            continue;
        WhisperWord word;
        word.text = text.toString();
        word.start = measure(object, u"start");
        // Keeps the end from lying before the start: a word with start 1.2 and no end gets 1.2 for
        // both.
        word.end = std::max(word.start, measure(object, u"end"));
        words.push_back(std::move(word));
    }
    return words;
}

// Gives each word the blank that comes before it in the segment's text (servers that list words
// without their spaces); a word not found in the text gets one when it is not the first.
void spaceAsInText(std::vector<WhisperWord> &words, const QString &text)
{
    // `at` is the place in the text just behind the last word found, so a repeated word matches
    // its next occurrence. For " Hello world" with the words "Hello" and "world", the first is
    // found at 1 and moves `at` to 6; the second is found at 7, behind the blank at 6, and becomes
    // " world".
    qsizetype at = 0;
    bool first = true;
    for (WhisperWord &word : words) {
        // A word that brings its own blank stays as it is, but still moves the search on for the
        // words behind it.
        if (word.text.isEmpty() || word.text.front().isSpace()) {
            first = false;
            const qsizetype found = text.indexOf(word.text.trimmed(), at);
            if (found >= 0)
                at = found + word.text.trimmed().size();
            continue;
        }
        const qsizetype found = text.indexOf(word.text, at);
        // `at` stays put after a miss, so one word spelled differently from the text does not
        // spoil the search for the next.
        if (found < 0) {
            if (!first)
                word.text.prepend(u' ');
        } else {
            // With found > at the blank lies behind the previous word. Words that touch in the
            // text, as in Japanese, get none, and the first word is left without one.
            if (found > at && text.at(found - 1).isSpace() && !first)
                word.text.prepend(u' ');
            // Trimmed, because the word may just have gained a blank that does not belong to the
            // match.
            at = found + word.text.trimmed().size();
        }
        first = false;
    }
}

} // namespace

// ---- The pieces -----------------------------------------------------------------------------

QString WhisperServerRuntime::sectionName()
{
    return Tr::tr("Whisper サーバー");
}

QString WhisperServerRuntime::modelsOnServer()
{
    return Tr::tr("Whisper サーバーを使う設定です。モデルはサーバーにあり、ここで取得する必要はありません"
                  "(サーバー側で用意してください)。");
}

QString WhisperServerRuntime::whatToRun()
{
    return Tr::tr("whisper.cpp の「whisper-server -m <モデル>」か faster-whisper のサーバーを起動し、設定 → AI モデル "
                  "→ Whisper サーバー にそのアドレスを入れて、ライブ書き起こしを Whisper にしてください。");
}

std::optional<WhisperServerRuntime::Endpoints> WhisperServerRuntime::endpoints(const QString &address)
{
    // Trailing slashes go first, so that the paths appended below do not get a double slash:
    // "/v1/" and "/v1" both lead to "/v1/audio/transcriptions" and "/v1/models".
    QString base = address.trimmed();
    while (base.endsWith(u'/'))
        base.chop(1);
    const QUrl url(base, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    // A query or fragment is refused because the address is a base to which paths are added.
    // Without a host or with another scheme there is nothing to send to.
    if (base.isEmpty() || !url.isValid() || (scheme != u"http" && scheme != u"https") || url.host().isEmpty()
        || url.hasQuery() || url.hasFragment())
        return std::nullopt;
    Endpoints endpoints;
    // A path ending in /inference is already the full transcription address. `models` stays empty,
    // which makes checkServer() go straight to a trial transcription.
    if (url.path().endsWith(u"/inference")) {
        endpoints.transcriptions = url;
        return endpoints;
    }
    QUrl transcriptions = url;
    transcriptions.setPath(url.path() + QStringLiteral("/audio/transcriptions"));
    QUrl models = url;
    models.setPath(url.path() + QStringLiteral("/models"));
    endpoints.transcriptions = transcriptions;
    endpoints.models = models;
    return endpoints;
}

QByteArray WhisperServerRuntime::wav(const std::vector<float> &samples)
{
    // Two bytes a sample: one second, 16000 samples, gives 32000 data bytes and a file of 32044.
    const auto dataBytes = quint32(samples.size() * 2);
    // The buffer starts uninitialized, so the header writes must cover bytes 0 to 43 without a gap
    // and the loop must fill all the rest.
    QByteArray out(44 + qsizetype(dataBytes), Qt::Uninitialized);
    auto *bytes = reinterpret_cast<unsigned char *>(out.data());
    auto put32 = [bytes](int at, quint32 value) {
        // WAV numbers are little-endian; shifting writes the low byte first whatever the byte
        // order of the machine.
        for (int i = 0; i < 4; ++i)
            bytes[at + i] = static_cast<unsigned char>(value >> (8 * i));
    };
    auto put16 = [bytes](int at, quint16 value) {
        bytes[at] = static_cast<unsigned char>(value & 0xff);
        bytes[at + 1] = static_cast<unsigned char>(value >> 8);
    };
    std::memcpy(bytes, "RIFF", 4);
    // The RIFF size leaves out its own tag and length field, 8 bytes: 44 - 8 = 36, plus the data.
    put32(4, 36 + dataBytes);
    // Two tags in one copy: "WAVE" and "fmt ", whose trailing blank is part of the tag.
    std::memcpy(bytes + 8, "WAVEfmt ", 8);
    put32(16, 16); // the format chunk's size
    put16(20, 1); // PCM
    put16(22, 1); // mono
    put32(24, kSampleRate);
    put32(28, kSampleRate * 2); // bytes a second
    put16(32, 2); // bytes a frame
    put16(34, 16); // bits a sample
    std::memcpy(bytes + 36, "data", 4);
    put32(40, dataBytes);
    unsigned char *pcm = bytes + 44;
    for (const float sample : samples) {
        // NaN needs its own case because clamp() lets it through and rounding it to an integer has
        // no defined value. Samples beyond full scale are cut to it instead of wrapping round.
        const float clamped = std::isnan(sample) ? 0.0f : std::clamp(sample, -1.0f, 1.0f);
        // Scaling by 32767 on both sides keeps the result within 16 bits: 1.0 gives 32767 and -1.0
        // gives -32767, so -32768 does not occur.
        const auto value = qint16(std::lrint(clamped * 32767.0f));
        const auto raw = quint16(value);
        *pcm++ = static_cast<unsigned char>(raw & 0xff);
        *pcm++ = static_cast<unsigned char>(raw >> 8);
    }
    return out;
}

// Of the decoding options, the language, the temperature and the wish for word times become
// fields; the others are not sent. The audio part comes first, and the caller must put the same
// boundary into the request's header.
QByteArray WhisperServerRuntime::form(const QByteArray &boundary, const QByteArray &wav, const QString &model,
                                      const WhisperDecodingOptions &options)
{
    QByteArray out;
    // Room for the audio plus 1 KiB for headers and fields, so that the large WAV is normally not
    // copied again as the text parts are appended.
    out.reserve(wav.size() + 1024);
    out += "--" + boundary
        + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"\r\n"
          "Content-Type: audio/wav\r\n\r\n";
    out += wav;
    out += "\r\n";
    appendField(out, boundary, "model", model.toUtf8());
    // An empty language is left out rather than sent as an empty field.
    if (!options.language.isEmpty())
        appendField(out, boundary, "language", options.language.toUtf8());
    appendField(out, boundary, "temperature", QByteArray::number(double(options.temperature)));
    // The verbose form is asked for because the plain one carries just the text, without segments,
    // quality measures or times.
    appendField(out, boundary, "response_format", "verbose_json");
    appendField(out, boundary, "timestamp_granularities[]", "segment");
    if (options.wordTimestamps)
        appendField(out, boundary, "timestamp_granularities[]", "word");
    // The two dashes behind the boundary mark the end of the form.
    out += "--" + boundary + "--\r\n";
    return out;
}

// Has three outcomes: nullopt when the body has not the shape of a transcription, an exception
// when the server reports an error of its own inside a 200 answer, and otherwise a single
// WhisperResult. Its segments may be empty, which is a valid answer for silence. It uses no shared
// state, so run() can call it on a worker.
std::optional<std::vector<WhisperResult>> WhisperServerRuntime::results(const QByteArray &body, const QUrl &server,
                                                                        const QString &key)
{
    QJsonParseError parsed;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parsed);
    if (parsed.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    if (const std::optional<QString> message = ServerText::errorMessage(object)) {
        // The message is wrapped as an error object again so that it passes through the same
        // serverMessage() as the body of a refusal, together with the key.
        const QString shown = ServerText::serverMessage(
            QJsonDocument(QJsonObject{{QStringLiteral("error"), *message}}).toJson(QJsonDocument::Compact), key);
        throw WhisperRuntimeError(
            Tr::tr("%1 %2 が文字起こしに失敗しました: %3").arg(section(), ServerText::serverOf(server), shown) + u' '
            + checkModel());
    }
    const QJsonValue segmentsValue = object.value(u"segments");
    const QJsonValue textValue = object.value(u"text");
    // One of the two fields is enough: servers may send segments, or the text alone.
    if (!segmentsValue.isArray() && !textValue.isString())
        return std::nullopt;

    WhisperResult result;
    const QJsonArray segments = segmentsValue.toArray();
    // Text without segments becomes one segment, its measures left at 0. Blank text adds none.
    if (segments.isEmpty()) {
        const QString text = textValue.toString();
        if (!text.trimmed().isEmpty()) {
            WhisperSegment segment;
            segment.text = text;
            segment.words = wordsOf(object.value(u"words").toArray());
            spaceAsInText(segment.words, text);
            result.segments.push_back(std::move(segment));
        }
        return std::vector<WhisperResult>{std::move(result)};
    }
    // The starts are kept beside the segments, index for index, because WhisperSegment has no
    // field for them.
    std::vector<double> starts;
    for (const QJsonValue &value : segments) {
        const QJsonObject item = value.toObject();
        WhisperSegment segment;
        segment.text = item.value(u"text").toString();
        segment.avgLogProb = measure(item, u"avg_logprob");
        segment.compressionRatio = measure(item, u"compression_ratio");
        segment.noSpeechProb = measure(item, u"no_speech_prob");
        segment.words = wordsOf(item.value(u"words").toArray());
        starts.push_back(item.value(u"start").toDouble());
        result.segments.push_back(std::move(segment));
    }
    // Words beside the segments (OpenAI) go to the last segment that starts at or before them.
    const std::vector<WhisperWord> beside = wordsOf(object.value(u"words").toArray());
    for (const WhisperWord &word : beside) {
        // Index 0 is the fallback, so a word that begins before the first segment is still kept.
        // The access below is valid because the empty list has already returned.
        std::size_t index = 0;
        for (std::size_t i = 0; i < starts.size(); ++i) {
            // The tolerance makes up for the word's start being a float: 2.3 is stored as about
            // 2.29999995, which would fall just short of a segment starting at 2.3 and land in the
            // one before.
            if (starts[i] <= double(word.start) + 1e-6)
                index = i;
        }
        result.segments[index].words.push_back(word);
    }
    // Runs last, when the words from both places are in their segments, since the search follows
    // their order in the text.
    for (WhisperSegment &segment : result.segments)
        spaceAsInText(segment.words, segment.text);
    return std::vector<WhisperResult>{std::move(result)};
}

// ---- The check ------------------------------------------------------------------------------

namespace {

// Whether a body is OpenAI's model list ({"data": [{"id": …}, …]}); its ids when it is.
std::optional<QStringList> modelList(const QByteArray &body)
{
    QJsonParseError parsed;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parsed);
    if (parsed.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonValue data = document.object().value(u"data");
    if (!data.isArray())
        return std::nullopt;
    QStringList ids;
    for (const QJsonValue &model : data.toArray()) {
        const QJsonValue id = model.toObject().value(u"id");
        // Entries without a string id are skipped. A list that ends up empty is still a list,
        // unlike nullopt, which means the body was something else.
        if (id.isString())
            ids.append(id.toString());
    }
    return ids;
}

// Tries the cheap question first, the model list, and falls back to transcribing a short silence.
// In the second case `models` stays empty, which tells createTranscriber() that there are no names
// to compare with. Problems are thrown; check() turns them into a text.
Task<WhisperServerRuntime::Check> checkServer(QNetworkAccessManager *network, WhisperServerRuntime::Server server,
                                              WhisperServerRuntime::Limits limits)
{
    WhisperServerRuntime::Check check;
    const std::optional<WhisperServerRuntime::Endpoints> endpoints = WhisperServerRuntime::endpoints(server.address);
    if (!endpoints)
        throw noAddress();
    if (endpoints->models) {
        const QUrl url = *endpoints->models;
        const Answer answer = co_await exchange(network, requestTo(url, server.key), std::nullopt, limits.maxReplyBytes,
                                                limits.checkSeconds);
        const int status = *answer.status;
        if (status == 200) {
            // A body that was cut off is not parsed, so that it is reported as such and not as the
            // answer of some other kind of server.
            check.models = answer.whole ? modelList(answer.body) : std::nullopt;
            if (!check.models)
                throw answer.whole ? notWhisper(url) : cutOff(url);
            check.running = true;
            co_return check;
        }
        // A server without a list (whisper-server answers 404) is asked for a transcription.
        if (status != 404 && status != 405)
            throw refusal(url, status, answer.body, server.key);
    }
    const QUrl url = endpoints->transcriptions;
    WhisperDecodingOptions options;
    const Form form = makeForm(std::vector<float>(kCheckSamples, 0.0f), QString(), options);
    const Answer answer = co_await exchange(network, formRequest(url, server.key, form.boundary), form.body,
                                            limits.maxReplyBytes, limits.checkSeconds);
    const int status = *answer.status;
    if (status != 200)
        throw refusal(url, status, answer.body, server.key);
    if (!answer.whole)
        throw cutOff(url);
    // The content does not matter here: silence may well give no segments. The answer just has to
    // have the shape of a transcription.
    if (!WhisperServerRuntime::results(answer.body, url, server.key))
        throw notWhisper(url);
    check.running = true;
    co_return check;
}

} // namespace

// Turns a runtime error, or the loss of the object whose signal was awaited, into the `problem`
// text. Other exceptions still reach the caller.
Task<WhisperServerRuntime::Check> WhisperServerRuntime::check(QNetworkAccessManager *network, Server server,
                                                              Limits limits)
{
    try {
        co_return co_await checkServer(network, std::move(server), limits);
    } catch (const WhisperRuntimeError &error) {
        Check failed;
        failed.problem = error.message();
        co_return failed;
    } catch (const SignalSourceDestroyed &) {
        Check failed;
        failed.problem = Tr::tr("%1 を確認できませんでした。").arg(section());
        co_return failed;
    }
}

// ---- The transcriber ------------------------------------------------------------------------

namespace {

// Calls that take their turn in the order they came; one holds the turn at a time.
class Turns
{
public:
    struct Wait
    {
        Turns *turns;
        bool await_ready() const noexcept
        {
            if (turns->m_busy)
                return false;
            // A free turn is taken right here without suspending; await_suspend() queues a call
            // only when the turn is busy.
            turns->m_busy = true;
            return true;
        }
        void await_suspend(std::coroutine_handle<> h) const { turns->m_waiting.push_back(h); }
        void await_resume() const noexcept {}
    };
    // Hands the turn on when it goes, however the call ends.
    class Held
    {
    public:
        // Must be created only by a call that has the turn, as its destructor passes it on
        // unconditionally.
        explicit Held(Turns *turns)
            : m_turns(turns)
        {}
        Held(const Held &) = delete;
        Held &operator=(const Held &) = delete;
        ~Held() { m_turns->pass(); }

    private:
        Turns *m_turns;
    };

    Wait take() { return Wait{this}; }

private:
    void pass()
    {
        if (m_waiting.empty()) {
            m_busy = false;
            return;
        }
        // m_busy is not cleared on the way. If A holds the turn while B and C wait, B is next; a
        // call D that arrives before B has resumed finds the turn busy and queues behind C.
        const std::coroutine_handle<> next = m_waiting.front();
        m_waiting.pop_front();
        detail::postResume(next); // the turn stays taken, now by the next call
    }

    bool m_busy = false;
    std::deque<std::coroutine_handle<>> m_waiting;
};

// Owned jointly by the transcriber and its running calls, so the queue and the settings outlive a
// transcriber dropped in mid-call. The network manager is not owned and has to live longer than
// the calls.
struct Shared
{
    QNetworkAccessManager *network = nullptr;
    QUrl url;
    QString model;
    QString key;
    WhisperServerRuntime::Limits limits;
    Turns turns;
};

class ServerTranscriber final : public WhisperTranscriber
{
public:
    explicit ServerTranscriber(std::shared_ptr<Shared> shared)
        : m_shared(std::move(shared))
    {}

    Task<std::vector<WhisperResult>> transcribe(std::vector<float> samples, WhisperDecodingOptions options) override
    {
        // run() is static and gets Shared by value, so the coroutine does not depend on this
        // object.
        return run(m_shared, std::move(samples), std::move(options));
    }

private:
    static Task<std::vector<WhisperResult>> run(std::shared_ptr<Shared> shared, std::vector<float> samples,
                                                WhisperDecodingOptions options);

    std::shared_ptr<Shared> m_shared;
};

Task<std::vector<WhisperResult>> ServerTranscriber::run(std::shared_ptr<Shared> shared, std::vector<float> samples,
                                                        WhisperDecodingOptions options)
{
    // Worked out before the samples are moved away below; the error text and the time limit both
    // need it.
    const double seconds = double(samples.size()) / kSampleRate;
    const qint64 wavBytes = 44 + qint64(samples.size()) * 2;
    // Measured before encoding and before queueing, so audio that is too long fails without
    // waiting for a turn. Three seconds, 48000 samples, come to 96044 bytes; the form's other
    // fields are not counted.
    if (wavBytes > shared->limits.maxRequestBytes)
        throw WhisperRuntimeError(Tr::tr("音声が長すぎて %1に送れません(%2 秒、上限 %3 MiB)。")
                                      .arg(section(), QString::number(seconds, 'f', 1),
                                           QString::number(shared->limits.maxRequestBytes >> 20)));
    // The samples move into the closure, since a copy would double a large buffer. `samples` is
    // empty or unspecified from here on.
    auto encode = [samples = std::move(samples), model = shared->model, options] {
        return makeForm(samples, model, options);
    };
    // The turn is taken in the order of the calls, before the audio is encoded on a worker, so the
    // requests go out in that order whichever encoding ends first.
    co_await shared->turns.take();
    // Held until the coroutine ends, parsing included. An exception from any step below releases
    // it too, so a failed call does not block those behind it.
    const Turns::Held held(&shared->turns);
    const Form form = co_await runInPool(std::move(encode));
    // Stands between encoding and sending, so a call cancelled while it was encoded does not reach
    // the server.
    co_await checkCancellation();
    // Longer audio is given more time: with 30 fixed seconds and 2 per second of audio, a clip of
    // 10 seconds would get 50.
    const double limit = shared->limits.fixedSeconds + shared->limits.secondsPerAudioSecond * seconds;
    const QUrl url = shared->url;
    Answer answer = co_await exchange(shared->network, formRequest(url, shared->key, form.boundary), form.body,
                                      shared->limits.maxReplyBytes, limit);
    if (*answer.status != 200)
        throw refusal(url, *answer.status, answer.body, shared->key);
    if (!answer.whole)
        throw cutOff(url);
    // Body, URL and key are captured by value, so the worker shares nothing with this frame.
    auto read = [body = std::move(answer.body), url, key = shared->key]() -> std::optional<std::vector<WhisperResult>> {
        return WhisperServerRuntime::results(body, url, key);
    };
    std::optional<std::vector<WhisperResult>> results = co_await runInPool(std::move(read));
    if (!results)
        throw notWhisper(url);
    co_return std::move(*results);
}

} // namespace

// The network manager is kept by address and must outlive this object and the transcribers it
// makes.
WhisperServerRuntime::WhisperServerRuntime(QNetworkAccessManager &network, ServerSource source, Limits limits)
    : m_network(&network)
    , m_source(std::move(source))
    , m_limits(limits)
{}

WhisperServerRuntime::~WhisperServerRuntime() = default;

Task<std::shared_ptr<WhisperTranscriber>> WhisperServerRuntime::createTranscriber(WhisperConfig config)
{
    // Members are copied before the first suspension; after it the coroutine does not touch `this`
    // again, so the runtime may be gone by then.
    QNetworkAccessManager *network = m_network;
    const Limits limits = m_limits;
    // The source is asked anew for each transcriber. One that already exists keeps the address and
    // key it was made with.
    Server server = co_await m_source();
    const std::optional<Endpoints> endpoints = WhisperServerRuntime::endpoints(server.address);
    if (!endpoints)
        throw noAddress();
    const Check found = co_await checkServer(network, server, limits);
    // The name must match an id in the list exactly, including case. A server without a list
    // accepts any name at this point.
    if (found.models && !found.models->contains(config.model)) {
        // At most ten names are shown, to keep the message readable.
        const QString listed =
            found.models->isEmpty() ? Tr::tr("なし") : found.models->mid(0, 10).join(QStringLiteral(", "));
        const QString model = config.model.isEmpty() ? Tr::tr("(未設定)") : config.model;
        throw WhisperRuntimeError(Tr::tr("%1 %2 にモデル「%3」がありません(あるモデル: %4)。")
                                      .arg(section(), ServerText::serverOf(endpoints->transcriptions), model, listed)
                                  + u' ' + checkModel());
    }
    auto shared = std::make_shared<Shared>();
    shared->network = network;
    shared->url = endpoints->transcriptions;
    shared->model = config.model;
    shared->key = server.key;
    shared->limits = limits;
    co_return std::make_shared<ServerTranscriber>(std::move(shared));
}

// ---- The choice -----------------------------------------------------------------------------

SelectedWhisperRuntime::SelectedWhisperRuntime(std::function<bool()> serverSet, std::shared_ptr<WhisperRuntime> server,
                                               std::shared_ptr<WhisperRuntime> otherwise)
    : m_serverSet(std::move(serverSet))
    , m_server(std::move(server))
    , m_otherwise(std::move(otherwise))
{}

const WhisperRuntime &SelectedWhisperRuntime::current() const
{
    // The setting is read at each call, so a change takes effect without a new object. Both
    // runtimes are dereferenced unchecked and must not be null.
    return m_serverSet() ? *m_server : *m_otherwise;
}

Task<std::shared_ptr<WhisperTranscriber>> SelectedWhisperRuntime::createTranscriber(WhisperConfig config)
{
    // Chosen here again because current() returns a const reference and createTranscriber() is not
    // const. This function is no coroutine: the choice is fixed at the call, and the task comes
    // straight from the chosen runtime.
    WhisperRuntime &runtime = m_serverSet() ? *m_server : *m_otherwise;
    return runtime.createTranscriber(std::move(config));
}

bool SelectedWhisperRuntime::readsLocalModels() const
{
    // The answer can change along with the setting, so it should be asked for when needed, not
    // remembered.
    return current().readsLocalModels();
}

} // namespace tovra
