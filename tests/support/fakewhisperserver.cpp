/*
 * Plays a Whisper transcription server over local HTTP. A POST body is cut into form parts, its
 * file part is decoded to float samples, and the checked request is stored before the current
 * answer function turns it into a response. The default answer finds where sound starts in the
 * samples and moves a fixed word list there, so its timings follow the audio received. The answer
 * function and the count of final passes are state kept from one request to the next.
 */
#include "fakewhisperserver.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>
#include <cstring>

namespace tovra::test {

namespace {

// The name must be given in lower case, since only the line's own name is lowered. Splitting at LF
// leaves a CR on each line, which trimming removes. The first match wins, and a missing header
// gives an empty value.
QByteArray headerValue(const QByteArray &headers, const QByteArray &name)
{
    for (const QByteArray &line : headers.split('\n')) {
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == name)
            return line.mid(colon + 1).trimmed();
    }
    return {};
}

// A parameter of a header value ("form-data; name=\"file\"; filename=\"a.wav\"").
std::optional<QByteArray> parameter(const QByteArray &value, const QByteArray &name)
{
    for (const QByteArray &piece : value.split(';')) {
        const QByteArray trimmed = piece.trimmed();
        // Matching from the start of the piece, with the equals sign, keeps a search for "name"
        // from finding "filename=".
        if (!trimmed.startsWith(name + '='))
            continue;
        QByteArray found = trimmed.mid(name.size() + 1);
        // Quotes come off only as a pair; the size check keeps a lone quote from counting as both
        // the opening and the closing one.
        if (found.size() >= 2 && found.startsWith('"') && found.endsWith('"'))
            found = found.mid(1, found.size() - 2);
        return found;
    }
    return std::nullopt;
}

// Reading through unsigned char keeps bytes from 0x80 up from being sign-extended. The bytes 80 3E
// 00 00 give 0x3E80, which is 16000.
quint32 le32(const char *p)
{
    const auto *u = reinterpret_cast<const unsigned char *>(p);
    return quint32(u[0]) | (quint32(u[1]) << 8) | (quint32(u[2]) << 16) | (quint32(u[3]) << 24);
}

quint16 le16(const char *p)
{
    const auto *u = reinterpret_cast<const unsigned char *>(p);
    return quint16(u[0] | (u[1] << 8));
}

QJsonArray wordsJSON(const QList<ClipWord> &words, bool spaced, double shift)
{
    QJsonArray array;
    bool first = true;
    for (const ClipWord &word : words) {
        // OpenAI lists words without their blanks; the faster-whisper servers keep the leading one.
        const QString text = spaced && !first ? u' ' + word.text : word.text;
        array.append(QJsonObject{{QStringLiteral("word"), text},
                                 {QStringLiteral("start"), word.start + shift},
                                 {QStringLiteral("end"), word.end + shift},
                                 {QStringLiteral("probability"), 0.9}});
        first = false;
    }
    return array;
}

// Spaced text starts with a blank, as in " go forward", and an empty spaced list still gives that
// single blank. Unspaced words are joined with nothing between them.
QString joinedText(const QList<ClipWord> &words, bool spaced)
{
    QStringList texts;
    for (const ClipWord &word : words)
        texts << word.text;
    return (spaced ? QStringLiteral(" ") : QString()) + texts.join(spaced ? QStringLiteral(" ") : QString());
}

} // namespace

std::optional<QList<FormPart>> parseForm(const QByteArray &contentType, const QByteArray &body)
{
    if (!contentType.trimmed().toLower().startsWith("multipart/form-data"))
        return std::nullopt;
    const std::optional<QByteArray> boundary = parameter(contentType, "boundary");
    // 70 characters is the longest boundary the multipart format allows.
    if (!boundary || boundary->isEmpty() || boundary->size() > 70)
        return std::nullopt;
    const QByteArray delimiter = "--" + *boundary;
    if (!body.startsWith(delimiter + "\r\n"))
        return std::nullopt;
    QList<FormPart> parts;
    // Here and at each turn of the loop, this is the offset of the first byte of a part's head.
    // With boundary "abc" the delimiter "--abc" has 5 bytes and its line end 2, so the first head
    // starts at 7.
    qsizetype at = delimiter.size() + 2;
    for (;;) {
        const qsizetype headEnd = body.indexOf("\r\n\r\n", at);
        if (headEnd < 0)
            return std::nullopt;
        const QByteArray head = body.mid(at, headEnd - at);
        // The CRLF before a delimiter belongs to the delimiter and not to the value. Searching
        // right after the blank line also finds it when the value is empty.
        const qsizetype next = body.indexOf("\r\n" + delimiter, headEnd + 4);
        if (next < 0)
            return std::nullopt;
        const QByteArray disposition = headerValue(head, "content-disposition");
        if (!disposition.startsWith("form-data"))
            return std::nullopt;
        FormPart part;
        const std::optional<QByteArray> name = parameter(disposition, "name");
        if (!name || name->isEmpty())
            return std::nullopt;
        part.name = *name;
        part.filename = parameter(disposition, "filename").value_or(QByteArray());
        part.type = headerValue(head, "content-type");
        part.value = body.mid(headEnd + 4, next - headEnd - 4);
        parts.append(part);
        at = next + 2 + delimiter.size();
        // The closing delimiter must be the very end of the body, so trailing bytes after it make
        // the whole form fail.
        if (body.mid(at, 4) == "--\r\n" && at + 4 == body.size())
            return parts;
        if (body.mid(at, 2) != "\r\n")
            return std::nullopt;
        at += 2;
    }
}

std::optional<std::vector<float>> wavSamples(const QByteArray &wav)
{
    // The length check comes first because the comparisons here and the field reads below reach up
    // to byte 43.
    if (wav.size() < 44 || std::memcmp(wav.constData(), "RIFF", 4) != 0
        || std::memcmp(wav.constData() + 8, "WAVEfmt ", 8) != 0 || std::memcmp(wav.constData() + 36, "data", 4) != 0)
        return std::nullopt;
    const char *p = wav.constData();
    // Both sizes are checked against the real length: one second of audio is 32000 data bytes in a
    // 32044-byte file, with 32036 in the RIFF size field. The byte rate of 32000 is 16000 samples
    // of 2 bytes.
    if (le32(p + 4) != quint32(wav.size() - 8) || le32(p + 16) != 16 || le16(p + 20) != 1 || le16(p + 22) != 1
        || le32(p + 24) != 16000 || le32(p + 28) != 32000 || le16(p + 32) != 2 || le16(p + 34) != 16
        || le32(p + 40) != quint32(wav.size() - 44))
        return std::nullopt;
    std::vector<float> samples(std::size_t(wav.size() - 44) / 2);
    // Dividing by 32768 maps the 16-bit range to -1.0 up to just under 1.0.
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = float(qint16(le16(p + 44 + 2 * i))) / 32768.0f;
    return samples;
}

// The order of the list matters: the default answer takes the clips by index. Within a clip, both
// languages have the same number of words with the same times, so placement works alike for
// either.
const QList<KnownClip> &knownClips()
{
    // The times follow each recording's loudness, 100 ms at a time.
    static const QList<KnownClip> clips{
        {QStringLiteral("goforward.raw"),
         {{QStringLiteral("go"), 0.50, 0.72},
          {QStringLiteral("forward"), 0.78, 1.15},
          {QStringLiteral("ten"), 1.20, 1.55},
          {QStringLiteral("meters"), 1.60, 2.30}},
         {{QStringLiteral("前へ"), 0.50, 0.72},
          {QStringLiteral("進んで"), 0.78, 1.15},
          {QStringLiteral("十"), 1.20, 1.55},
          {QStringLiteral("メートル"), 1.60, 2.30}}},
        {QStringLiteral("something.raw"),
         {{QStringLiteral("go"), 0.42, 0.62},
          {QStringLiteral("somewhere"), 0.65, 1.25},
          {QStringLiteral("and"), 1.30, 1.45},
          {QStringLiteral("do"), 1.48, 1.62},
          {QStringLiteral("something"), 1.65, 2.20}},
         {{QStringLiteral("どこかへ"), 0.42, 0.62},
          {QStringLiteral("行って"), 0.65, 1.25},
          {QStringLiteral("何か"), 1.30, 1.45},
          {QStringLiteral("を"), 1.48, 1.62},
          {QStringLiteral("して"), 1.65, 2.20}}},
    };
    return clips;
}

std::optional<double> speechOnset(const std::vector<float> &samples)
{
    constexpr std::size_t window = 1600;
    // Windows do not overlap, so the onset is a multiple of 0.1 s: a first loud window at sample
    // 8000 gives 0.5. A remainder shorter than a window is not measured, and input under 1600
    // samples gives none.
    for (std::size_t at = 0; at + window <= samples.size(); at += window) {
        double sum = 0;
        for (std::size_t i = at; i < at + window; ++i)
            sum += double(samples[i]) * double(samples[i]);
        if (std::sqrt(sum / double(window)) > 0.01)
            return double(at) / 16000.0;
    }
    return std::nullopt;
}

// The ghost words get a segment of their own with a high no-speech probability, but stay out of
// the full text and the duration. In the text-only shape they do not appear at all.
QByteArray FakeWhisperServer::verboseJSON(const QList<ClipWord> &words, bool spaced, Shape shape, double noSpeechProb,
                                          const QList<ClipWord> &ghost)
{
    const QString text = joinedText(words, spaced);
    if (shape == Shape::TextOnly)
        return QJsonDocument(QJsonObject{{QStringLiteral("text"), text}}).toJson(QJsonDocument::Compact);
    // An empty word list still makes a segment, with both times 0, because first() and last() must
    // not be called on an empty list.
    auto segment = [&](const QList<ClipWord> &of, double noSpeech, int id) {
        QJsonObject object{
            {QStringLiteral("id"), id},
            {QStringLiteral("seek"), 0},
            {QStringLiteral("start"), of.isEmpty() ? 0.0 : of.first().start},
            {QStringLiteral("end"), of.isEmpty() ? 0.0 : of.last().end},
            {QStringLiteral("text"), joinedText(of, spaced)},
            {QStringLiteral("tokens"), QJsonArray{50364, 220}},
            {QStringLiteral("temperature"), 0.0},
            {QStringLiteral("avg_logprob"), -0.25},
            {QStringLiteral("compression_ratio"), 1.1},
            {QStringLiteral("no_speech_prob"), noSpeech},
        };
        if (shape == Shape::SegmentWords)
            object.insert(QStringLiteral("words"), wordsJSON(of, spaced, 0));
        return object;
    };
    QJsonArray segments{segment(words, noSpeechProb, 0)};
    if (!ghost.isEmpty())
        segments.append(segment(ghost, 0.95, 1));
    QJsonObject body{{QStringLiteral("task"), QStringLiteral("transcribe")},
                     {QStringLiteral("language"), spaced ? QStringLiteral("english") : QStringLiteral("japanese")},
                     {QStringLiteral("duration"), words.isEmpty() ? 0.0 : words.last().end},
                     {QStringLiteral("text"), text},
                     {QStringLiteral("segments"), segments}};
    // In this shape the ghost's words stand in the same list as the spoken ones, so only their
    // times tell which segment they belong to.
    if (shape == Shape::TopLevelWords)
        body.insert(QStringLiteral("words"), wordsJSON(words + ghost, spaced, 0));
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

// The handler keeps a pointer to this object, so the object must stay in place while the server
// can call it.
FakeWhisperServer::FakeWhisperServer()
{
    m_server.setHandler([this](const LocalHTTPServer::Request &request) { return serve(request); });
    answerKnownClips(Shape::SegmentWords);
}

QString FakeWhisperServer::address() const
{
    return m_server.baseURL().toString(QUrl::StripTrailingSlash) + QStringLiteral("/v1");
}

void FakeWhisperServer::answerKnownClips(Shape shape)
{
    m_answer = [this, shape](const TranscriptionRequest &request) {
        const QList<KnownClip> &clips = knownClips();
        // The index is taken before the count goes up, so passes without word timings hear the
        // same clip as the next final pass. Once the clips run out, the last one repeats: final
        // passes take 0, 1, 1 and so on.
        const int index = std::min(int(clips.size()) - 1, m_finalPasses);
        if (request.wordTimings())
            ++m_finalPasses;
        // A request without a language field falls to English.
        const bool japanese = request.fields.value("language").value(0) == "ja";
        const KnownClip &clip = clips.at(index);
        const QList<ClipWord> &words = japanese ? clip.japanese : clip.english;
        QList<ClipWord> placed;
        QList<ClipWord> ghost;
        const std::optional<double> onset = speechOnset(request.samples);
        const double heard = double(request.samples.size()) / 16000.0;
        if (onset) {
            // With the first word at 0.50 and an onset of 0.8, every word moves by 0.3, so
            // "forward" runs from 1.08 to 1.45.
            const double shift = *onset - words.first().start;
            for (const ClipWord &word : words) {
                // Words that would end after the audio received are left out: at shift 0 and 1.5 s
                // heard, "ten", ending at 1.55, is dropped. The small tolerance absorbs rounding.
                if (word.end + shift <= heard + 1e-6)
                    placed.append({word.text, word.start + shift, word.end + shift});
            }
            // A stretch the measures mark as no speech, which the engine must leave out.
            if (!placed.isEmpty() && placed.last().end + 0.2 <= heard)
                ghost.append({japanese ? QStringLiteral("幽霊") : QStringLiteral("ghost"), placed.last().end + 0.1,
                              placed.last().end + 0.2});
        }
        // Without an onset both lists are empty, and the reply is still a valid body with one
        // wordless segment.
        return json(verboseJSON(placed, !japanese, shape, 0.01, ghost));
    };
}

LocalHTTPServer::Response FakeWhisperServer::serve(const LocalHTTPServer::Request &request)
{
    const QByteArray path = request.url().path().toUtf8();
    if (request.method == "GET" && path == "/v1/models") {
        if (!listsModels)
            return LocalHTTPServer::answer(404, "text/plain", "File Not Found (/v1/models)");
        QJsonArray data;
        for (const QString &model : models)
            data.append(QJsonObject{{QStringLiteral("id"), model},
                                    {QStringLiteral("object"), QStringLiteral("model")},
                                    {QStringLiteral("owned_by"), QStringLiteral("tests")}});
        return json(QJsonDocument(
                        QJsonObject{{QStringLiteral("object"), QStringLiteral("list")}, {QStringLiteral("data"), data}})
                        .toJson(QJsonDocument::Compact));
    }
    if (request.method != "POST" || (path != "/v1/audio/transcriptions" && path != "/inference"))
        return LocalHTTPServer::answer(404, "text/plain", "File Not Found (" + path + ")");
    const std::optional<QList<FormPart>> parts = parseForm(request.headers.value("content-type"), request.body);
    TranscriptionRequest received;
    received.authorization = request.headers.value("authorization");
    std::optional<std::vector<float>> samples;
    int files = 0;
    for (const FormPart &part : parts.value_or(QList<FormPart>())) {
        if (part.name == "file") {
            ++files;
            // A file part without a filename is counted but leaves the samples unset, so the
            // request is refused below.
            if (!part.filename.isEmpty())
                samples = wavSamples(part.value);
            continue;
        }
        // Repeated fields collect in the order sent, which is why the format check below compares
        // a whole list: the format must be given exactly once.
        received.fields[part.name].append(part.value);
    }
    if (!parts || files != 1 || !samples
        || received.fields.value("response_format") != QByteArrayList{"verbose_json"}) {
        ++m_malformed;
        return json(R"({"error":{"message":"malformed request","type":"invalid_request_error"}})", 400);
    }
    received.samples = std::move(*samples);
    // Stored before answering, so the list already holds this request when the answer function
    // runs. Malformed requests never get here.
    m_transcriptions.append(received);
    return m_answer(received);
}

} // namespace tovra::test
