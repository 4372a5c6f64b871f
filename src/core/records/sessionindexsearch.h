#pragma once

// What the files of the index of saved sessions (SessionIndex) share of its search: the keys of
// the rows of grams and texts, and the matches a search of every candidate remembers.

#include "core/records/searchpostings.h"
#include "core/records/sessionindex.h"

#include <QStringList>
#include <QUuid>

#include <array>
#include <vector>

namespace tovra {

// The key of a block's row of grams, of a session's first chunk of texts, and past its last.
inline qint64 gramKey(qint64 block, int bucket)
{
    return block << SearchPostings::bucketBits | bucket;
}
constexpr int kTextKeyBits = 24;
static_assert(SearchPostings::maxEntries == qint64(1) << kTextKeyBits);
inline qint64 textKey(qint64 number, qsizetype entry)
{
    return number << kTextKeyBits | qint64(entry);
}

// One session that a search of every candidate found, as a later search of it takes it.
struct SessionIndex::RememberedMatch
{
    qint64 number = 0;
    QUuid id;
    // Entries are numbered below SearchPostings::maxEntries.
    quint32 lines = 0;
    quint32 hitCount = 0;
    quint32 firstCount = 0;
    std::array<quint32, rememberedEntries> entries{};
    std::array<quint32, rememberedEntries> tokens{};
};

// The matches of a search of every candidate, in the snapshot of the index it read (its reading
// connection's data version, which every commit of another connection changes).
struct SessionIndex::Remembered
{
    QStringList tokens;
    qint64 dataVersion = 0;
    std::vector<RememberedMatch> matches; // ascending by number
};

} // namespace tovra
