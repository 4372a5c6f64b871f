/*
 * Turns a list of sessions into files in a temporary folder and an index over them, then answers
 * queries from that index in the order of the list. The constructor does the whole set-up and
 * keeps a single success flag, so isReady() is to be asked before results are relied on.
 */
#include "indexedhistory.h"

#include "core/base/atomicfile.h"
#include "core/records/recordjson.h"
#include "core/records/sessionindex.h"
#include "core/records/sessionpersistence.h"

#include <QHash>
#include <QTemporaryDir>

#include <algorithm>

namespace tovra::test {

struct IndexedHistory::Parts
{
    // Declared before the index: members go in reverse order, so this object's hold on the index
    // ends before the folder is deleted.
    QTemporaryDir folder;
    QHash<QUuid, qsizetype> order;
    std::shared_ptr<SessionIndex> index;
    bool written = true;
};

IndexedHistory::IndexedHistory(const QList<TranscriptSession> &sessions)
    : m(std::make_unique<Parts>())
{
    for (qsizetype i = 0; i < sessions.size(); ++i) {
        m->order.insert(sessions[i].id, i);
        const std::optional<QByteArray> json = json::encodeSessionFile(sessions[i]);
        // After the first failure no further file is written, and the index is not synced either.
        m->written = m->written && json
            && bool(AtomicFile::write(m->folder.path() + u'/' + SessionPersistence::fileName(sessions[i].id), *json));
    }
    m->index = std::make_shared<SessionIndex>(m->folder.path());
    m->written = m->written && m->index->sync().stored;
}

IndexedHistory::~IndexedHistory() = default;

bool IndexedHistory::isReady() const
{
    return m->folder.isValid() && m->written;
}

SessionIndex &IndexedHistory::index()
{
    return *m->index;
}

std::shared_ptr<SessionIndex> IndexedHistory::sharedIndex() const
{
    return m->index;
}

QList<HistorySearch::Found> IndexedHistory::results(const QString &query)
{
    // A search that gives no value looks the same here as one that finds nothing.
    QList<HistorySearch::Found> found =
        HistorySearch::fromIndex(*m->index, query).value_or(QList<HistorySearch::Found>{});
    std::sort(found.begin(), found.end(), [this](const HistorySearch::Found &a, const HistorySearch::Found &b) {
        return m->order.value(a.id) < m->order.value(b.id);
    });
    return found;
}

QList<HistorySearch::Found> IndexedHistory::found(const QList<HistorySearch::Result> &results)
{
    QList<HistorySearch::Found> out;
    for (const HistorySearch::Result &result : results)
        out.append({result.session.id, result.hitCount, result.snippets});
    return out;
}

} // namespace tovra::test
