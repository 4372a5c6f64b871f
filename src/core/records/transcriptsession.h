#pragma once

#include "core/records/audiosourceobservation.h"
#include "core/records/chatmessage.h"
#include "core/records/transcriptsegment.h"
#include "core/records/unknownmembers.h"
#include "core/records/websuggestion.h"

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>
#include <QUuid>

#include <optional>

namespace tovra {

// The stored record of one session: one JSON file per session, also the autosave of the live
// session and the demo seed. Identified by `id`; it has no equality of its own.
struct TranscriptSession
{
    QUuid id;
    QString title;
    QDateTime startedAt;
    std::optional<QDateTime> endedAt; // absent while live
    QString engine;
    QList<TranscriptSegment> segments;
    QList<ChatMessage> chat;
    std::optional<QString> eventId;
    std::optional<QString> eventTitle;
    std::optional<QDateTime> eventStart;
    std::optional<QDateTime> eventEnd;
    std::optional<QList<QString>> attendees;
    std::optional<QString> recurringEventId;
    std::optional<QString> summary;
    // A file name (never a path) inside the audio folder; may come from a hand-placed file, so
    // it is checked before it becomes a path (SessionPersistence::audioFilePath).
    std::optional<QString> audioFileName;
    std::optional<QList<WebSuggestion>> suggestions;
    std::optional<QMap<QString, QString>> speakerNames; // speaker number as decimal text -> name
    std::optional<bool> isWrapUp;
    std::optional<QList<AudioSourceObservation>> audioSources;
    // Keys of the file this version does not know, written back as they were.
    UnknownMembers unknown;
};

} // namespace tovra
