#pragma once

#include "core/records/historysearch.h"

#include <QList>
#include <QString>

#include <memory>

namespace tovra {
class SessionIndex;
}

namespace tovra::test {

// Sessions saved as files in a folder of their own, with their index built: what the main window
// searches. results() asks the index (HistorySearch::fromIndex) and puts what it finds in the
// order of the sessions given, as HistorySearch::results gives it over the records.
class IndexedHistory
{
public:
    explicit IndexedHistory(const QList<TranscriptSession> &sessions);
    ~IndexedHistory();
    IndexedHistory(const IndexedHistory &) = delete;
    IndexedHistory &operator=(const IndexedHistory &) = delete;

    // Whether every file and the index were written.
    bool isReady() const;
    SessionIndex &index();
    std::shared_ptr<SessionIndex> sharedIndex() const;

    QList<HistorySearch::Found> results(const QString &query);

    // What the index gives of results over the records.
    static QList<HistorySearch::Found> found(const QList<HistorySearch::Result> &results);

private:
    struct Parts;
    std::unique_ptr<Parts> m;
};

} // namespace tovra::test
