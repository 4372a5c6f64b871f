/*
 * Makes transcript segments and chat messages with fresh ids, turns two enumerations into text,
 * and hashes records for Qt's hash containers. Each record's qHash() goes through hashFields(),
 * where fields::forEach hands the fields to a FieldHasher that mixes them into one seed.
 * Enumerations enter the hash as the text roleText() or audioSourceKindText() gives, so changing
 * such a text changes the hashes too. No function here keeps state between calls.
 */
#include "core/base/hashing.h"
#include "core/records/audiosourceobservation.h"
#include "core/records/calendarrecords.h"
#include "core/records/chatmessage.h"
#include "core/records/recordfields.h"
#include "core/records/transcriptsegment.h"
#include "core/records/unknownmembers.h"
#include "core/records/websuggestion.h"

namespace tovra {

namespace {

// Every field in declaration order; an enumeration contributes its stored text.
struct FieldHasher
{
    // A reference, so that the const call operators add to the caller's seed and a copied hasher
    // still feeds the same one.
    size_t &seed;
    void operator()(QStringView, ChatMessage::Role role) const { hashCombine(seed, roleText(role)); }
    void operator()(QStringView, AudioSourceKind kind) const { hashCombine(seed, audioSourceKindText(kind)); }
    template<class T>
    void operator()(QStringView, const T &value) const
    {
        hashCombine(seed, value);
    }
};

template<class R>
size_t hashFields(const R &record, size_t seed)
{
    // The hasher writes into this function's own `seed` parameter, which is why that is what is
    // returned.
    fields::forEach(record, FieldHasher{seed});
    return seed;
}

} // namespace

void UnknownMembers::set(QString key, QByteArray json)
{
    if (!d)
        d = new Data;
    // A key already held gets the new value in its old place, so set() adds no second member of
    // that key: after a, b, setting a again leaves a, b.
    for (Member &member : d->members) {
        if (member.key == key) {
            member.json = std::move(json);
            return;
        }
    }
    d->members.append(Member{std::move(key), std::move(json)});
}

TranscriptSegment TranscriptSegment::make(QString text, QString engine, std::optional<double> start,
                                          std::optional<double> end, QDateTime createdAt,
                                          std::optional<double> audioStart)
{
    TranscriptSegment segment;
    segment.id = QUuid::createUuid();
    segment.start = start;
    segment.end = end;
    segment.text = std::move(text);
    segment.engine = std::move(engine);
    segment.createdAt = std::move(createdAt);
    segment.audioStart = audioStart;
    return segment;
}

size_t qHash(const TranscriptSegment &segment, size_t seed)
{
    return hashFields(segment, seed);
}

ChatMessage ChatMessage::make(Role role, QString text, QDateTime createdAt, bool isStreaming)
{
    // Initialized by position: the values must stay in the order ChatMessage declares its members.
    return ChatMessage{QUuid::createUuid(), role, std::move(text), std::move(createdAt), isStreaming};
}

QString roleText(ChatMessage::Role role)
{
    switch (role) {
    case ChatMessage::Role::User:
        return QStringLiteral("user");
    case ChatMessage::Role::Assistant:
        return QStringLiteral("assistant");
    }
    // Reached only by a value outside the enumerators; gives a null string.
    return {};
}

size_t qHash(const ChatMessage &message, size_t seed)
{
    return hashFields(message, seed);
}

size_t qHash(const WebSuggestion::Item &item, size_t seed)
{
    return hashFields(item, seed);
}

size_t qHash(const WebSuggestion &suggestion, size_t seed)
{
    return hashFields(suggestion, seed);
}

size_t qHash(const CalEvent &event, size_t seed)
{
    return hashFields(event, seed);
}

size_t qHash(const CalendarInfo &calendar, size_t seed)
{
    return hashFields(calendar, seed);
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
    // A new kind must be added to this list too, or its text reads back as nothing. The comparison
    // is case-sensitive: "Browser" matches none.
    for (AudioSourceKind kind :
         {AudioSourceKind::Conferencing, AudioSourceKind::Browser, AudioSourceKind::Media, AudioSourceKind::Other}) {
        if (text == audioSourceKindText(kind))
            return kind;
    }
    return std::nullopt;
}

size_t qHash(const AudioSourceObservation &observation, size_t seed)
{
    return hashFields(observation, seed);
}

std::optional<AudioSourceObservation> dominantAudioSource(const QList<AudioSourceObservation> &list)
{
    const AudioSourceObservation *best = nullptr;
    for (const AudioSourceObservation &observation : list) {
        // Strictly greater, so the earliest of equals wins: samples of 3, 5, 5 give the second
        // observation.
        if (!best || observation.samples > best->samples)
            best = &observation;
    }
    // An empty list leaves `best` null and gives nothing; otherwise the observation is copied out
    // of the list.
    return best ? std::optional(*best) : std::nullopt;
}

} // namespace tovra
