#include "core/base/uuidtext.h"
#include "core/records/recordjson.h"
#include "core/records/searchpostings.h"
#include "core/records/transcriptupdate.h"
#include "core/text/isodate.h"
#include "core/text/wellformedtext.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QTest>
#include <QTimeZone>

#include <algorithm>
#include <cmath>
#include <limits>

using namespace tovra;

class TestRecords : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void minimalSegmentIsWrittenWithFiveKeys();
    void segmentReading_data();
    void segmentReading();
    void chatMessageReading_data();
    void chatMessageReading();
    void linkNoteIsRequiredButMayBeEmpty();
    void sessionReading_data();
    void sessionReading();
    void sessionRoundTripKeepsEveryField();
    void writtenFileReadsBackEqual();
    void everyWrittenFileReadsBack_data();
    void everyWrittenFileReadsBack();
    void keptLinesAreWrittenAsTheFileHasThem_data();
    void keptLinesAreWrittenAsTheFileHasThem();
    void aLineChangedInAnyFieldIsWrittenAnew();
    void unknownKeysAreWrittenBack_data();
    void unknownKeysAreWrittenBack();
    void bothReadersAgree_data();
    void bothReadersAgree();
    void searchedTextsAreReadAsTheWholeRecord_data();
    void searchedTextsAreReadAsTheWholeRecord();
    void sessionHeadIsReadAsTheWholeRecord_data();
    void sessionHeadIsReadAsTheWholeRecord();
    void refusedWhereQtIsLax_data();
    void refusedWhereQtIsLax();
    void numbersOfManyDigits_data();
    void numbersOfManyDigits();
    void speakerIsReadWhenItFits_data();
    void speakerIsReadWhenItFits();
    void unreadableFileSaysWhereAndWhy_data();
    void unreadableFileSaysWhereAndWhy();
    void datesAreCutToWholeSeconds();
    void nonFiniteTimeFailsTheWholeRecord_data();
    void nonFiniteTimeFailsTheWholeRecord();
    void fileIsPrettyWithSortedKeys();
    void fileIsWhatQtWrites_data();
    void fileIsWhatQtWrites();
    void equalityAndHashing();
    void speakerUpdateMatchesExactTimesOnly_data();
    void speakerUpdateMatchesExactTimesOnly();
    void uuidText_data();
    void uuidText();
    void uuidTextIsQtsFormInUpperCase();
    void isoDates_data();
    void isoDates();
    void isoDatesAreQtsFormOverTheCalendar();
};

namespace {

const QDateTime kCreated(QDate(2025, 6, 1), QTime(9, 30), Qt::UTC);

QJsonObject parseObject(const QByteArray &text)
{
    return QJsonDocument::fromJson(text).object();
}

// Applies one change to a stored object: a key set to a JSON value, or removed ("-").
QJsonObject changed(QJsonObject object, const QString &key, const QByteArray &jsonValue)
{
    if (jsonValue == "-") {
        object.remove(key);
    } else {
        const QJsonDocument wrapper = QJsonDocument::fromJson("[" + jsonValue + "]");
        Q_ASSERT(wrapper.isArray());
        object.insert(key, wrapper.array().at(0));
    }
    return object;
}

QJsonObject storedSegment()
{
    return parseObject(R"({
        "id": "6F9619FF-8B86-D011-B42D-00C04FC964FF",
        "start": 1.5, "end": 3.25, "text": "こんにちは", "engine": "SpeechAnalyzer",
        "createdAt": "2025-06-01T09:30:00Z", "corrected": true, "originalText": "こんにちわ",
        "audioStart": 12.5, "speakerID": 2 })");
}

QJsonObject storedSession()
{
    QJsonObject session = parseObject(R"({
        "id": "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9",
        "title": "定例", "startedAt": "2025-06-01T09:00:00Z", "endedAt": "2025-06-01T10:00:00Z",
        "engine": "SpeechAnalyzer", "chat": [],
        "eventId": "ev1", "eventTitle": "定例", "eventStart": "2025-06-01T09:00:00Z",
        "eventEnd": "2025-06-01T10:00:00Z", "attendees": ["佐藤", "bob@example.com"],
        "recurringEventId": "series", "summary": "要約", "audioFileName": "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9.m4a",
        "suggestions": [{"id": "11111111-2222-3333-4444-555555555555", "topic": "Qt",
                         "createdAt": "2025-06-01T09:10:00Z",
                         "items": [{"id": "AAAAAAAA-2222-3333-4444-555555555555", "title": "Qt",
                                    "url": "https://qt.io", "note": ""}]}],
        "speakerNames": {"1": "佐藤", "2": "鈴木"}, "isWrapUp": false,
        "audioSources": [{"bundleID": "us.zoom.xos", "name": "zoom.us", "kind": "conferencing",
                          "samples": 12}] })");
    session.insert(QStringLiteral("segments"), QJsonArray{storedSegment()});
    return session;
}

QJsonObject storedMessage()
{
    return parseObject(R"({"id": "6F9619FF-8B86-D011-B42D-00C04FC964FF", "role": "assistant",
                           "text": "はい", "createdAt": "2025-06-01T09:30:00Z", "isStreaming": false})");
}

QStringList keysOf(const QJsonObject &object)
{
    return object.keys();
}

// The file reader built on Qt's parser and the record decoder over QJsonValue, as the files were
// read before: the reference the file reader is held to.
std::optional<TranscriptSession> readWithQt(const QByteArray &bytes)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return json::decodeAs<TranscriptSession>(document.object());
}

// The stored session as one line of JSON text, for changes to the text itself.
QByteArray storedFile()
{
    return QJsonDocument(storedSession()).toJson(QJsonDocument::Compact);
}

// The stored session with one more member written first, as raw text.
QByteArray withMember(const QByteArray &member)
{
    return "{" + member + "," + storedFile().mid(1);
}

// The stored session, with one chat message, with the first occurrence of a text replaced.
QByteArray replacedOnce(const QByteArray &from, const QByteArray &to)
{
    QByteArray file = storedFile().replace(
        "\"chat\":[]", "\"chat\":[" + QJsonDocument(storedMessage()).toJson(QJsonDocument::Compact) + "]");
    const qsizetype at = file.indexOf(from);
    if (at < 0)
        qFatal("the stored file has no %s", from.constData());
    return file.replace(at, from.size(), to);
}

// The record without the keys the program does not know, at every level.
TranscriptSession withoutUnknownKeys(TranscriptSession session)
{
    session.unknown = {};
    for (TranscriptSegment &segment : session.segments)
        segment.unknown = {};
    for (ChatMessage &message : session.chat)
        message.unknown = {};
    for (WebSuggestion &suggestion : *session.suggestions) {
        suggestion.unknown = {};
        for (WebSuggestion::Item &item : suggestion.items)
            item.unknown = {};
    }
    for (AudioSourceObservation &source : *session.audioSources)
        source.unknown = {};
    return session;
}

QByteArray nested(int levels)
{
    return QByteArray(levels, '[') + QByteArray(levels, ']');
}

} // namespace

void TestRecords::minimalSegmentIsWrittenWithFiveKeys()
{
    const TranscriptSegment segment = TranscriptSegment::make(QStringLiteral("text"), QStringLiteral("SpeechAnalyzer"),
                                                              std::nullopt, std::nullopt, kCreated, std::nullopt);
    const QJsonObject object = json::encode(segment);
    QCOMPARE(keysOf(object),
             (QStringList{QStringLiteral("corrected"), QStringLiteral("createdAt"), QStringLiteral("engine"),
                          QStringLiteral("id"), QStringLiteral("text")}));
    QCOMPARE(object.value(u"corrected").toBool(true), false);

    const auto back = json::decodeAs<TranscriptSegment>(object);
    QVERIFY(back);
    QCOMPARE(*back, segment);
    QVERIFY(!back->start && !back->end && !back->originalText && !back->audioStart && !back->speakerID);
}

void TestRecords::segmentReading_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("readable");

    QTest::newRow("as stored") << "text" << QByteArray("\"こんにちは\"") << true;
    QTest::newRow("unknown key ignored") << "colour" << QByteArray("\"blue\"") << true;
    QTest::newRow("corrected missing") << "corrected" << QByteArray("-") << false;
    QTest::newRow("corrected null") << "corrected" << QByteArray("null") << false;
    QTest::newRow("corrected as number") << "corrected" << QByteArray("1") << false;
    QTest::newRow("id missing") << "id" << QByteArray("-") << false;
    QTest::newRow("id lower case") << "id" << QByteArray("\"6f9619ff-8b86-d011-b42d-00c04fc964ff\"") << true;
    QTest::newRow("id with braces") << "id" << QByteArray("\"{6F9619FF-8B86-D011-B42D-00C04FC964FF}\"") << false;
    QTest::newRow("id not a uuid") << "id" << QByteArray("\"segment-1\"") << false;
    QTest::newRow("text as number") << "text" << QByteArray("5") << false;
    QTest::newRow("engine missing") << "engine" << QByteArray("-") << false;
    QTest::newRow("speaker null is absent") << "speakerID" << QByteArray("null") << true;
    QTest::newRow("speaker as text") << "speakerID" << QByteArray("\"2\"") << false;
    QTest::newRow("speaker not whole") << "speakerID" << QByteArray("2.5") << false;
    QTest::newRow("speaker written as 2.0") << "speakerID" << QByteArray("2.0") << true;
    QTest::newRow("start as text") << "start" << QByteArray("\"1.5\"") << false;
    QTest::newRow("start whole number") << "start" << QByteArray("2") << true;
    QTest::newRow("start missing") << "start" << QByteArray("-") << true;
    QTest::newRow("originalText as Boolean") << "originalText" << QByteArray("false") << false;
    QTest::newRow("audioStart null") << "audioStart" << QByteArray("null") << true;
    QTest::newRow("createdAt with fraction") << "createdAt" << QByteArray("\"2025-06-01T09:30:00.250Z\"") << true;
    QTest::newRow("createdAt with offset") << "createdAt" << QByteArray("\"2025-06-01T18:30:00+09:00\"") << true;
    QTest::newRow("createdAt without zone") << "createdAt" << QByteArray("\"2025-06-01T09:30:00\"") << false;
    QTest::newRow("createdAt with a space") << "createdAt" << QByteArray("\"2025-06-01 09:30:00Z\"") << false;
    QTest::newRow("createdAt impossible day") << "createdAt" << QByteArray("\"2025-02-30T09:30:00Z\"") << false;
    QTest::newRow("createdAt as seconds") << "createdAt" << QByteArray("770462400") << false;
}

void TestRecords::segmentReading()
{
    QFETCH(QString, key);
    QFETCH(QByteArray, value);
    QFETCH(bool, readable);

    const auto segment = json::decodeAs<TranscriptSegment>(changed(storedSegment(), key, value));
    QCOMPARE(segment.has_value(), readable);
    if (!segment)
        return;
    if (key == u"speakerID" && value == "null")
        QVERIFY(!segment->speakerID);
    if (key == u"speakerID" && value == "2.0")
        QCOMPARE(*segment->speakerID, qint64(2));
    if (key == u"createdAt" && value.contains("+09:00"))
        QCOMPARE(segment->createdAt, kCreated);
    if (key == u"text" && value.startsWith('"'))
        QCOMPARE(segment->text, QStringLiteral("こんにちは"));
}

void TestRecords::chatMessageReading_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("readable");

    QTest::newRow("assistant") << "role" << QByteArray("\"assistant\"") << true;
    QTest::newRow("user") << "role" << QByteArray("\"user\"") << true;
    QTest::newRow("unknown role") << "role" << QByteArray("\"system\"") << false;
    QTest::newRow("role in capitals") << "role" << QByteArray("\"User\"") << false;
    QTest::newRow("isStreaming missing") << "isStreaming" << QByteArray("-") << false;
    QTest::newRow("text null") << "text" << QByteArray("null") << false;
}

void TestRecords::chatMessageReading()
{
    QFETCH(QString, key);
    QFETCH(QByteArray, value);
    QFETCH(bool, readable);
    QCOMPARE(json::decodeAs<ChatMessage>(changed(storedMessage(), key, value)).has_value(), readable);
}

void TestRecords::linkNoteIsRequiredButMayBeEmpty()
{
    const WebSuggestion::Item item{QUuid::createUuid(), QStringLiteral("Qt"), QStringLiteral("https://qt.io"), {}};
    const QJsonObject object = json::encode(item);
    QVERIFY(object.contains(u"note"));
    QCOMPARE(object.value(u"note"), QJsonValue(QString()));
    QCOMPARE(json::decodeAs<WebSuggestion::Item>(object), item);
    QVERIFY(!json::decodeAs<WebSuggestion::Item>(changed(object, QStringLiteral("note"), "-")));
}

void TestRecords::sessionReading_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("readable");

    QTest::newRow("as stored") << "title" << QByteArray("\"定例\"") << true;
    for (const char *required : {"id", "title", "startedAt", "engine", "segments", "chat"}) {
        QTest::addRow("%s missing", required) << QString::fromLatin1(required) << QByteArray("-") << false;
        QTest::addRow("%s null", required) << QString::fromLatin1(required) << QByteArray("null") << false;
    }
    for (const char *optional :
         {"endedAt", "eventId", "eventTitle", "eventStart", "eventEnd", "attendees", "recurringEventId", "summary",
          "audioFileName", "suggestions", "speakerNames", "isWrapUp", "audioSources"}) {
        QTest::addRow("%s missing", optional) << QString::fromLatin1(optional) << QByteArray("-") << true;
        QTest::addRow("%s null", optional) << QString::fromLatin1(optional) << QByteArray("null") << true;
        QTest::addRow("%s wrong type", optional) << QString::fromLatin1(optional) << QByteArray("{\"x\": 1}") << false;
    }
    QTest::newRow("chat is an object") << "chat" << QByteArray("{}") << false;
    QTest::newRow("empty segments") << "segments" << QByteArray("[]") << true;
    QTest::newRow("segment without corrected")
        << "segments" << QByteArray(R"([{"id": "6F9619FF-8B86-D011-B42D-00C04FC964FF", "text": "a", "engine": "e",
                          "createdAt": "2025-06-01T09:30:00Z"}])")
        << false;
    QTest::newRow("chat message with unknown role")
        << "chat" << QByteArray(R"([{"id": "6F9619FF-8B86-D011-B42D-00C04FC964FF", "role": "bot", "text": "a",
                          "createdAt": "2025-06-01T09:30:00Z", "isStreaming": false}])")
        << false;
    QTest::newRow("isWrapUp as text") << "isWrapUp" << QByteArray("\"true\"") << false;
    QTest::newRow("speaker name not text") << "speakerNames" << QByteArray(R"({"1": 5})") << false;
    QTest::newRow("attendee not text") << "attendees" << QByteArray(R"(["a", 1])") << false;
    QTest::newRow("audio source of unknown kind")
        << "audioSources" << QByteArray(R"([{"kind": "radio", "samples": 1}])") << false;
    QTest::newRow("audio source without samples") << "audioSources" << QByteArray(R"([{"kind": "media"}])") << false;
    QTest::newRow("audio source with only kind and samples")
        << "audioSources" << QByteArray(R"([{"kind": "media", "samples": 3}])") << true;
    QTest::newRow("suggestion link without note")
        << "suggestions" << QByteArray(R"([{"id": "11111111-2222-3333-4444-555555555555", "topic": "Qt",
                          "createdAt": "2025-06-01T09:10:00Z",
                          "items": [{"id": "AAAAAAAA-2222-3333-4444-555555555555", "title": "Qt",
                                     "url": "https://qt.io"}]}])")
        << false;
    QTest::newRow("suggestion with no links")
        << "suggestions" << QByteArray(R"([{"id": "11111111-2222-3333-4444-555555555555", "topic": "Qt",
                          "createdAt": "2025-06-01T09:10:00Z", "items": []}])")
        << true;
}

void TestRecords::sessionReading()
{
    QFETCH(QString, key);
    QFETCH(QByteArray, value);
    QFETCH(bool, readable);

    const QByteArray file = QJsonDocument(changed(storedSession(), key, value)).toJson();
    const auto session = json::decodeSessionFile(file);
    QCOMPARE(session.has_value(), readable);
    if (session && value == "null" && key == u"summary")
        QVERIFY(!session->summary);
}

void TestRecords::sessionRoundTripKeepsEveryField()
{
    const auto session = json::decodeSessionFile(QJsonDocument(storedSession()).toJson());
    QVERIFY(session);
    QCOMPARE(session->title, QStringLiteral("定例"));
    QCOMPARE(session->segments.size(), 1);
    QCOMPARE(session->segments[0].speakerID, std::optional<qint64>(2));
    QCOMPARE(session->attendees->size(), 2);
    QCOMPARE(session->speakerNames->value(QStringLiteral("2")), QStringLiteral("鈴木"));
    QCOMPARE(session->suggestions->at(0).items.at(0).note, QString());
    QCOMPARE(session->audioSources->at(0).kind, AudioSourceKind::Conferencing);
    QCOMPARE(session->isWrapUp, std::optional<bool>(false));

    // Written and read again, the file says the same: every key survives, unknown ones too.
    QJsonObject withExtra = storedSession();
    withExtra.insert(QStringLiteral("legacyKey"), 1);
    const auto fromExtra = json::decodeSessionFile(QJsonDocument(withExtra).toJson());
    QVERIFY(fromExtra);
    const auto bytes = json::encodeSessionFile(*fromExtra);
    QVERIFY(bytes);
    QCOMPARE(QJsonDocument::fromJson(*bytes).object(), withExtra);
}

void TestRecords::writtenFileReadsBackEqual()
{
    // Every field set, with texts the writer has to escape or that lie beyond the BMP.
    TranscriptSession session;
    session.id = QUuid::createUuid();
    session.title = QStringLiteral("定例 \"引用\" \\ タブ\t改行\n\u0001 😀 ") + QChar(0) + QChar(0xFEFF);
    session.startedAt = kCreated;
    session.endedAt = kCreated.addSecs(3600);
    session.engine = QStringLiteral("SpeechAnalyzer+Nemotron3");
    for (int i = 0; i < 3; ++i) {
        auto segment = TranscriptSegment::make(QStringLiteral("%1 番目の発言").arg(i), session.engine, -0.25 + i,
                                               1e-3 + i, kCreated.addSecs(i), i * 7.3);
        segment.corrected = i == 1;
        if (i == 1)
            segment.originalText = QString();
        segment.speakerID = i == 2 ? std::numeric_limits<qint64>::min() : qint64(i);
        session.segments.append(segment);
    }
    session.chat.append(ChatMessage::make(ChatMessage::Role::User, QStringLiteral("要点は？"), kCreated));
    session.chat.append(ChatMessage::make(ChatMessage::Role::Assistant, QStringLiteral("予算です"), kCreated, true));
    session.eventId = QStringLiteral("ev");
    session.eventTitle = QChar(0xFEFF) + QStringLiteral("会議"); // Qt's parser would drop the first character
    session.eventStart = kCreated;
    session.eventEnd = kCreated.addSecs(60);
    session.attendees = QList<QString>{QStringLiteral("佐藤"), QString()};
    session.recurringEventId = QStringLiteral("series");
    session.summary = QStringLiteral("要約").repeated(100);
    session.audioFileName = tovra::uuidText(session.id) + QStringLiteral(".m4a");
    session.suggestions = QList<WebSuggestion>{
        {QUuid::createUuid(),
         QStringLiteral("Qt"),
         {{QUuid::createUuid(), QStringLiteral("Qt"), QStringLiteral("https://qt.io/?a=1&b=\"2\""), QString()}},
         kCreated},
        {QUuid::createUuid(), QStringLiteral("空"), {}, kCreated}};
    session.speakerNames =
        QMap<QString, QString>{{QStringLiteral("1"), QStringLiteral("佐藤")}, {QStringLiteral("10"), QString()}};
    session.isWrapUp = true;
    session.audioSources = QList<AudioSourceObservation>{
        {QStringLiteral("org.mozilla.firefox"), std::nullopt, AudioSourceKind::Browser, 4, QStringLiteral("会議")},
        {std::nullopt, std::nullopt, AudioSourceKind::Other, 0, std::nullopt}};

    const auto bytes = json::encodeSessionFile(session);
    QVERIFY(bytes);
    // The very text Qt's own writer makes of the record.
    QCOMPARE(*bytes, QJsonDocument(json::encode(session)).toJson(QJsonDocument::Indented));
    QString why;
    const auto back = json::decodeSessionFile(*bytes, &why);
    QVERIFY2(back, qPrintable(why));
    QCOMPARE(back->id, session.id);
    QCOMPARE(back->title, session.title);
    QCOMPARE(back->startedAt, session.startedAt);
    QCOMPARE(back->endedAt, session.endedAt);
    QCOMPARE(back->engine, session.engine);
    QCOMPARE(back->segments, session.segments);
    QCOMPARE(back->chat, session.chat);
    QCOMPARE(back->eventId, session.eventId);
    QCOMPARE(back->eventTitle, session.eventTitle);
    QCOMPARE(back->eventStart, session.eventStart);
    QCOMPARE(back->eventEnd, session.eventEnd);
    QCOMPARE(back->attendees, session.attendees);
    QCOMPARE(back->recurringEventId, session.recurringEventId);
    QCOMPARE(back->summary, session.summary);
    QCOMPARE(back->audioFileName, session.audioFileName);
    QCOMPARE(back->suggestions, session.suggestions);
    QCOMPARE(back->speakerNames, session.speakerNames);
    QCOMPARE(back->isWrapUp, session.isWrapUp);
    QCOMPARE(back->audioSources, session.audioSources);
    QCOMPARE(json::encodeSessionFile(*back), bytes);

    // A text shared between records (the engine of every segment) is still its own value.
    auto copy = *back;
    copy.segments[0].engine.append(u'!');
    QCOMPARE(copy.segments[1].engine, session.engine);
}

namespace {

// A session with the text in every text field and the numbers in every number field.
TranscriptSession sessionOf(const QString &text, double number, qint64 speaker)
{
    TranscriptSession session;
    session.id = QUuid(QStringLiteral("{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}"));
    session.title = text;
    session.startedAt = kCreated;
    session.endedAt = kCreated.addSecs(60);
    session.engine = text;
    auto segment = TranscriptSegment::make(text, text, number, number, kCreated, number);
    segment.id = QUuid(QStringLiteral("{6F9619FF-8B86-D011-B42D-00C04FC964FF}"));
    segment.originalText = text;
    segment.speakerID = speaker;
    session.segments = {segment};
    auto message = ChatMessage::make(ChatMessage::Role::Assistant, text, kCreated, true);
    message.id = segment.id;
    session.chat = {message};
    session.eventId = text;
    session.eventTitle = text;
    session.attendees = QList<QString>{text, QStringLiteral("b") + text};
    session.recurringEventId = text;
    session.summary = text;
    session.audioFileName = text;
    session.suggestions = QList<WebSuggestion>{{segment.id, text, {{segment.id, text, text, text}}, kCreated}};
    session.speakerNames = QMap<QString, QString>{{text, text}, {QStringLiteral("2"), text}};
    session.isWrapUp = false;
    session.audioSources = QList<AudioSourceObservation>{{text, text, AudioSourceKind::Browser, 3, text}};
    return session;
}

} // namespace

void TestRecords::everyWrittenFileReadsBack_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<double>("number");
    QTest::addColumn<qint64>("speaker");

    const auto units = [](std::initializer_list<char16_t> list) {
        QString text;
        for (const char16_t unit : list)
            text.append(QChar(unit));
        return text;
    };
    QString controls;
    for (char16_t c = 0; c < 0x20; ++c)
        controls.append(QChar(c));
    QString longText;
    for (int i = 0; i < 20000; ++i)
        longText += QStringLiteral("長い\"\\😀") + QChar(0xD800 + i % 0x800);
    const qint64 max = std::numeric_limits<qint64>::max();
    const qint64 min = std::numeric_limits<qint64>::min();

    QTest::newRow("lone high surrogate") << units({u'a', 0xD800, u'b'}) << 1.5 << qint64(2);
    QTest::newRow("lone high surrogate at the end") << units({u'a', 0xDBFF}) << 1.5 << qint64(2);
    QTest::newRow("lone low surrogate first") << units({0xDC00, u'a'}) << 1.5 << qint64(2);
    QTest::newRow("pair in the wrong order") << units({0xDE00, 0xD83D}) << 1.5 << qint64(2);
    QTest::newRow("two high surrogates and a pair") << units({0xDBFF, 0xD800, 0xDC00}) << 1.5 << qint64(2);
    QTest::newRow("only a surrogate") << units({0xDFFF}) << 1.5 << qint64(2);
    QTest::newRow("NUL") << units({0, u'x', 0}) << 1.5 << qint64(2);
    QTest::newRow("every control character") << controls + QStringLiteral("\x7f") << 1.5 << qint64(2);
    QTest::newRow("emoji") << QStringLiteral("😀👨‍👩‍👧‍👦🇯🇵") << 1.5 << qint64(2);
    QTest::newRow("combining marks") << QStringLiteral("e\u0301\u0308 か\u3099") << 1.5 << qint64(2);
    QTest::newRow("quotes and backslashes") << QStringLiteral("\"\\\"\\\\/\\u0041\\n") << 1.5 << qint64(2);
    QTest::newRow("line and paragraph separators") << QStringLiteral("\u2028\u2029") << 1.5 << qint64(2);
    QTest::newRow("byte order mark first") << units({0xFEFF, u'a'}) << 1.5 << qint64(2);
    QTest::newRow("noncharacters and the last character")
        << units({0xFFFE, 0xFFFF}) + QString::fromUcs4(U"\U0010FFFF") << 1.5 << qint64(2);
    QTest::newRow("empty") << QString() << 1.5 << qint64(2);
    QTest::newRow("very long, with lone surrogates") << longText << 1.5 << qint64(2);

    QTest::newRow("smallest subnormal") << QStringLiteral("a") << std::numeric_limits<double>::denorm_min() << max;
    QTest::newRow("smallest normal") << QStringLiteral("a") << std::numeric_limits<double>::min() << min;
    QTest::newRow("largest") << QStringLiteral("a") << std::numeric_limits<double>::max() << qint64(0);
    QTest::newRow("lowest") << QStringLiteral("a") << std::numeric_limits<double>::lowest() << qint64(-1);
    QTest::newRow("minus zero") << QStringLiteral("a") << -0.0 << qint64(0);
    QTest::newRow("1e308") << QStringLiteral("a") << 1e308 << qint64(1);
    QTest::newRow("17 significant digits") << QStringLiteral("a") << 0.1 + 0.2 << qint64(1);
    QTest::newRow("a third") << QStringLiteral("a") << 1.0 / 3 << qint64(1);
    QTest::newRow("2^53 + 2") << QStringLiteral("a") << 9007199254740994.0 << qint64(1);
    QTest::newRow("-2^63") << QStringLiteral("a") << -9223372036854775808.0 << qint64(1);
    QTest::newRow("2^63") << QStringLiteral("a") << 9223372036854775808.0 << qint64(1);
    QTest::newRow("2^64") << QStringLiteral("a") << 18446744073709551616.0 << qint64(1);
}

void TestRecords::everyWrittenFileReadsBack()
{
    QFETCH(QString, text);
    QFETCH(double, number);
    QFETCH(qint64, speaker);
    const TranscriptSession session = sessionOf(text, number, speaker);
    const auto bytes = json::encodeSessionFile(session);
    QVERIFY(bytes);
    QString why;
    const auto back = json::decodeSessionFile(*bytes, &why);
    QVERIFY2(back, qPrintable(why));

    // The record read is the one written, with U+FFFD for every lone surrogate.
    const QString stored = wellFormedText(text);
    QVERIFY(isWellFormedText(stored));
    const TranscriptSession expected = sessionOf(stored, number, speaker);
    QCOMPARE(back->title, stored);
    QCOMPARE(back->segments, expected.segments);
    QCOMPARE(back->chat, expected.chat);
    QCOMPARE(back->attendees, expected.attendees);
    QCOMPARE(back->speakerNames, expected.speakerNames);
    QCOMPARE(back->suggestions, expected.suggestions);
    QCOMPARE(back->audioSources, expected.audioSources);
    QCOMPARE(json::encodeSessionFile(expected), bytes);
    QCOMPARE(json::encodeSessionFile(*back), bytes);
}

void TestRecords::keptLinesAreWrittenAsTheFileHasThem_data()
{
    everyWrittenFileReadsBack_data();
}

void TestRecords::keptLinesAreWrittenAsTheFileHasThem()
{
    QFETCH(QString, text);
    QFETCH(double, number);
    QFETCH(qint64, speaker);
    // A live session as the autosave writes it after each change, one writer for all of them:
    // every file is the one written from scratch.
    TranscriptSession session = sessionOf(text, number, speaker);
    for (int i = 1; i < 4; ++i) {
        TranscriptSegment line =
            TranscriptSegment::make(text + QString::number(i), text, number, -number, kCreated.addSecs(i), number);
        line.speakerID = i == 2 ? std::optional<qint64>(speaker) : std::nullopt;
        session.segments.append(line);
    }
    json::SessionFileWriter writer;
    QByteArray written;
    const auto writesAsTheFile = [&](const char *step) {
        QString why;
        QString whyWritten;
        const std::optional<QByteArray> file = json::encodeSessionFile(session, &why);
        const bool encoded = writer.encode(session, written, &whyWritten);
        if (!QTest::qCompare(encoded, file.has_value(), "encoded", step, __FILE__, __LINE__))
            return false;
        if (!QTest::qCompare(whyWritten, why, "whyWritten", step, __FILE__, __LINE__))
            return false;
        return QTest::qCompare(written, file.value_or(QByteArray()), "written", step, __FILE__, __LINE__);
    };
    QVERIFY(writesAsTheFile("first write"));
    QVERIFY(writesAsTheFile("nothing changed"));
    session.segments[1].originalText = session.segments[1].text;
    session.segments[1].text += QStringLiteral("補正");
    session.segments[1].corrected = true;
    QVERIFY(writesAsTheFile("a line corrected"));
    session.segments[3].speakerID = speaker ^ 1;
    QVERIFY(writesAsTheFile("a line relabelled"));
    session.segments.append(TranscriptSegment::make(text, text, number, number, kCreated, std::nullopt));
    QVERIFY(writesAsTheFile("a line appended"));
    session.chat.append(ChatMessage::make(ChatMessage::Role::User, text + text, kCreated));
    session.title += u'!';
    QVERIFY(writesAsTheFile("the chat and the title changed"));
    session.segments[2].start = -*session.segments[2].start;
    QVERIFY(writesAsTheFile("a time of another sign"));
    session.segments[0].start = std::numeric_limits<double>::infinity();
    QVERIFY(writesAsTheFile("a time that JSON cannot hold"));
    QVERIFY(written.isEmpty());
    session.segments[0].start = number;
    QVERIFY(writesAsTheFile("the time back"));
    session.segments[2] = TranscriptSegment::make(text, text, number, number, kCreated, number);
    QVERIFY(writesAsTheFile("another line in its place"));
    std::reverse(session.segments.begin(), session.segments.end());
    QVERIFY(writesAsTheFile("the lines in another order"));
    session.segments.resize(2);
    QVERIFY(writesAsTheFile("lines taken away"));
    session = sessionOf(text + u'x', number, speaker);
    QVERIFY(writesAsTheFile("another session"));
    session.segments.clear();
    QVERIFY(writesAsTheFile("no lines"));
    writer.clear();
    session = sessionOf(text, number, speaker);
    QVERIFY(writesAsTheFile("after the writer let go of its lines"));
}

namespace {

// Changes one field of a record, whatever its type: `present` false takes an optional's value away
// (or sets it when it has none); otherwise the value changes.
struct ChangeField
{
    bool present = true;

    void operator()(QUuid &v) const { v = QUuid::createUuid(); }
    void operator()(QString &v) const { v += u'変'; }
    void operator()(QDateTime &v) const { v = v.addSecs(1); }
    void operator()(bool &v) const { v = !v; }
    void operator()(double &v) const { v += 1.5; }
    void operator()(qint64 &v) const { v ^= 1; }
    template<class T>
    void operator()(std::optional<T> &v) const
    {
        if (!present)
            v = v ? std::nullopt : std::optional<T>(T());
        else if (v)
            (*this)(*v);
        else
            v = T();
    }
};

} // namespace

void TestRecords::aLineChangedInAnyFieldIsWrittenAnew()
{
    TranscriptSession session = sessionOf(QStringLiteral("発言"), 0.0, 3);
    session.segments.append(
        TranscriptSegment::make(QStringLiteral("次"), QStringLiteral("e"), 0.0, 2.5, kCreated, 0.0));
    session.segments.append(session.segments.at(0));
    int fieldCount = 0;
    fields::forEach(session.segments[1], [&](QStringView, const auto &) { ++fieldCount; });
    for (int field = 0; field < fieldCount; ++field) {
        for (const bool present : {true, false}) {
            json::SessionFileWriter writer;
            QByteArray written;
            QVERIFY(writer.encode(session, written));
            TranscriptSession changed = session;
            int at = 0;
            QString key;
            fields::forEach(changed.segments[1], [&](QStringView name, auto &value) {
                if (at++ == field) {
                    key = name.toString();
                    ChangeField{present}(value);
                }
            });
            QVERIFY(writer.encode(changed, written));
            QCOMPARE(written, *json::encodeSessionFile(changed));
            QVERIFY2(written != *json::encodeSessionFile(session), qPrintable(key));
        }
    }

    // The keys of a newer version in a line are part of it too.
    QJsonObject file = storedSession();
    QJsonArray lines = file.value(QStringLiteral("segments")).toArray();
    QJsonObject line = lines.at(0).toObject();
    line.insert(QStringLiteral("confidence"), 0.5);
    lines.replace(0, line);
    file.insert(QStringLiteral("segments"), lines);
    const auto before = json::decodeSessionFile(QJsonDocument(file).toJson());
    line.insert(QStringLiteral("confidence"), 0.75);
    lines.replace(0, line);
    file.insert(QStringLiteral("segments"), lines);
    const auto after = json::decodeSessionFile(QJsonDocument(file).toJson());
    QVERIFY(before && after);
    json::SessionFileWriter writer;
    QByteArray written;
    QVERIFY(writer.encode(*before, written));
    QVERIFY(writer.encode(*after, written));
    QCOMPARE(written, *json::encodeSessionFile(*after));
    QVERIFY(written.contains("0.75"));
}

void TestRecords::unknownKeysAreWrittenBack_data()
{
    // Members this version does not know, as a newer one may write them, in every object that
    // keeps them; `laidOut`: the value is as Qt lays it out (its keys sorted), so the whole file
    // written is what Qt writes.
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QStringList>("path"); // to the object holding the member: keys and indexes
    QTest::addColumn<QString>("key");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("laidOut");

    const auto row = [](const char *name, const QByteArray &after, const QStringList &path, const QString &key,
                        const QByteArray &value, bool laidOut = true) {
        const QByteArray member =
            QJsonDocument(QJsonArray{key}).toJson(QJsonDocument::Compact).mid(1).chopped(1) + ": " + value + ",";
        QTest::newRow(name) << replacedOnce(after, after + member) << path << key << value << laidOut;
    };
    const QByteArray nestedValue =
        R"({"a": [1, -2.5, true, false, null, "t\"\\é\u0001😀", {}, [], [[]]], "b": {"c": {}}})";
    row("session, a number", "{", {}, QStringLiteral("zNewer"), "7");
    row("session, nested", "{", {}, QStringLiteral("aNewer"), nestedValue);
    row("session, laid out otherwise", "{", {}, QStringLiteral("x"), R"({ "b" : 1E+2 , "a" : [ -0.0 ] })", false);
    row("session, a key to escape", "{", {}, QStringLiteral("新\"キー\\\n"), R"("値")");
    row("session, a key sorted between known ones", "{", {}, QStringLiteral("speakerNamesV2"), "[]");
    row("line", "\"segments\":[{", {QStringLiteral("segments"), QStringLiteral("0")}, QStringLiteral("confidence"),
        "0.875");
    row("line, nested", "\"segments\":[{", {QStringLiteral("segments"), QStringLiteral("0")}, QStringLiteral("words"),
        R"([{"end": 1.5, "start": 1, "text": "こんにちは"}])");
    row("chat message", "\"chat\":[{", {QStringLiteral("chat"), QStringLiteral("0")}, QStringLiteral("model"),
        R"("llama")");
    row("suggestion", "\"suggestions\":[{", {QStringLiteral("suggestions"), QStringLiteral("0")},
        QStringLiteral("source"), R"("web")");
    row("link", "\"items\":[{",
        {QStringLiteral("suggestions"), QStringLiteral("0"), QStringLiteral("items"), QStringLiteral("0")},
        QStringLiteral("rank"), "1");
    row("audio source", "\"audioSources\":[{", {QStringLiteral("audioSources"), QStringLiteral("0")},
        QStringLiteral("pid"), "4242");
    QTest::newRow("a key given twice, the last counts")
        << replacedOnce("{", R"({"n": 1, "n": {"m": 2},)") << QStringList() << QStringLiteral("n")
        << QByteArray(R"({"m": 2})") << true;
}

void TestRecords::unknownKeysAreWrittenBack()
{
    QFETCH(QByteArray, file);
    QFETCH(QStringList, path);
    QFETCH(QString, key);
    QFETCH(QByteArray, value);
    QFETCH(bool, laidOut);

    QString why;
    const auto session = json::decodeSessionFile(file, &why);
    QVERIFY2(session, qPrintable(why));
    const auto bytes = json::encodeSessionFile(*session);
    QVERIFY(bytes);

    // The member is where it was, with its value; every other member is as before.
    const auto at = [&path](QJsonValue value) {
        for (const QString &step : path)
            value = value.isArray() ? value.toArray().at(step.toInt()) : value.toObject().value(step);
        return value.toObject();
    };
    const QJsonObject written = QJsonDocument::fromJson(*bytes).object();
    QCOMPARE(at(written).value(key), QJsonDocument::fromJson("[" + value + "]").array().at(0));
    QCOMPARE(written, QJsonDocument::fromJson(file).object());

    // Read and written again, the file stays as it is.
    const auto back = json::decodeSessionFile(*bytes, &why);
    QVERIFY2(back, qPrintable(why));
    QCOMPARE(json::encodeSessionFile(*back), bytes);
    if (laidOut)
        QCOMPARE(*bytes, QJsonDocument(json::encode(*session)).toJson(QJsonDocument::Indented));
}

void TestRecords::bothReadersAgree_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<bool>("readable");

    const QByteArray stored = storedFile();
    QTest::newRow("written by Qt, indented") << QJsonDocument(storedSession()).toJson() << true;
    QTest::newRow("one line") << stored << true;
    QTest::newRow("keys in another order")
        << replacedOnce("{\"attendees\"", "{\"zzz\": 1, \"title\": \"前\", \"attendees\"") << true;
    QTest::newRow("all four kinds of white space") << " \t\r\n" + stored + "\n\t \r" << true;
    QTest::newRow("byte order mark first") << "\xEF\xBB\xBF" + stored << true;
    QTest::newRow("unknown keys of every kind") << withMember(
        R"("x": {"a": [1, -2.5e-3, 1E+2, true, false, null, "\u00e9\ud83d\ude00", {}, []], "b": {"c": {}}})")
                                                << true;
    QTest::newRow("escapes in keys and texts")
        << replacedOnce("\"title\":\"定例\"", R"("t\u0069tle":"\u5b9a\u4f8b\n\"\\\/")") << true;
    QTest::newRow("a key given twice, the last counts") << withMember(R"("title": "初")") << true;
    QTest::newRow("a key given twice, the last unreadable") << storedFile().chopped(1) + R"(,"title": 1})" << false;
    QTest::newRow("integer written -0") << replacedOnce("\"speakerID\":2", "\"speakerID\":-0") << true;
    QTest::newRow("time written as an integer") << replacedOnce("\"start\":1.5", "\"start\":-7") << true;
    QTest::newRow("time beyond 64-bit integers")
        << replacedOnce("\"start\":1.5", "\"start\":123456789012345678901234567890") << true;
    QTest::newRow("time below the smallest normal number") << replacedOnce("\"start\":1.5", "\"start\":5e-324") << true;
    QTest::newRow("speaker beyond the integers of a double")
        << replacedOnce("\"speakerID\":2", "\"speakerID\":9007199254740993") << true;
    QTest::newRow("smallest speaker") << replacedOnce("\"speakerID\":2", "\"speakerID\":-9223372036854775808") << true;
    QTest::newRow("unknown value nested as deep as allowed") << withMember("\"x\": " + nested(1023)) << true;
    // Runs of ASCII of every length between characters of two, three and four bytes, so that
    // each width starts at every place of an eight-byte word, and U+FEFF within.
    QTest::newRow("texts of every width at every place")
        << replacedOnce("\"title\":\"定例\"",
                        "\"title\":\"a\xC3\xA9"
                        "ab\xE6\x97\xA5"
                        "abc\xF0\x9F\x98\x80"
                        "abcd\xC3\xA9"
                        "abcde\xE6\x97\xA5"
                        "abcdef\xF0\x9F\x98\x80"
                        "abcdefg\xC3\xA9"
                        "abcdefgh\xE6\x97\xA5"
                        "abcdefghi\xF0\x9F\x98\x80\xEF\xBB\xBF"
                        "abcdefghijklmnopq\xDF\xBF\xEF\xBF\xBF\xF4\x8F\xBF\xBF"
                        "z\"")
        << true;

    QTest::newRow("empty") << QByteArray() << false;
    QTest::newRow("white space only") << QByteArray(" \n") << false;
    QTest::newRow("cut short") << stored.left(stored.size() - 1) << false;
    QTest::newRow("cut inside a text") << stored.left(stored.indexOf("定例")) << false;
    QTest::newRow("garbage after the object") << stored + " x" << false;
    QTest::newRow("second object after the first") << stored + "{}" << false;
    QTest::newRow("brace too many") << stored + "}" << false;
    QTest::newRow("array at the top") << "[" + stored + "]" << false;
    QTest::newRow("text at the top") << QByteArray("\"session\"") << false;
    QTest::newRow("byte that is not UTF-8") << replacedOnce("定例", "\xFF") << false;
    QTest::newRow("overlong UTF-8") << replacedOnce("定例", "\xC0\xAF") << false;
    QTest::newRow("UTF-8 of a surrogate") << replacedOnce("定例", "\xED\xA0\x80") << false;
    QTest::newRow("missing comma") << replacedOnce(",\"title\"", " \"title\"") << false;
    QTest::newRow("trailing comma") << replacedOnce("\"bob@example.com\"]", "\"bob@example.com\",]") << false;
    QTest::newRow("key without quotes") << withMember("x: 1") << false;
    QTest::newRow("required key missing")
        << replacedOnce("\"engine\":\"SpeechAnalyzer\",\"eventEnd\"", "\"eventEnd\"") << false;
    QTest::newRow("nested required key missing") << replacedOnce("\"corrected\":true,", "") << false;
    QTest::newRow("optional of the wrong type") << replacedOnce("\"isWrapUp\":false", "\"isWrapUp\":0") << false;
    QTest::newRow("bad UUID") << replacedOnce("\"id\":\"0A1B2C3D", "\"id\":\"0A1B2C3G") << false;
    QTest::newRow("UUID of a character beyond ASCII")
        << replacedOnce("\"id\":\"0A1B2C3D", "\"id\":\"0A1B2C3\xC3\xA9") << false;
    QTest::newRow("unknown role") << replacedOnce("\"assistant\"", "\"robot\"") << false;
    QTest::newRow("unknown kind") << replacedOnce("\"conferencing\"", "\"radio\"") << false;
    QTest::newRow("date without zone") << replacedOnce("09:30:00Z", "09:30:00") << false;
    QTest::newRow("speaker not whole") << replacedOnce("\"speakerID\":2", "\"speakerID\":2.5") << false;
    QTest::newRow("time too large") << replacedOnce("\"start\":1.5", "\"start\":1e400") << false;
    QTest::newRow("time too small to hold") << replacedOnce("\"start\":1.5", "\"start\":1e-400") << false;
    QTest::newRow("unknown key of broken atoms") << withMember(R"("x": [tru])") << false;
    QTest::newRow("unknown key of a broken number") << withMember(R"("x": 1e)") << false;
    QTest::newRow("unknown key of a number with leading zero") << withMember(R"("x": 01)") << false;
    QTest::newRow("unknown key too small a number") << withMember(R"("x": [0.1e-400])") << false;
    QTest::newRow("unknown value nested too deep") << withMember("\"x\": " + nested(1024)) << false;
}

void TestRecords::bothReadersAgree()
{
    QFETCH(QByteArray, file);
    QFETCH(bool, readable);

    const auto reference = readWithQt(file);
    QString why;
    const auto session = json::decodeSessionFile(file, &why);
    QCOMPARE(reference.has_value(), readable);
    QVERIFY2(session.has_value() == readable, qPrintable(why));
    if (!readable) {
        QVERIFY(!why.isEmpty());
        return;
    }
    // The written form holds every field, so equal files mean equal records. Qt's reader keeps
    // no unknown key; the fields both know are compared.
    QCOMPARE(json::encodeSessionFile(withoutUnknownKeys(*session)), json::encodeSessionFile(*reference));
}

void TestRecords::searchedTextsAreReadAsTheWholeRecord_data()
{
    // Faults in the fields the searched text is made of and in those it passes over, and files
    // that read.
    QTest::addColumn<QByteArray>("file");

    const QByteArray withMessage = replacedOnce("\"title\"", "\"title\"");
    QTest::newRow("a line and a message") << withMessage;
    QTest::newRow("written by Qt, indented") << QJsonDocument(storedSession()).toJson();
    QTest::newRow("byte order mark first") << "\xEF\xBB\xBF" + withMessage;
    QTest::newRow("no header fields but the title")
        << QJsonDocument(changed(changed(changed(storedSession(), QStringLiteral("attendees"), "-"),
                                         QStringLiteral("summary"), "-"),
                                 QStringLiteral("eventTitle"), "-"))
               .toJson();
    QTest::newRow("null optionals of the header")
        << replacedOnce("\"summary\":\"要約\"", "\"summary\":null,\"zz\":[{\"a\":null}]");
    QTest::newRow("texts with escapes, U+0000, U+FEFF and beyond the BMP")
        << replacedOnce("\"text\":\"こんにちは\"", R"("text":"\ufeff\u0000a\"b\\\ud83d\ude00é")");
    QTest::newRow("unknown keys in a line and a message")
        << replacedOnce("\"corrected\":true", "\"corrected\":true,\"x\":{\"y\":[1,2.5e3]}")
               .replace("\"isStreaming\":false", "\"isStreaming\":false,\"w\":\"v\"");
    QTest::newRow("a line's text given twice, the last counts")
        << replacedOnce("\"text\":\"こんにちは\"", "\"text\":\"前\",\"text\":\"後\"");
    QTest::newRow("a line's time given twice, both readable")
        << replacedOnce("\"start\":1.5", "\"start\":1.5,\"start\":2");
    QTest::newRow("a line's date with an offset and a fraction") << replacedOnce(
        "\"createdAt\":\"2025-06-01T09:30:00Z\",\"end\"", "\"createdAt\":\"2025-06-01T09:30:00.25+09:00\",\"end\"");
    // The lists given twice: the last of each counts, an empty one too.
    const QByteArray message = QJsonDocument(storedMessage()).toJson(QJsonDocument::Compact);
    const QByteArray otherLine =
        QJsonDocument(storedSegment()).toJson(QJsonDocument::Compact).replace("こんにちは", "前");
    QTest::newRow("the lines and messages given twice, the last count")
        << withMember("\"segments\":[" + otherLine + "," + otherLine + "],\"chat\":[" + message + "]");
    QTest::newRow("the messages after the lines")
        << storedFile().replace("\"chat\":[],", "").chopped(1) + ",\"chat\":[" + message + "," + message + "]}";
    QTest::newRow("a line's id in lower case")
        << replacedOnce("\"SpeechAnalyzer\",\"id\":\"6F9619FF-8B86-D011-B42D-00C04FC964FF\"",
                        "\"SpeechAnalyzer\",\"id\":\"6f9619ff-8b86-d011-b42d-00c04fc964ff\"");
    QTest::newRow("a line's times of many digits, of an exponent, of a minus zero")
        << replacedOnce("\"start\":1.5", "\"start\":123456789012345.6789")
               .replace("\"end\":3.25", "\"end\":1234567890123456.5")
               .replace("\"audioStart\":12.5", "\"audioStart\":-0")
               .replace("\"speakerID\":2", "\"speakerID\":2.0e0");
    QTest::newRow("a line's date on a leap day") << replacedOnce("\"createdAt\":\"2025-06-01T09:30:00Z\",\"end\"",
                                                                 "\"createdAt\":\"2000-02-29T23:59:59Z\",\"end\"");
    QTest::newRow("a line's engine with an escape")
        << replacedOnce("\"engine\":\"SpeechAnalyzer\",\"id\"", "\"engine\":\"Speech\\u0041nalyzer\",\"id\"");
    QTest::newRow("a line's keys in another order")
        << replacedOnce(",\"text\":\"こんにちは\"", "")
               .replace("{\"audioStart\"", "{\"text\":\"こんにちは\",\"audioStart\"");

    QTest::newRow("empty") << QByteArray();
    QTest::newRow("array at the top") << "[" + withMessage + "]";
    QTest::newRow("cut short") << withMessage.chopped(1);
    QTest::newRow("garbage after the object") << withMessage + " x";
    QTest::newRow("title null") << replacedOnce("\"title\":\"定例\"", "\"title\":null");
    QTest::newRow("title missing") << replacedOnce(",\"title\":\"定例\"", "");
    QTest::newRow("attendee not a text") << replacedOnce("\"bob@example.com\"", "7");
    QTest::newRow("a line's text not a text") << replacedOnce("\"text\":\"こんにちは\"", "\"text\":5");
    QTest::newRow("a line's text missing") << replacedOnce(",\"text\":\"こんにちは\"", "");
    QTest::newRow("a message's bad UUID") << replacedOnce("\"id\":\"6F9619FF", "\"id\":\"6F9619FG");
    QTest::newRow("a line's bad UUID") << replacedOnce("\"SpeechAnalyzer\",\"id\":\"6F9619FF",
                                                       "\"SpeechAnalyzer\",\"id\":\"6F9619FG");
    QTest::newRow("a line's bad date") << replacedOnce("\"createdAt\":\"2025-06-01T09:30:00Z\",\"end\"",
                                                       "\"createdAt\":\"昨日\",\"end\"");
    QTest::newRow("a line's date on a day that is none") << replacedOnce(
        "\"createdAt\":\"2025-06-01T09:30:00Z\",\"end\"", "\"createdAt\":\"2025-02-29T09:30:00Z\",\"end\"");
    QTest::newRow("a line's date at an hour that is none") << replacedOnce(
        "\"createdAt\":\"2025-06-01T09:30:00Z\",\"end\"", "\"createdAt\":\"2025-06-01T24:00:00Z\",\"end\"");
    QTest::newRow("a line's date in the year 0") << replacedOnce("\"createdAt\":\"2025-06-01T09:30:00Z\",\"end\"",
                                                                 "\"createdAt\":\"0000-06-01T09:30:00Z\",\"end\"");
    QTest::newRow("a line's unknown key of a bad text")
        << replacedOnce("\"corrected\":true", "\"corrected\":true,\"x\":\"\\q\"");
    QTest::newRow("a line's required key missing") << replacedOnce("\"corrected\":true,", "");
    QTest::newRow("a line's engine null")
        << replacedOnce("\"engine\":\"SpeechAnalyzer\",\"id\"", "\"engine\":null,\"id\"");
    QTest::newRow("a line's speaker not whole") << replacedOnce("\"speakerID\":2", "\"speakerID\":2.5");
    QTest::newRow("a line's time too small to hold") << replacedOnce("\"start\":1.5", "\"start\":1e-400");
    QTest::newRow("a line's time not JSON") << replacedOnce("\"start\":1.5", "\"start\":1.");
    QTest::newRow("a line's time of a leading zero") << replacedOnce("\"start\":1.5", "\"start\":01.5");
    QTest::newRow("a line's time a minus alone") << replacedOnce("\"start\":1.5", "\"start\":-");
    QTest::newRow("a line's time followed by a colon") << replacedOnce("\"start\":1.5", "\"start\":1.5:1");
    QTest::newRow("a line's date followed by a colon") << replacedOnce(
        "\"createdAt\":\"2025-06-01T09:30:00Z\",\"end\"", "\"createdAt\":\"2025-06-01T09:30:00Z\":1,\"end\"");
    QTest::newRow("a line's id followed by a colon")
        << replacedOnce("\"6F9619FF-8B86-D011-B42D-00C04FC964FF\",\"originalText\"",
                        "\"6F9619FF-8B86-D011-B42D-00C04FC964FF\":1,\"originalText\"");
    QTest::newRow("a line's date on the 29th of February of 1900") << replacedOnce(
        "\"createdAt\":\"2025-06-01T09:30:00Z\",\"end\"", "\"createdAt\":\"1900-02-29T09:30:00Z\",\"end\"");
    QTest::newRow("a line's date at second 60") << replacedOnce("\"createdAt\":\"2025-06-01T09:30:00Z\",\"end\"",
                                                                "\"createdAt\":\"2025-06-01T09:30:60Z\",\"end\"");
    QTest::newRow("a line's engine of an unknown escape")
        << replacedOnce("\"engine\":\"SpeechAnalyzer\",\"id\"", "\"engine\":\"Speech\\qAnalyzer\",\"id\"");
    QTest::newRow("a line's unknown key nested too deep")
        << replacedOnce("\"corrected\":true", "\"corrected\":true,\"x\":" + nested(1024));
    QTest::newRow("a line's unknown key of broken atoms") << replacedOnce("\"corrected\":true", "\"corrected\":tru");
    QTest::newRow("a message's unknown role") << replacedOnce("\"assistant\"", "\"robot\"");
    QTest::newRow("a message's flag not a flag") << replacedOnce("\"isStreaming\":false", "\"isStreaming\":0");
    QTest::newRow("the session's engine missing")
        << replacedOnce("\"engine\":\"SpeechAnalyzer\",\"eventEnd\"", "\"eventEnd\"");
    QTest::newRow("the session's bad start")
        << replacedOnce("\"startedAt\":\"2025-06-01T09:00:00Z\"", "\"startedAt\":\"2025-06-01T09:00:00\"");
    QTest::newRow("a suggestion's note not a text") << replacedOnce("\"note\":\"\"", "\"note\":[]");
    QTest::newRow("a source's unknown kind") << replacedOnce("\"conferencing\"", "\"radio\"");
    QTest::newRow("a speaker's name not a text") << replacedOnce("\"2\":\"鈴木\"", "\"2\":2");
    QTest::newRow("wrap-up not a flag") << replacedOnce("\"isWrapUp\":false", "\"isWrapUp\":\"no\"");
    QTest::newRow("a text's byte not UTF-8") << replacedOnce("こんにちは", "\xFF");
    QTest::newRow("a text's unpaired surrogate") << replacedOnce("こんにちは", "\\ud800");
}

void TestRecords::searchedTextsAreReadAsTheWholeRecord()
{
    QFETCH(QByteArray, file);
    QByteArray padded = file;
    padded.append(QByteArray(json::kSessionFilePadding, '\0'));
    const QByteArrayView bytes(padded.constData(), file.size());
    QString wholeWhy;
    QString textsWhy;
    const std::optional<TranscriptSession> whole = json::decodePaddedSessionFile(bytes, &wholeWhy);
    const std::optional<TranscriptSession> texts = json::decodePaddedSessionTexts(bytes, &textsWhy);
    QCOMPARE(texts.has_value(), whole.has_value());
    QCOMPARE(textsWhy, wholeWhy);
    if (!whole) {
        QVERIFY(!textsWhy.isEmpty());
        return;
    }
    // The searched fields as the whole record has them, every other one as a new record's.
    TranscriptSession expected;
    expected.title = whole->title;
    expected.eventTitle = whole->eventTitle;
    expected.attendees = whole->attendees;
    expected.summary = whole->summary;
    for (const TranscriptSegment &line : whole->segments) {
        TranscriptSegment kept;
        kept.id = line.id;
        kept.text = line.text;
        expected.segments.append(kept);
    }
    for (const ChatMessage &message : whole->chat) {
        ChatMessage kept;
        kept.id = message.id;
        kept.text = message.text;
        expected.chat.append(kept);
    }
    QCOMPARE(json::encodeSessionFile(*texts), json::encodeSessionFile(expected));
    QVERIFY(!whole->segments.isEmpty());
    // And so the index stores the same searched text.
    const SearchPostings::Stored fromTexts = SearchPostings::store(*texts);
    const SearchPostings::Stored fromWhole = SearchPostings::store(*whole);
    QVERIFY(fromTexts.parts == fromWhole.parts);
    QCOMPARE(fromTexts.grams, fromWhole.grams);
    QCOMPARE(fromTexts.chunks, fromWhole.chunks);
    QCOMPARE(fromTexts.entries, fromWhole.entries);
    const std::optional<SearchedTexts> searched = json::decodePaddedSearchedTexts(bytes);
    QVERIFY(searched);
    const SearchPostings::Stored fromFile = SearchPostings::store(*searched);
    QVERIFY(fromFile.parts == fromWhole.parts);
    QCOMPARE(fromFile.grams, fromWhole.grams);
    QCOMPARE(fromFile.chunks, fromWhole.chunks);
    QCOMPARE(fromFile.entries, fromWhole.entries);
}

void TestRecords::sessionHeadIsReadAsTheWholeRecord_data()
{
    // Faults outside the lists' elements, refused by the head as by the whole reader; faults
    // inside an element, which the head leaves to the whole reader (it reads the file); and a
    // list's missing comma, which the head finds where the whole reader loses its place.
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<bool>("asTheWhole");
    QTest::addColumn<QString>("headWhy"); // when not as the whole reader: empty when it reads
    const QByteArray withMessage = replacedOnce("\"title\"", "\"title\"");
    const QByteArray line = QJsonDocument(storedSegment()).toJson(QJsonDocument::Compact);
    QTest::newRow("a line and a message") << withMessage << true << QString();
    QTest::newRow("the lines given twice, the last counts")
        << withMember("\"segments\":[" + line + "," + line + "]") << true << QString();
    QTest::newRow("lines not a list") << replacedOnce("\"segments\":[", "\"segments\":{\"a\":[") << true << QString();
    QTest::newRow("the session's bad start")
        << replacedOnce("\"startedAt\":\"2025-06-01T09:00:00Z\"", "\"startedAt\":\"2025-06-01\"") << true << QString();
    QTest::newRow("cut short") << withMessage.chopped(1) << true << QString();
    QTest::newRow("a text's byte not UTF-8") << replacedOnce("こんにちは", "\xFF") << true << QString();
    QTest::newRow("a line's bad UUID") << replacedOnce("\"SpeechAnalyzer\",\"id\":\"6F9619FF",
                                                       "\"SpeechAnalyzer\",\"id\":\"6F9619FG")
                                       << false << QString();
    QTest::newRow("a suggestion's note not a text")
        << replacedOnce("\"note\":\"\"", "\"note\":[]") << false << QString();
    QTest::newRow("no comma between lines")
        << replacedOnce("}],\"speakerNames\"", "} " + line + "],\"speakerNames\"") << false
        << QStringLiteral("segments: JSON として読めません (The JSON document has an improper structure: missing or "
                          "superfluous commas, braces, missing keys, etc.)");
}

void TestRecords::sessionHeadIsReadAsTheWholeRecord()
{
    QFETCH(QByteArray, file);
    QFETCH(bool, asTheWhole);
    QFETCH(QString, headWhy);
    QByteArray padded = file;
    padded.append(QByteArray(json::kSessionFilePadding, '\0'));
    const QByteArrayView bytes(padded.constData(), file.size());
    QString wholeWhy;
    QString why;
    std::optional<TranscriptSession> whole = json::decodePaddedSessionFile(bytes, &wholeWhy);
    const std::optional<SessionHead> head = json::decodePaddedSessionHead(bytes, &why);
    if (!asTheWhole) {
        QVERIFY(!whole);
        QCOMPARE(head.has_value(), headWhy.isEmpty());
        QCOMPARE(why, headWhy);
        return;
    }
    QCOMPARE(head.has_value(), whole.has_value());
    QCOMPARE(why, wholeWhy);
    if (!whole) {
        QVERIFY(!why.isEmpty());
        return;
    }
    QCOMPARE(head->lines, whole->segments.size());
    QCOMPARE(head->messages, whole->chat.size());
    QCOMPARE(head->suggestionRuns, whole->suggestions->size());
    whole->segments.clear();
    whole->chat.clear();
    whole->suggestions->clear();
    QCOMPARE(json::encodeSessionFile(head->session), json::encodeSessionFile(*whole));
}

void TestRecords::refusedWhereQtIsLax_data()
{
    // Qt's reader takes these: text that is not JSON, and a key whose first value it never looks
    // at. A file holding one is none we wrote, and no value in it is read by guesswork.
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("why");
    const QString notJson = QStringLiteral("JSON として読めません");
    QTest::newRow("raw tab in a text") << replacedOnce("定例", "\t") << notJson;
    QTest::newRow("raw control character in a text") << replacedOnce("定例", "\x01") << notJson;
    QTest::newRow("unpaired surrogate") << replacedOnce("定例", "\\ud800") << QStringLiteral("eventTitle: ") + notJson;
    QTest::newRow("unknown escape") << replacedOnce("定例", "\\q") << QStringLiteral("eventTitle: ") + notJson;
    QTest::newRow("number ending in a point")
        << replacedOnce("\"start\":1.5", "\"start\":1.") << QStringLiteral("segments[0].start: ") + notJson;
    QTest::newRow("number starting with a point")
        << replacedOnce("\"start\":1.5", "\"start\":.5") << QStringLiteral("segments[0].start: ") + notJson;
    QTest::newRow("a key given twice, the first unreadable")
        << withMember(R"("title": 1)") << QStringLiteral("title: 文字列ではありません");
}

void TestRecords::refusedWhereQtIsLax()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, why);
    QVERIFY(readWithQt(file));
    QString reason;
    QVERIFY(!json::decodeSessionFile(file, &reason));
    QVERIFY2(reason.startsWith(why), qPrintable(reason));
}

void TestRecords::numbersOfManyDigits_data()
{
    // More significant digits than a 64-bit integer holds, wherever a number may stand: the
    // nearest double, as Qt's reader has it.
    QTest::addColumn<QByteArray>("from");
    QTest::addColumn<QByteArray>("to");
    QTest::addColumn<double>("start");

    const QByteArray start = "\"start\":1.5";
    QTest::newRow("one, and a 5 at the 19th place") << start << QByteArray("\"start\":1.000000000000000005") << 1.0;
    QTest::newRow("pi to 21 places") << start << QByteArray("\"start\":3.14159265358979323846") << M_PI;
    QTest::newRow("many digits before the point")
        << start << QByteArray("\"start\":12345678901234567890123.5") << 12345678901234567890123.5;
    QTest::newRow("many digits after zeros")
        << start << QByteArray("\"start\":0.00000000000000000000000000000000001234567890123456789012")
        << 1.234567890123456789012e-35;
    QTest::newRow("many digits with an exponent")
        << start << QByteArray("\"start\":1.2345678901234567890123e-300") << 1.2345678901234567890123e-300;
    QTest::newRow("a speaker of many zeros")
        << QByteArray("\"speakerID\":2") << QByteArray("\"speakerID\":2.00000000000000000000000") << 1.5;
    QTest::newRow("an unknown key") << QByteArray("\"chat\":[") << QByteArray("\"x\":3.14159265358979323846,\"chat\":[")
                                    << 1.5;
}

void TestRecords::numbersOfManyDigits()
{
    QFETCH(QByteArray, from);
    QFETCH(QByteArray, to);
    QFETCH(double, start);
    const QByteArray file = replacedOnce(from, to);
    QString why;
    const auto session = json::decodeSessionFile(file, &why);
    QVERIFY2(session, qPrintable(why));
    QCOMPARE(*session->segments.at(0).start, start);
    QCOMPARE(session->segments.at(0).speakerID, std::optional<qint64>(2));
    const auto reference = readWithQt(file);
    QVERIFY(reference);
    QCOMPARE(*reference->segments.at(0).start, start);
}

void TestRecords::speakerIsReadWhenItFits_data()
{
    // The value of the number's text, not of its nearest double, decides.
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("readable");
    QTest::addColumn<qint64>("speaker");

    const qint64 max = std::numeric_limits<qint64>::max();
    const qint64 min = std::numeric_limits<qint64>::min();
    QTest::newRow("largest") << QByteArray("9223372036854775807") << true << max;
    QTest::newRow("smallest") << QByteArray("-9223372036854775808") << true << min;
    QTest::newRow("one above the largest") << QByteArray("9223372036854775808") << false << qint64(0);
    QTest::newRow("one below the smallest") << QByteArray("-9223372036854775809") << false << qint64(0);
    QTest::newRow("beyond 64 bits") << QByteArray("123456789012345678901234567890") << false << qint64(0);
    QTest::newRow("largest with a point") << QByteArray("9223372036854775807.000") << true << max;
    QTest::newRow("largest with an exponent") << QByteArray("9.223372036854775807e18") << true << max;
    QTest::newRow("smallest with an exponent") << QByteArray("-92233720368547758080E-1") << true << min;
    QTest::newRow("below the smallest with a point") << QByteArray("-9223372036854775808.5") << false << qint64(0);
    QTest::newRow("a fraction at the 20th place") << QByteArray("2.0000000000000000001") << false << qint64(0);
    QTest::newRow("written 1e2") << QByteArray("1e2") << true << qint64(100);
    QTest::newRow("written 100e-2") << QByteArray("100e-2") << true << qint64(1);
    QTest::newRow("written 0.5e1") << QByteArray("0.5e1") << true << qint64(5);
    QTest::newRow("written 5e-1") << QByteArray("5e-1") << false << qint64(0);
    QTest::newRow("written -0.0") << QByteArray("-0.0") << true << qint64(0);
    QTest::newRow("written 0e400") << QByteArray("0e400") << true << qint64(0);
    QTest::newRow("written 1e300") << QByteArray("1e300") << false << qint64(0);
}

void TestRecords::speakerIsReadWhenItFits()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, readable);
    QFETCH(qint64, speaker);
    QString why;
    const auto session = json::decodeSessionFile(replacedOnce("\"speakerID\":2", "\"speakerID\":" + text), &why);
    QVERIFY2(session.has_value() == readable, qPrintable(why));
    if (!readable) {
        QVERIFY2(why.startsWith(QStringLiteral("segments[0].speakerID: ")), qPrintable(why));
        return;
    }
    QCOMPARE(session->segments.at(0).speakerID, std::optional<qint64>(speaker));
    // Written back as it was read.
    const auto bytes = json::encodeSessionFile(*session);
    QVERIFY(bytes);
    QVERIFY(bytes->contains("\"speakerID\": " + QByteArray::number(speaker) + ",\n"));
    QCOMPARE(json::decodeSessionFile(*bytes)->segments.at(0).speakerID, std::optional<qint64>(speaker));
}

void TestRecords::unreadableFileSaysWhereAndWhy_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("why");

    QTest::newRow("not JSON") << QByteArray("{ not json") << "JSON として読めません";
    QTest::newRow("not an object") << QByteArray("[]") << "オブジェクトではありません";
    QTest::newRow("a second object after") << storedFile() + "{}"
                                           << "JSON の後に余分なデータがあります";
    QTest::newRow("key missing") << QJsonDocument(changed(storedSession(), QStringLiteral("chat"), "-")).toJson()
                                 << "chat: キーがありません";
    QTest::newRow("nested key missing") << replacedOnce("\"corrected\":true,", "")
                                        << "segments[0].corrected: キーがありません";
    QTest::newRow("required null") << replacedOnce("\"title\":\"定例\"", "\"title\":null")
                                   << "title: null は使えません";
    QTest::newRow("wrong type") << replacedOnce("\"isWrapUp\":false", "\"isWrapUp\":\"no\"")
                                << "isWrapUp: 真偽値ではありません";
    QTest::newRow("deep in a list") << replacedOnce("\"note\":\"\"", "\"note\":[]")
                                    << "suggestions[0].items[0].note: 文字列ではありません";
    QTest::newRow("name map") << replacedOnce("\"2\":\"鈴木\"", "\"2\":2") << "speakerNames.2: 文字列ではありません";
    QTest::newRow("bad UUID") << replacedOnce("\"id\":\"0A1B2C3D", "\"id\":\"0A1B2C3G") << "id: UUID ではありません";
    QTest::newRow("bad date") << replacedOnce("\"startedAt\":\"2025-06-01T09:00:00Z\"", "\"startedAt\":\"昨日\"")
                              << "startedAt: ISO 8601 の日時ではありません";
    QTest::newRow("speaker") << replacedOnce("\"speakerID\":2", "\"speakerID\":2.5")
                             << "segments[0].speakerID: 整数ではありません";
    QTest::newRow("unknown key") << withMember(R"("x": {"y": [nul]})") << "x: JSON として読めません";
}

void TestRecords::unreadableFileSaysWhereAndWhy()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, why);
    QString reason;
    QVERIFY(!json::decodeSessionFile(file, &reason));
    QVERIFY2(reason.startsWith(why), qPrintable(reason));
}

void TestRecords::datesAreCutToWholeSeconds()
{
    TranscriptSegment segment =
        TranscriptSegment::make(QStringLiteral("a"), QStringLiteral("e"), 1.0, 2.0,
                                QDateTime(QDate(2025, 6, 1), QTime(12, 0, 0, 700), Qt::UTC), std::nullopt);
    const QJsonObject object = json::encode(segment);
    QCOMPARE(object.value(u"createdAt").toString(), QStringLiteral("2025-06-01T12:00:00Z"));
    const auto back = json::decodeAs<TranscriptSegment>(object);
    QVERIFY(back);
    QCOMPARE(back->createdAt, QDateTime(QDate(2025, 6, 1), QTime(12, 0), Qt::UTC));
    QVERIFY(*back != segment);

    // Before 1970 the fraction is cut the same way, toward the earlier second.
    segment.createdAt = QDateTime(QDate(1969, 12, 31), QTime(23, 59, 59, 300), Qt::UTC);
    QCOMPARE(json::encode(segment).value(u"createdAt").toString(), QStringLiteral("1969-12-31T23:59:59Z"));
}

void TestRecords::nonFiniteTimeFailsTheWholeRecord_data()
{
    QTest::addColumn<double>("start");
    QTest::addColumn<double>("audioStart");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    QTest::newRow("start not a number") << nan << 0.0;
    QTest::newRow("start infinite") << inf << 0.0;
    QTest::newRow("audio start infinite") << 1.0 << -inf;
}

void TestRecords::nonFiniteTimeFailsTheWholeRecord()
{
    QFETCH(double, start);
    QFETCH(double, audioStart);
    auto session = json::decodeSessionFile(QJsonDocument(storedSession()).toJson());
    QVERIFY(session);
    session->segments.append(
        TranscriptSegment::make(QStringLiteral("b"), QStringLiteral("e"), start, 2.0, kCreated, audioStart));
    QString error;
    QVERIFY(!json::encodeSessionFile(*session, &error));
    QVERIFY2(error.contains(u"segments") && error.contains(u"not finite"), qPrintable(error));
}

void TestRecords::fileIsPrettyWithSortedKeys()
{
    const auto session = json::decodeSessionFile(QJsonDocument(storedSession()).toJson());
    const auto bytes = json::encodeSessionFile(*session);
    QVERIFY(bytes);
    const QString text = QString::fromUtf8(*bytes);
    QVERIFY(!text.contains(u"null"));
    QVERIFY(text.contains(QStringLiteral("\"title\": \"定例\""))); // UTF-8, not escaped

    // Keys in the order they appear in the text, per indentation level: top level and segment.
    const auto keysAtIndent = [&text](int spaces) {
        QStringList keys;
        const QRegularExpression line(QStringLiteral("^ {%1}\"([^\"]+)\":").arg(spaces),
                                      QRegularExpression::MultilineOption);
        for (auto it = line.globalMatch(text); it.hasNext();)
            keys << it.next().captured(1);
        return keys;
    };
    const QStringList top = keysAtIndent(4);
    QCOMPARE(top.size(), 19);
    QVERIFY(std::is_sorted(top.begin(), top.end()));
    const QStringList nested = keysAtIndent(12); // segment, chat, item and source members
    QVERIFY(nested.contains(QStringLiteral("speakerID")));
    QStringList segmentKeys = nested.mid(nested.indexOf(QStringLiteral("audioStart")), 10);
    QCOMPARE(segmentKeys.join(u' '),
             QStringLiteral("audioStart corrected createdAt end engine id originalText speakerID start text"));
}

void TestRecords::fileIsWhatQtWrites_data()
{
    // A text (the title and a line) and a number (the line's times and place in the audio).
    QTest::addColumn<QString>("text");
    QTest::addColumn<double>("number");

    QString controls;
    for (char16_t c = 0; c < 0x20; ++c)
        controls.append(QChar(c));
    QTest::newRow("every control character") << controls + QStringLiteral("\x7f\"\\/") << 0.0;
    QTest::newRow("two, three and four UTF-8 bytes")
        << QStringLiteral("é ߿ ࠀ 日本 \uFFFF 😀 ") + QString::fromUcs4(U"\U0010FFFF") << 0.1;
    QTest::newRow("a lone high surrogate at the end") << QStringLiteral("a") + QChar(0xD83D) << -0.0;
    QTest::newRow("a high surrogate before another character") << QChar(0xD83D) + QStringLiteral("b") << 1e-7;
    QTest::newRow("a lone low surrogate") << QStringLiteral("c") + QChar(0xDE00) + QStringLiteral("d") << 1e15;
    QTest::newRow("two high surrogates and a pair") << QString(QChar(0xDBFF)) + QChar(0xD800) + QChar(0xDC00) << -1.5;
    QTest::newRow("the largest exact whole number") << QString() << 9007199254740992.0;
    QTest::newRow("a whole number beyond it") << QStringLiteral(" ") << 9007199254740994.0;
    QTest::newRow("a large number") << QStringLiteral("x") << 1e21;
    QTest::newRow("a fraction") << QStringLiteral("y") << 123456.789;
    QTest::newRow("the smallest number") << QStringLiteral("z") << 5e-324;
    QTest::newRow("the largest number") << QStringLiteral("w") << std::numeric_limits<double>::max();
    QTest::newRow("a negative whole number") << QStringLiteral("v") << -42.0;
}

void TestRecords::fileIsWhatQtWrites()
{
    QFETCH(QString, text);
    QFETCH(double, number);
    TranscriptSession session;
    session.id = QUuid::createUuid();
    session.title = text;
    session.startedAt = kCreated;
    session.engine = QStringLiteral("SpeechAnalyzer");
    auto segment = TranscriptSegment::make(text, session.engine, number, number, kCreated, number);
    segment.speakerID = std::numeric_limits<qint64>::max();
    session.segments = {segment, TranscriptSegment::make(QString(), QString(), 0.0, 0.0, kCreated, std::nullopt)};
    session.speakerNames = QMap<QString, QString>{{text, text}, {QStringLiteral("2"), QString()}};
    session.attendees = QList<QString>{};
    const auto bytes = json::encodeSessionFile(session);
    QVERIFY(bytes);
    QCOMPARE(*bytes, QJsonDocument(json::encode(session)).toJson(QJsonDocument::Indented));
}

void TestRecords::equalityAndHashing()
{
    const TranscriptSegment a = json::decodeAs<TranscriptSegment>(storedSegment()).value();
    TranscriptSegment b = a;
    QCOMPARE(a, b);
    QCOMPARE(qHash(a), qHash(b));

    b.corrected = !a.corrected;
    QVERIFY(a != b);

    TranscriptSegment c = a;
    c.id = QUuid::createUuid();
    QVERIFY(a != c);

    TranscriptSegment d = a;
    d.start = std::numeric_limits<double>::quiet_NaN();
    QVERIFY(d != d); // a time that is not a number equals nothing, not even itself

    TranscriptSegment absent = a;
    absent.speakerID.reset();
    TranscriptSegment zero = a;
    zero.speakerID = 0;
    QVERIFY(absent != zero);
    QVERIFY(qHash(absent) != qHash(zero));

    const QSet<TranscriptSegment> set{a, b, c, a};
    QCOMPARE(set.size(), 3);

    const ChatMessage m1 = json::decodeAs<ChatMessage>(storedMessage()).value();
    ChatMessage m2 = m1;
    QCOMPARE(qHash(m1), qHash(m2));
    m2.role = ChatMessage::Role::User;
    QVERIFY(m1 != m2);
}

void TestRecords::speakerUpdateMatchesExactTimesOnly_data()
{
    QTest::addColumn<std::optional<double>>("start");
    QTest::addColumn<std::optional<double>>("end");
    QTest::addColumn<bool>("matches");
    QTest::newRow("same times") << std::optional<double>(1.5) << std::optional<double>(3.0) << true;
    QTest::newRow("end differs slightly") << std::optional<double>(1.5) << std::optional<double>(3.0000001) << false;
    QTest::newRow("no end") << std::optional<double>(1.5) << std::optional<double>() << false;
    QTest::newRow("no times") << std::optional<double>() << std::optional<double>() << false;
}

void TestRecords::speakerUpdateMatchesExactTimesOnly()
{
    QFETCH(std::optional<double>, start);
    QFETCH(std::optional<double>, end);
    QFETCH(bool, matches);
    const TranscriptSegment segment =
        TranscriptSegment::make(QStringLiteral("a"), QStringLiteral("e"), start, end, kCreated, std::nullopt);
    const TranscriptUpdate::Speaker update{1.5, 3.0, 2};
    QCOMPARE(update.matches(segment), matches);
}

void TestRecords::uuidText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::newRow("upper") << "6F9619FF-8B86-D011-B42D-00C04FC964FF" << true;
    QTest::newRow("lower") << "6f9619ff-8b86-d011-b42d-00c04fc964ff" << true;
    QTest::newRow("nil") << "00000000-0000-0000-0000-000000000000" << true;
    QTest::newRow("braces") << "{6F9619FF-8B86-D011-B42D-00C04FC964FF}" << false;
    QTest::newRow("no hyphens") << "6F9619FF8B86D011B42D00C04FC964FF" << false;
    QTest::newRow("hyphen misplaced") << "6F9619F-F8B86-D011-B42D-00C04FC964FF" << false;
    QTest::newRow("not hex") << "6F9619FF-8B86-D011-B42D-00C04FC964FG" << false;
    // U+0146, whose low byte is the code of "F"
    QTest::newRow("wide character") << QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964F") + QChar(0x0146) << false;
    QTest::newRow("full-width digit") << QStringLiteral("６F9619FF-8B86-D011-B42D-00C04FC964FF") << false;
    QTest::newRow("empty") << "" << false;
}

void TestRecords::uuidText()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    const auto id = parseUUID(text);
    QCOMPARE(id.has_value(), valid);
    if (id)
        QCOMPARE(tovra::uuidText(*id), text.toUpper());
}

void TestRecords::uuidTextIsQtsFormInUpperCase()
{
    QList<QUuid> ids{QUuid(), QUuid::fromRfc4122(QByteArray(16, char(0xff))),
                     QUuid::fromString(u"01234567-89ab-cdef-0123-456789abcdef")};
    for (int i = 0; i < 1000; ++i)
        ids << QUuid::createUuid();
    for (const QUuid &id : ids)
        QCOMPARE(tovra::uuidText(id), id.toString(QUuid::WithoutBraces).toUpper());
}

void TestRecords::isoDates_data()
{
    QTest::addColumn<QDateTime>("instant");
    QTest::addColumn<QString>("text");

    const auto utc = [](int y, int mo, int d, int h, int mi, int s, int ms = 0) {
        return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms), Qt::UTC);
    };
    QTest::newRow("the epoch") << QDateTime::fromMSecsSinceEpoch(0, Qt::UTC) << "1970-01-01T00:00:00Z";
    QTest::newRow("a millisecond before it") << QDateTime::fromMSecsSinceEpoch(-1, Qt::UTC) << "1969-12-31T23:59:59Z";
    QTest::newRow("a fraction rounded down before 1970")
        << QDateTime::fromMSecsSinceEpoch(-1500, Qt::UTC) << "1969-12-31T23:59:58Z";
    QTest::newRow("a fraction rounded down") << utc(2025, 6, 1, 12, 0, 0, 999) << "2025-06-01T12:00:00Z";
    QTest::newRow("a leap day") << utc(2024, 2, 29, 23, 59, 59, 999) << "2024-02-29T23:59:59Z";
    QTest::newRow("no leap day in 1900") << utc(1900, 3, 1, 0, 0, 0) << "1900-03-01T00:00:00Z";
    QTest::newRow("a leap day in 2000") << utc(2000, 2, 29, 6, 7, 8) << "2000-02-29T06:07:08Z";
    QTest::newRow("another zone") << QDateTime(QDate(2026, 12, 14), QTime(8, 5, 7), QTimeZone("Asia/Tokyo"))
                                  << "2026-12-13T23:05:07Z";
    QTest::newRow("an offset") << QDateTime(QDate(2026, 1, 1), QTime(0, 30), Qt::OffsetFromUTC, -3600)
                               << "2026-01-01T01:30:00Z";
    QTest::newRow("the first year") << utc(1, 1, 1, 0, 0, 0) << "0001-01-01T00:00:00Z";
    QTest::newRow("the last second of 9999") << utc(9999, 12, 31, 23, 59, 59, 999) << "9999-12-31T23:59:59Z";
    // Years of more or fewer than four digits have no such form.
    QTest::newRow("10000") << utc(10000, 1, 1, 0, 0, 0) << "";
    QTest::newRow("before the first year") << utc(-1, 12, 31, 23, 59, 59) << "";
    QTest::newRow("no date") << QDateTime() << "1970-01-01T00:00:00Z";
}

void TestRecords::isoDates()
{
    QFETCH(QDateTime, instant);
    QFETCH(QString, text);
    QCOMPARE(formatISODate(instant), text);
}

void TestRecords::isoDatesAreQtsFormOverTheCalendar()
{
    // Every 37th day from the first year to the last of 9999, at a second of the day that moves on
    // each time and a fraction of a second after it: the text is Qt's ISO form of that second in
    // UTC.
    const qint64 first = QDateTime(QDate(1, 1, 1), QTime(0, 0), Qt::UTC).toSecsSinceEpoch();
    const qint64 last = QDateTime(QDate(9999, 12, 31), QTime(23, 59, 59), Qt::UTC).toSecsSinceEpoch();
    qint64 second = 0;
    for (qint64 day = first; day <= last; day += 37 * 86400) {
        second = (second + 7919) % 86400;
        const QDateTime instant = QDateTime::fromSecsSinceEpoch(day + second, Qt::UTC);
        const QString expected = instant.toString(Qt::ISODate);
        if (formatISODate(instant.addMSecs(int(second % 1000))) != expected)
            QFAIL(qPrintable(expected));
    }
}

QTEST_GUILESS_MAIN(TestRecords)
#include "tst_records.moc"
