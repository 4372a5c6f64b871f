// The controller's orchestration of a recording over its parts, on fakes (engine, capture
// streams, permissions): the order in which a start and a stop reach the recording pipeline and
// the controller's own state, and where a start that fails at each of its steps ends.

#include "recordingrig.h"

#include <QMetaEnum>
#include <QStringList>
#include <QTest>

#include <initializer_list>

using namespace tovra;
using namespace tovra::test;

namespace {

QStringList steps(std::initializer_list<const char *> names)
{
    QStringList list;
    for (const char *name : names)
        list << QString::fromLatin1(name);
    return list;
}

} // namespace

class TestController : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void startAndStop_data();
    void startAndStop();
};

// The steps are those the recording fakes took (FakeAudioPath::steps) and the changes of the
// controller's own state, in the order they came.
void TestController::startAndStop_data()
{
    QTest::addColumn<QString>("failure"); // none, engine, microphone, capture
    QTest::addColumn<QStringList>("start"); // the steps of the start, in order
    QTest::addColumn<QStringList>("stop"); // the steps of the stop that follows, in order

    QTest::newRow("runs") << QStringLiteral("none")
                          << steps({"engine made", "engine started", "capture made", "streams started", "IsRunning"})
                          << steps({"IsRunning", "IsSavingSession", "streams stopped", "engine finished",
                                    "IsSavingSession"});
    QTest::newRow("the engine fails") << QStringLiteral("engine") << steps({"engine made", "engine started"})
                                      << QStringList{};
    QTest::newRow("the microphone is refused")
        << QStringLiteral("microphone")
        << steps({"engine made", "engine started", "NeedsPermission", "engine finished"}) << QStringList{};
    QTest::newRow("the capture fails") << QStringLiteral("capture")
                                       << steps({"engine made", "engine started", "capture made", "streams started",
                                                 "NeedsPermission", "engine finished"})
                                       << QStringList{};
}

void TestController::startAndStop()
{
    QFETCH(QString, failure);
    QFETCH(QStringList, start);
    QFETCH(QStringList, stop);

    RecordingRig rig;
    rig.settings.setCorrectionEnabled(false);
    if (failure == u"microphone")
        rig.permissions.microphone = false;
    if (failure == u"capture")
        rig.captureFailure = Error{QStringLiteral("サウンドサーバーに接続できません"), CaptureStreams::Unreachable};
    if (failure == u"engine")
        rig.engineStartError = QStringLiteral("モデルがありません");
    QStringList &taken = rig.steps;
    QObject::connect(&rig.store, &TranscriptStore::changed, &rig.store, [&](TranscriptStore::Field field) {
        if (field != TranscriptStore::Field::StatusMessage && field != TranscriptStore::Field::Logs)
            taken.append(QString::fromLatin1(QMetaEnum::fromType<TranscriptStore::Field>().valueToKey(int(field))));
    });

    QVERIFY(rig.run(rig.store.start()));
    QCOMPARE(taken, start);
    QCOMPARE(rig.store.isRunning(), failure == u"none");
    QVERIFY(!rig.store.isStarting());
    QCOMPARE(rig.store.statusMessage().startsWith(QStringLiteral("録音・文字起こし中")), failure == u"none");
    // A failed start leaves nothing of its run; a live one has its whole audio path.
    QCOMPARE(bool(rig.heldEngine(rig.store.recording(), rig.clock)), failure == u"none");
    QCOMPARE(bool(rig.liveCapture()), failure == u"none");

    taken.clear();
    rig.store.live().appendSegment(rig.line(QStringLiteral("一行")));
    QVERIFY(rig.run(rig.store.stop()));
    QCOMPARE(taken, stop);
    QVERIFY(!rig.store.isRunning() && !rig.store.isSavingSession());
    // Only a stop of a run saves the session; the line of a failed start stays live.
    QCOMPARE(rig.store.live().currentHistorized(), failure == u"none");
    QCOMPARE(rig.store.statusMessage() == QStringLiteral("停止中"), failure == u"none");
}

QTEST_GUILESS_MAIN(TestController)
#include "tst_controller.moc"
