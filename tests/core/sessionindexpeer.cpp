// Another copy of the program over the same sessions folder ($XDG_DATA_HOME/Tovra/sessions), for
// tst_sessionindex: saves `count` sessions of its own through an index attached to the sessions
// queue, as the program does, renames every third after its save, and syncs its index after
// every fourth. Each session holds a word of its own, "<tag>word<i>x". Prints "ok" and exits 0
// when every sync listed each of the sessions saved so far; exits 1 otherwise.
//
//   sessionindexpeer <tag> <count>

#include "core/records/sessionindex.h"
#include "core/records/sessionpersistence.h"

#include <QCoreApplication>
#include <QSet>

#include <cstdio>
#include <memory>

using namespace tovra;

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 3)
        return 2;
    const QString tag = QString::fromUtf8(argv[1]);
    const int count = std::atoi(argv[2]);

    auto index = std::make_shared<SessionIndex>(SessionPersistence::directory());
    SessionPersistence::attachIndex(index);
    QSet<QUuid> saved;
    bool listed = true;
    const auto check = [&] {
        QSet<QUuid> seen;
        for (const SessionIndexRow &row : index->sync().rows)
            seen.insert(row.id);
        if (!seen.contains(saved)) {
            std::fprintf(stderr, "%s: a sync missed a session\n", argv[1]);
            listed = false;
        }
    };
    const QDateTime start(QDate(2025, 6, 1), QTime(9, 0), Qt::UTC);
    for (int i = 0; i < count; ++i) {
        TranscriptSession s;
        s.id = QUuid::createUuid();
        s.title = QStringLiteral("%1 %2").arg(tag).arg(i);
        s.startedAt = start.addSecs(qint64(i) * 3600);
        s.engine = QStringLiteral("SpeechAnalyzer");
        for (int j = 0; j < 20; ++j)
            s.segments.append(TranscriptSegment::make(QStringLiteral("%1word%2x の %3 行目").arg(tag).arg(i).arg(j),
                                                      s.engine, j * 2.0, j * 2.0 + 1.0, s.startedAt, j * 2.0));
        if (!SessionPersistence::save(s))
            return 1;
        saved.insert(s.id);
        if (i % 3 == 0) {
            const auto renamed = SessionPersistence::updateSync(
                s.id, [](TranscriptSession &record) { record.title += QStringLiteral(" renamed"); });
            if (!renamed)
                return 1;
        }
        if (i % 4 == 3)
            check();
    }
    check();
    SessionPersistence::attachIndex(nullptr);
    if (!listed)
        return 1;
    std::printf("ok\n");
    return 0;
}
