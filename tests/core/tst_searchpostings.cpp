#include "core/records/recordjson.h"
#include "core/records/searchpostings.h"

#include <QCryptographicHash>
#include <QTest>

#include <memory>
#include <vector>

using namespace tovra;

Q_DECLARE_METATYPE(tovra::TranscriptSession)

// What SearchPostings::store writes is the index's stored format: the bytes of every part, of the
// list of grams and of every chunk of texts are fixed for a given session. The digests below are
// those of the bytes as the index has always written them, over sessions that reach each way of
// coding (gaps and bitmaps of entries, one position a byte and escaped positions, far positions,
// every length of scalar, lone surrogates, U+0000, folding, many chunks, the entries' limit of
// one byte each, empty texts).
class TestSearchPostings : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void storedBytesAreTheIndexFormat_data();
    void storedBytesAreTheIndexFormat();
    void fileTextsAreStoredAsTheirRecord_data();
    void fileTextsAreStoredAsTheirRecord();
    void packedRowsReadAsTheyWere();
    void textsRowsHoldTheirChunks();
    void chunksReadWithTheDictionaryTheyName();
    void dictionaryIsTakenOnlyAsStored();
    void rowsAreTheIndexFormat();
};

namespace {

// A small generator of its own, so that the sessions never change with a library's.
class Lcg
{
public:
    explicit Lcg(quint32 seed)
        : m_state(seed)
    {}
    quint32 next(quint32 bound)
    {
        m_state = m_state * 1664525u + 1013904223u;
        return (m_state >> 8) % bound;
    }

private:
    quint32 m_state;
};

QUuid idOf(quint32 n)
{
    return QUuid(n, 0x1234, 0x5678, 0x9a, 0xbc, 0xde, 0xf0, uchar(n), uchar(n >> 8), uchar(n >> 16), 0x42);
}

// A text of `length` pieces drawn from `alphabet`.
QString textOf(Lcg &random, const QStringList &alphabet, int length)
{
    QString text;
    for (int i = 0; i < length; ++i)
        text += alphabet[int(random.next(quint32(alphabet.size())))];
    return text;
}

TranscriptSession sessionOf(quint32 seed, const QStringList &alphabet, int lines, int lineLength, int chats)
{
    Lcg random(seed);
    TranscriptSession session;
    session.id = idOf(seed);
    session.title = QStringLiteral("Weekly Review 週次");
    session.eventTitle = QStringLiteral("ΣΊΣΥΦΟΣ Planning");
    session.attendees = QList<QString>{QStringLiteral("Ann"), QStringLiteral("Bob")};
    session.summary = textOf(random, alphabet, 40);
    for (int i = 0; i < lines; ++i) {
        TranscriptSegment segment;
        segment.id = idOf(seed * 7919u + quint32(i));
        const int length = lineLength <= 0 ? 0 : 1 + int(random.next(quint32(lineLength * 2)));
        segment.text = textOf(random, alphabet, length);
        session.segments.append(segment);
    }
    for (int i = 0; i < chats; ++i) {
        ChatMessage message;
        message.id = idOf(seed * 104729u + quint32(i));
        message.text = textOf(random, alphabet, 1 + int(random.next(60)));
        session.chat.append(message);
    }
    return session;
}

// Ids as the program makes them (version 4, RFC 4122's variant), or as it never does (version 5).
QUuid randomIdOf(quint32 n)
{
    return QUuid(n * 2654435761u, quint16(n), 0x4000 | quint16(n >> 4 & 0x0FFF), uchar(0x80 | (n & 0x3F)),
                 uchar(n >> 8), uchar(n >> 16), 0xde, 0xf0, uchar(n), uchar(n >> 24), 0x42);
}

// The ids of a session's lines: random ones of a fixed making (some of their bytes the same in
// each), random ones as QUuid makes them, or the first kind but for one line's, of another version.
enum class LineIds { Fixed, Made, OneOther };

// Sessions of many lines and their chunks as store() makes them (unpacked), with such ids.
std::vector<QByteArray> chunksOf(quint32 firstSeed, int sessions, LineIds ids)
{
    const QStringList words{QStringLiteral("来期の"),     QStringLiteral("予算"), QStringLiteral("について"),
                            QStringLiteral("確認します"), QStringLiteral("、"),   QStringLiteral("roadmap "),
                            QStringLiteral("review "),    QStringLiteral("the "), QStringLiteral("OK。")};
    std::vector<QByteArray> chunks;
    for (int s = 0; s < sessions; ++s) {
        TranscriptSession session = sessionOf(firstSeed + quint32(s), words, 600, 12, 4);
        for (qsizetype i = 0; i < session.segments.size(); ++i)
            session.segments[i].id = ids == LineIds::Made ? QUuid::createUuid() : randomIdOf(quint32(s * 1000 + i));
        if (ids == LineIds::OneOther && !session.segments.isEmpty())
            session.segments[session.segments.size() / 2].id = idOf(quint32(s));
        for (const auto &[first, chunk] : SearchPostings::store(session).chunks)
            chunks.push_back(chunk);
    }
    return chunks;
}

std::shared_ptr<const SearchPostings::ChunkDictionary> trainedOn(const std::vector<QByteArray> &chunks)
{
    const std::vector<QByteArrayView> views(chunks.begin(), chunks.end());
    return SearchPostings::ChunkDictionary::train(views);
}

// A session of lines that hold every UTF-16 code unit in order (each scalar of the BMP, lone
// surrogates, and one pair where U+DBFF meets U+DC00), then backwards, then mixed with ASCII.
TranscriptSession everyUnitSession()
{
    TranscriptSession session;
    session.id = idOf(99);
    QString forward;
    QString backward;
    QString mixed;
    for (int u = 0; u < 0x10000; ++u) {
        forward.append(QChar(char16_t(u)));
        backward.prepend(QChar(char16_t(u)));
        if (u % 97 == 0) {
            mixed.append(QChar(char16_t(u)));
            mixed.append(QLatin1Char(char('A' + u % 26)));
        }
    }
    for (const QString &text : {forward, backward, mixed}) {
        TranscriptSegment segment;
        segment.id = idOf(quint32(session.segments.size()));
        segment.text = text;
        session.segments.append(segment);
    }
    return session;
}

QByteArray digestOf(const SearchPostings::Stored &stored)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    const auto add = [&hash](QByteArrayView bytes) {
        const qint64 size = bytes.size();
        hash.addData(QByteArrayView(reinterpret_cast<const char *>(&size), sizeof size));
        hash.addData(bytes);
    };
    for (const QByteArray &part : stored.parts)
        add(part);
    add(stored.grams);
    for (const auto &[first, chunk] : stored.chunks) {
        add(QByteArray::number(first));
        add(chunk);
    }
    add(QByteArray::number(stored.entries));
    return hash.result().toHex().left(32);
}

} // namespace

void TestSearchPostings::storedBytesAreTheIndexFormat_data()
{
    QTest::addColumn<TranscriptSession>("session");
    QTest::addColumn<QByteArray>("digest");
    const QStringList english{QStringLiteral("the "), QStringLiteral("Budget "), QStringLiteral("plan"),
                              QStringLiteral("ing "), QStringLiteral("REVIEW "), QStringLiteral("a"),
                              QStringLiteral("b"),    QStringLiteral(", "),      QStringLiteral("x")};
    const QStringList japanese{QStringLiteral("来期"), QStringLiteral("予算"), QStringLiteral("について"),
                               QStringLiteral("確認"), QStringLiteral("、"),   QStringLiteral("見直し"),
                               QStringLiteral(" "),    QStringLiteral("OK"),   QStringLiteral("ｶﾅ")};
    const QStringList odd{QStringLiteral("\U0001F600"),
                          QStringLiteral("\U00020BB7"),
                          QString(QChar(0xD800)),
                          QString(QChar(0xDC00)),
                          QString(QChar(0)),
                          QStringLiteral("Ǆ"),
                          QStringLiteral("ß"),
                          QStringLiteral("Ω"),
                          QStringLiteral("\u0130"),
                          QStringLiteral("é"),
                          QStringLiteral("\""),
                          QStringLiteral("z")};
    const QStringList tiny{QStringLiteral("a"), QStringLiteral("b")};
    QTest::newRow("empty") << sessionOf(1, english, 0, 0, 0) << QByteArray("c41fe77603bbfe8857a5fe5025865f32");
    QTest::newRow("empty lines") << sessionOf(2, english, 5, 0, 1) << QByteArray("407e6f98c6ed23fb1a60097f1ad7431b");
    QTest::newRow("english") << sessionOf(3, english, 40, 8, 3) << QByteArray("6b6cd3889b6135d81d174be0543cf385");
    QTest::newRow("japanese") << sessionOf(4, japanese, 120, 12, 2) << QByteArray("ba13329d03880275e664def920305363");
    QTest::newRow("odd scalars") << sessionOf(5, odd, 60, 20, 4) << QByteArray("f6b4bf51ad69f317f828f9b8d3ea205e");
    QTest::newRow("far positions") << sessionOf(6, english, 12, 200, 0)
                                   << QByteArray("b61139e7aa76f790fcdbe728a4add723");
    QTest::newRow("bitmaps of entries") << sessionOf(7, tiny, 900, 3, 5)
                                        << QByteArray("88eede55b1afe63af8bf8b9cc81778b2");
    QTest::newRow("many chunks") << sessionOf(8, japanese, 700, 30, 20)
                                 << QByteArray("b5878804fc3662135e00f5bb3ac13cf7");
    // Lines of up to 10^5 scalars: positions and gaps of several bytes, grams held thousands of
    // times in one entry.
    QTest::newRow("long lines") << sessionOf(9, odd, 3, 50000, 1) << QByteArray("0e107c9ed3cfa013baf8ca8f4a93a7bb");
    QTest::newRow("every code unit") << everyUnitSession() << QByteArray("85ed52969a8754797c651522ac05fa77");
    QTest::newRow("long japanese lines") << sessionOf(10, japanese, 4, 30000, 0)
                                         << QByteArray("6e41b4d2d23827acab3e6a5c8474cc73");
}

void TestSearchPostings::storedBytesAreTheIndexFormat()
{
    QFETCH(TranscriptSession, session);
    QFETCH(QByteArray, digest);
    const SearchPostings::Stored stored = SearchPostings::store(session);
    QCOMPARE(stored.entries, 1 + session.segments.size() + session.chat.size());
    QCOMPARE(digestOf(stored), digest);
}

void TestSearchPostings::fileTextsAreStoredAsTheirRecord_data()
{
    // Session files, each as the program writes it (a lone surrogate written as U+FFFD) or with
    // texts written with JSON's escapes.
    QTest::addColumn<QByteArray>("file");
    const QStringList english{QStringLiteral("the "), QStringLiteral("Budget "), QStringLiteral("REVIEW "),
                              QStringLiteral("plan"), QStringLiteral(", "),      QStringLiteral("x")};
    const QStringList japanese{QStringLiteral("来期"), QStringLiteral("予算"), QStringLiteral("について"),
                               QStringLiteral("、"),   QStringLiteral("ｶﾅ"),   QStringLiteral("OK")};
    const QStringList odd{
        QStringLiteral("\U0001F600"), QStringLiteral("\U00020BB7"), QString(QChar(0xD800)),   QString(QChar(0)),
        QStringLiteral("Ǆ"),          QStringLiteral("ß"),          QStringLiteral("\u0130"), QStringLiteral("\uFEFF"),
        QStringLiteral("\"\\\n\t"),   QStringLiteral("z")};
    const auto fileOf = [](const TranscriptSession &session) { return *json::encodeSessionFile(session); };
    QTest::newRow("nothing") << fileOf(sessionOf(1, english, 0, 0, 0));
    QTest::newRow("empty lines") << fileOf(sessionOf(2, english, 5, 0, 1));
    QTest::newRow("english") << fileOf(sessionOf(3, english, 40, 8, 3));
    QTest::newRow("japanese") << fileOf(sessionOf(4, japanese, 120, 12, 2));
    QTest::newRow("emoji, U+0000 and other odd scalars") << fileOf(sessionOf(5, odd, 60, 20, 4));
    QTest::newRow("chat messages, no lines") << fileOf(sessionOf(6, japanese, 0, 0, 7));
    QTest::newRow("many chunks") << fileOf(sessionOf(8, japanese, 700, 30, 20));
    // Of up to 10^5 scalars each.
    QTest::newRow("long lines") << fileOf(sessionOf(9, odd, 3, 50000, 1));
    TranscriptSession bare = sessionOf(10, english, 3, 4, 1);
    bare.eventTitle.reset();
    bare.attendees.reset();
    bare.summary.reset();
    QTest::newRow("a header of the title alone") << fileOf(bare);
    // Texts (a line's, a message's, the title, an attendee) marked, then written with escapes.
    TranscriptSession marked = sessionOf(11, japanese, 6, 5, 2);
    marked.segments[1].text = QStringLiteral("<line>");
    marked.segments[4].text = QStringLiteral("<line>");
    marked.chat[1].text = QStringLiteral("<line>");
    marked.title = QStringLiteral("<title>");
    marked.attendees->append(QStringLiteral("<title>"));
    QByteArray escaped = fileOf(marked);
    escaped.replace("<line>", R"(a\n\t\u00e9\ud83d\ude00\u0000b\"\\\/\u0041\u3042\u0000)");
    escaped.replace("<title>", R"(\u5b9a\u4f8b\u0000\ud83d\ude00\t)");
    QTest::newRow("escapes") << escaped;
}

void TestSearchPostings::fileTextsAreStoredAsTheirRecord()
{
    // What the index stores of a file's texts, read as the file holds them, is byte for byte what
    // it stores of the record the file holds; the texts' UTF-16 units, by which a session too
    // long to keep is told, are the record's.
    QFETCH(QByteArray, file);
    QByteArray padded = file + QByteArray(json::kSessionFilePadding, '\0');
    const QByteArrayView bytes(padded.constData(), file.size());
    QString why;
    const std::optional<TranscriptSession> record = json::decodePaddedSessionFile(bytes, &why);
    QVERIFY2(record, qPrintable(why));
    const std::optional<SearchedTexts> texts = json::decodePaddedSearchedTexts(bytes, &why);
    QVERIFY2(texts, qPrintable(why));
    const SearchPostings::Stored fromRecord = SearchPostings::store(*record);
    const SearchPostings::Stored fromTexts = SearchPostings::store(*texts);
    QCOMPARE(fromTexts.entries, fromRecord.entries);
    for (int b = 0; b < SearchPostings::buckets; ++b)
        QCOMPARE(fromTexts.parts[size_t(b)], fromRecord.parts[size_t(b)]);
    QCOMPARE(fromTexts.grams, fromRecord.grams);
    QCOMPARE(fromTexts.chunks, fromRecord.chunks);
    qsizetype lineUnits = 0;
    for (const TranscriptSegment &line : record->segments)
        lineUnits += line.text.size();
    qsizetype messageUnits = 0;
    for (const ChatMessage &message : record->chat)
        messageUnits += message.text.size();
    QCOMPARE(texts->lines.units(), lineUnits);
    QCOMPARE(texts->messages.units(), messageUnits);
}

void TestSearchPostings::packedRowsReadAsTheyWere()
{
    // Every block's row of a bucket, of sessions of every kind of coding, reads back byte for byte
    // (packed as its streams), as does a row an earlier version packed whole; a row cut short is
    // damage, never another row.
    const QStringList english{QStringLiteral("the "), QStringLiteral("Budget "), QStringLiteral("plan"),
                              QStringLiteral("ing "), QStringLiteral("a"),       QStringLiteral("x")};
    const QStringList japanese{QStringLiteral("来期"), QStringLiteral("予算"), QStringLiteral("について"),
                               QStringLiteral("確認"), QStringLiteral("、"),   QStringLiteral("OK")};
    const QStringList tiny{QStringLiteral("a"), QStringLiteral("b")};
    std::vector<SearchPostings::Stored> sessions;
    sessions.push_back(SearchPostings::store(sessionOf(11, english, 40, 8, 3)));
    sessions.push_back(SearchPostings::store(sessionOf(12, japanese, 300, 12, 2)));
    sessions.push_back(SearchPostings::store(sessionOf(13, english, 12, 200, 0)));
    sessions.push_back(SearchPostings::store(sessionOf(14, tiny, 900, 3, 5)));
    sessions.push_back(SearchPostings::store(sessionOf(15, japanese, 0, 0, 0)));
    qsizetype streamed = 0;
    QByteArray room;
    for (int bucket = 0; bucket < SearchPostings::buckets; ++bucket) {
        std::array<QByteArrayView, SearchPostings::blockSessions> parts{};
        for (size_t s = 0; s < sessions.size(); ++s)
            parts[s * 9] = sessions[s].parts[size_t(bucket)];
        const QByteArray row = SearchPostings::rowOf(parts);
        const QByteArray packed = SearchPostings::packRow(row);
        const std::optional<QByteArrayView> read = SearchPostings::unpackRow(packed, room);
        QVERIFY(read);
        QCOMPARE(read->toByteArray(), row);
        if (row.isEmpty())
            continue;
        if (packed.front() == '\xFE') {
            ++streamed;
            QVERIFY(!SearchPostings::unpackRow(QByteArrayView(packed).chopped(1), room));
        }
        const QByteArray frame = SearchPostings::packChunk(row);
        if (frame.size() < row.size()) {
            const std::optional<QByteArrayView> whole = SearchPostings::unpackRow('\xFF' + frame, room);
            QVERIFY(whole);
            QCOMPARE(whole->toByteArray(), row);
        }
    }
    // The rows of the larger sessions are packed as their streams.
    QVERIFY(streamed > 0);
}

void TestSearchPostings::textsRowsHoldTheirChunks()
{
    // A session's row of texts gives back its chunks as stored() made and packed them, each with
    // its first entry; bytes that are no such row are refused, never read past.
    const QStringList words{QStringLiteral("予算"), QStringLiteral("review "), QStringLiteral("😀"),
                            QStringLiteral("確認")};
    for (const quint32 seed : {1u, 2u, 3u}) {
        SearchPostings::Stored stored = SearchPostings::store(sessionOf(seed, words, int(seed) * 300, 40, 3));
        QVERIFY(!stored.chunks.isEmpty());
        for (auto &chunk : stored.chunks)
            chunk.second = SearchPostings::packChunk(chunk.second);
        const QByteArray row = SearchPostings::textsRow(stored.chunks);
        std::vector<std::pair<qsizetype, QByteArrayView>> read;
        QVERIFY(SearchPostings::chunksOfRow(row, read));
        QCOMPARE(qsizetype(read.size()), stored.chunks.size());
        for (size_t c = 0; c < read.size(); ++c) {
            QCOMPARE(read[c].first, stored.chunks[qsizetype(c)].first);
            QCOMPARE(read[c].second.toByteArray(), stored.chunks[qsizetype(c)].second);
        }
        // Cut anywhere, one byte more, or no row at all.
        for (qsizetype cut = 0; cut < row.size(); cut += std::max<qsizetype>(1, row.size() / 97))
            QVERIFY2(!SearchPostings::chunksOfRow(row.first(cut), read), qPrintable(QString::number(cut)));
        QVERIFY(!SearchPostings::chunksOfRow(row + 'x', read));
    }
    const QByteArray chunk(20, 'c');
    const std::vector<std::pair<const char *, QList<std::pair<qsizetype, QByteArray>>>> refused{
        {"no chunk", {}},
        {"an empty chunk", {{1, QByteArray()}}},
        {"a first entry of 0", {{0, chunk}}},
        {"first entries that do not rise", {{3, chunk}, {3, chunk}}},
        {"a first entry beyond every entry", {{SearchPostings::maxEntries, chunk}}},
    };
    std::vector<std::pair<qsizetype, QByteArrayView>> read;
    for (const auto &[what, chunks] : refused)
        QVERIFY2(!SearchPostings::chunksOfRow(SearchPostings::textsRow(chunks), read), what);
}

void TestSearchPostings::chunksReadWithTheDictionaryTheyName()
{
    // A chunk packed with a dictionary (its texts and ids apart, ids random as QUuid makes them,
    // random of a fixed making, or not all random) reads back byte for byte with it, packs
    // smaller than without, and names it; a chunk packed without one reads as before, with or
    // without a dictionary at hand. A frame that names a dictionary other than the one given, or
    // none given, is damage, as is one cut short.
    const std::shared_ptr<const SearchPostings::ChunkDictionary> dictionary =
        trainedOn(chunksOf(100, 6, LineIds::Fixed));
    QVERIFY(dictionary);
    QVERIFY(dictionary->id() != 0);
    const std::shared_ptr<const SearchPostings::ChunkDictionary> other = trainedOn(chunksOf(300, 6, LineIds::OneOther));
    QVERIFY(other);
    QVERIFY(other->id() != dictionary->id());
    QByteArray room;
    for (const LineIds ids : {LineIds::Fixed, LineIds::Made, LineIds::OneOther}) {
        qsizetype plainBytes = 0;
        qsizetype packedBytes = 0;
        for (const QByteArray &chunk : chunksOf(200, 2, ids)) {
            const QByteArray plain = SearchPostings::packChunk(chunk);
            const QByteArray packed = SearchPostings::packChunk(chunk, dictionary.get());
            plainBytes += plain.size();
            packedBytes += packed.size();
            QCOMPARE(SearchPostings::chunkDictionaryOf(plain), quint32(0));
            QCOMPARE(SearchPostings::chunkDictionaryOf(packed), dictionary->id());
            for (const SearchPostings::ChunkDictionary *given :
                 {dictionary.get(), other.get(), static_cast<const SearchPostings::ChunkDictionary *>(nullptr)}) {
                const std::optional<QByteArrayView> read = SearchPostings::unpackChunk(plain, room, given);
                QVERIFY(read);
                QCOMPARE(read->toByteArray(), chunk);
            }
            const std::optional<QByteArrayView> read = SearchPostings::unpackChunk(packed, room, dictionary.get());
            QVERIFY(read);
            QCOMPARE(read->toByteArray(), chunk);
            QVERIFY(!SearchPostings::unpackChunk(packed, room));
            QVERIFY(!SearchPostings::unpackChunk(packed, room, other.get()));
            QVERIFY(!SearchPostings::unpackChunk(QByteArrayView(packed).chopped(1), room, dictionary.get()));
        }
        QVERIFY2(packedBytes < plainBytes,
                 qPrintable(QStringLiteral("%1 against %2").arg(packedBytes).arg(plainBytes)));
    }
}

void TestSearchPostings::dictionaryIsTakenOnlyAsStored()
{
    // A dictionary is made again from its stored bytes, with the same id; bytes changed anywhere,
    // cut short, too many, or of no trained dictionary are none. Too little text trains none.
    const std::vector<QByteArray> chunks = chunksOf(400, 6, LineIds::Fixed);
    const std::shared_ptr<const SearchPostings::ChunkDictionary> dictionary = trainedOn(chunks);
    QVERIFY(dictionary);
    const QByteArray stored = dictionary->bytes();
    QVERIFY(stored.size() <= SearchPostings::ChunkDictionary::trainedBytes + 64);
    const std::shared_ptr<const SearchPostings::ChunkDictionary> again = SearchPostings::ChunkDictionary::make(stored);
    QVERIFY(again);
    QCOMPARE(again->id(), dictionary->id());
    QByteArray room;
    const QByteArray packed = SearchPostings::packChunk(chunks.front(), dictionary.get());
    const std::optional<QByteArrayView> read = SearchPostings::unpackChunk(packed, room, again.get());
    QVERIFY(read);
    QCOMPARE(read->toByteArray(), chunks.front());
    for (const qsizetype at : {qsizetype(0), qsizetype(8), stored.size() / 2, stored.size() - 1}) {
        QByteArray changed = stored;
        changed[at] = char(changed[at] ^ 0x01);
        QVERIFY2(!SearchPostings::ChunkDictionary::make(changed), qPrintable(QString::number(at)));
    }
    QVERIFY(!SearchPostings::ChunkDictionary::make(QByteArrayView(stored).chopped(1)));
    QVERIFY(!SearchPostings::ChunkDictionary::make(QByteArray()));
    QVERIFY(!SearchPostings::ChunkDictionary::make(QByteArray(SearchPostings::ChunkDictionary::maxBytes + 1, 'x')));
    // Raw content with a digest of its own: no trained dictionary.
    QByteArray raw(4096, 'a');
    raw.append(QCryptographicHash::hash(raw, QCryptographicHash::Sha256));
    QVERIFY(!SearchPostings::ChunkDictionary::make(raw));
    const std::vector<QByteArray> few(chunks.begin(), chunks.begin() + 3);
    QVERIFY(!trainedOn(few));
}

void TestSearchPostings::rowsAreTheIndexFormat()
{
    // A block's row of each bucket, of sessions in scattered slots (the first and the last
    // included), is the stored format, and gives back each session's part in its slot.
    const QStringList mixed{QStringLiteral("the "),       QStringLiteral("予算"), QStringLiteral("確認"),
                            QStringLiteral("\U0001F600"), QStringLiteral("a"),    QStringLiteral("Ω")};
    std::vector<SearchPostings::Stored> sessions;
    for (quint32 s = 0; s < 12; ++s)
        sessions.push_back(SearchPostings::store(sessionOf(20 + s, mixed, int(s * 37 % 300), int(1 + s * 5), 2)));
    QCryptographicHash hash(QCryptographicHash::Sha256);
    for (int bucket = 0; bucket < SearchPostings::buckets; ++bucket) {
        std::array<QByteArrayView, SearchPostings::blockSessions> parts{};
        for (size_t s = 0; s < sessions.size(); ++s)
            parts[s == 0 ? 0 : s == 1 ? 63 : s * 5] = sessions[s].parts[size_t(bucket)];
        const QByteArray row = SearchPostings::rowOf(parts);
        std::array<QByteArrayView, SearchPostings::blockSessions> read{};
        SearchPostings::partsOf(row, read);
        for (size_t slot = 0; slot < parts.size(); ++slot)
            QCOMPARE(read[slot].toByteArray(), parts[slot].toByteArray());
        hash.addData(QByteArray::number(row.size()));
        hash.addData(row);
    }
    QCOMPARE(hash.result().toHex().left(32), QByteArray("581b5fd91d1f89be73beec2e8a9621a6"));
}

QTEST_GUILESS_MAIN(TestSearchPostings)
#include "tst_searchpostings.moc"
