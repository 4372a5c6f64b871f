/*
 * Creates segments and messages under fresh ids, gives the enums their text form and hashes the
 * records. Each qHash() folds a record's fields one after another into the seed and returns it.
 * The enum texts serve both the stored JSON and the hashes. A field belongs in a hash only if the
 * type's equality compares it as well, since equal records must hash alike.
 */
#include "audiosourceobservation.h"
#include "calendarrecords.h"
#include "chatmessage.h"
#include "hashing.h"
#include "transcriptsegment.h"
#include "websuggestion.h"

namespace tovra {

TranscriptSegment TranscriptSegment::make(QString text, QString engine, std::optional<double> start,
                                          std::optional<double> end, QDateTime createdAt,
                                          std::optional<double> audioStart)
{
    TranscriptSegment segment;
    // A new random id on every call, so two segments made from the same text are still distinct
    // records.
    segment.id = QUuid::createUuid();
    segment.start = start;
    segment.end = end;
    segment.text = std::move(text);
    segment.engine = std::move(engine);
    segment.createdAt = std::move(createdAt);
    segment.audioStart = audioStart;
    // The correction flag, the original text and the speaker are not set here and keep the
    // defaults of the struct.
    return segment;
}

size_t qHash(const TranscriptSegment &s, size_t seed)
{
    hashCombine(seed, s.id);
    hashCombine(seed, s.start);
    hashCombine(seed, s.end);
    hashCombine(seed, s.text);
    hashCombine(seed, s.engine);
    hashCombine(seed, s.createdAt);
    hashCombine(seed, s.corrected);
    hashCombine(seed, s.originalText);
    hashCombine(seed, s.audioStart);
    hashCombine(seed, s.speakerID);
    return seed;
}

ChatMessage ChatMessage::make(Role role, QString text, QDateTime createdAt, bool isStreaming)
{
    // The values go in by position, so their order here must follow that of the type.
    return ChatMessage{QUuid::createUuid(), role, std::move(text), std::move(createdAt), isStreaming};
}

QString roleText(ChatMessage::Role role)
{
    // These texts are stored in session files, and the reader in recordjson.cpp compares against
    // the same spellings: a change here alone would make newly written messages unreadable.
    switch (role) {
    case ChatMessage::Role::User:
        return QStringLiteral("user");
    case ChatMessage::Role::Assistant:
        return QStringLiteral("assistant");
    }
    // Reached only by a value that is none of the enumerators; the empty text is one the reader
    // refuses.
    return {};
}

size_t qHash(const ChatMessage &m, size_t seed)
{
    hashCombine(seed, m.id);
    hashCombine(seed, roleText(m.role));
    hashCombine(seed, m.text);
    hashCombine(seed, m.createdAt);
    hashCombine(seed, m.isStreaming);
    return seed;
}

size_t qHash(const WebSuggestion::Item &item, size_t seed)
{
    hashCombine(seed, item.id);
    hashCombine(seed, item.title);
    hashCombine(seed, item.url);
    hashCombine(seed, item.note);
    return seed;
}

size_t qHash(const WebSuggestion &s, size_t seed)
{
    hashCombine(seed, s.id);
    hashCombine(seed, s.topic);
    hashCombine(seed, s.items);
    hashCombine(seed, s.createdAt);
    return seed;
}

size_t qHash(const CalEvent &e, size_t seed)
{
    hashCombine(seed, e.id);
    hashCombine(seed, e.title);
    hashCombine(seed, e.start);
    hashCombine(seed, e.end);
    hashCombine(seed, e.calendarId);
    hashCombine(seed, e.attendees);
    hashCombine(seed, e.recurringEventId);
    return seed;
}

size_t qHash(const CalendarInfo &c, size_t seed)
{
    hashCombine(seed, c.id);
    hashCombine(seed, c.summary);
    hashCombine(seed, c.primary);
    return seed;
}

QString audioSourceKindText(AudioSourceKind kind)
{
    switch (kind) {
    case AudioSourceKind::Conferencing:
        return QStringLiteral("conferencing");
    case AudioSourceKind::Browser:
        return QStringLiteral("browser");
    case AudioSourceKind::Media:
        return QStringLiteral("media");
    case AudioSourceKind::Other:
        return QStringLiteral("other");
    }
    return {};
}

std::optional<AudioSourceKind> audioSourceKindFromText(const QString &text)
{
    // Searches through audioSourceKindText(), so the spellings are kept in one place: "browser"
    // fails against "conferencing" and matches on the second turn, while "Browser" matches
    // nothing. A new kind must be added to this list too, or it would be written but not read
    // back.
    for (AudioSourceKind kind : {AudioSourceKind::Conferencing, AudioSourceKind::Browser,
                                 AudioSourceKind::Media, AudioSourceKind::Other}) {
        if (text == audioSourceKindText(kind))
            return kind;
    }
    return std::nullopt;
}

size_t qHash(const AudioSourceObservation &o, size_t seed)
{
    hashCombine(seed, o.bundleID);
    hashCombine(seed, o.name);
    // Hashed by its text, as the role of a message is.
    hashCombine(seed, audioSourceKindText(o.kind));
    hashCombine(seed, o.samples);
    hashCombine(seed, o.pageTitle);
    return seed;
}

} // namespace tovra
