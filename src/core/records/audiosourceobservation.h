#pragma once

#include "core/records/unknownmembers.h"

#include <QList>
#include <QString>

#include <optional>

namespace tovra {

// What kind of application produced a session's audio; stored by its text value.
enum class AudioSourceKind { Conferencing = 1, Browser, Media, Other };

QString audioSourceKindText(AudioSourceKind kind);
std::optional<AudioSourceKind> audioSourceKindFromText(const QString &text);

// One application heard during a session.
struct AudioSourceObservation
{
    std::optional<QString> appID; // normalized application identifier
    std::optional<QString> name;
    AudioSourceKind kind = AudioSourceKind::Other;
    qint64 samples = 0; // polls at which it produced sound
    std::optional<QString> pageTitle; // latest front-window title (browsers)
    // Keys of the file this version does not know, written back as they were.
    UnknownMembers unknown;

    bool operator==(const AudioSourceObservation &) const = default;
};

size_t qHash(const AudioSourceObservation &observation, size_t seed = 0);

// The observation with the most samples, the first in the list among equals; none for an empty
// list. It names where a session's audio mainly came from.
std::optional<AudioSourceObservation> dominantAudioSource(const QList<AudioSourceObservation> &list);

} // namespace tovra
