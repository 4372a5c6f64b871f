// The controller's orchestration of a recording over its parts, on fakes (engine, capture
// streams, permissions): the order in which a start and a stop reach the recording pipeline and
// the controller's own state, and where a start that fails at each of its steps ends.

#include "recordingrig.h"

#include <QList>
#include <QMetaEnum>
#include <QStringList>
#include <QTest>

using namespace tovra;
using namespace tovra::test;

Q_DECLARE_METATYPE(QList<tovra::TranscriptStore::Field>)

namespace {

using F = TranscriptStore::Field;

// The fields whose changes show the order of the steps.
bool isStep(F field)
{
    switch (field) {
    case F::IsStarting:
    case F::IsRunning:
    case F::NeedsPermission:
    case F::IsSavingSession:
    case F::Engine:
    case F::Gate:
    case F::AudioRecorder:
    case F::Capture:
        return true;
    default:
        return false;
    }
}

QStringList names(const QList<F> &fields)
{
    const QMetaEnum meta = QMetaEnum::fromType<F>();
    QStringList out;
    for (F field : fields)
        out << QString::fromLatin1(meta.valueToKey(int(field)));
    return out;
}

} // namespace

class TestController : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void startAndStop_data();
    void startAndStop();
};

void TestController::startAndStop_data()
{
    QTest::addColumn<QString>("failure"); // none, engine, microphone, capture
    QTest::addColumn<QList<F>>("start"); // the steps of the start, in order
    QTest::addColumn<QList<F>>("stop"); // the steps of the stop that follows, in order

    QTest::newRow("runs") << QStringLiteral("none")
                          << QList<F>{F::IsStarting, F::Engine,    F::Gate,      F::AudioRecorder,
                                      F::Capture,    F::IsRunning, F::IsStarting}
                          << QList<F>{F::IsRunning, F::IsSavingSession, F::Capture,        F::Gate,
                                      F::Engine,    F::AudioRecorder,   F::IsSavingSession};
    QTest::newRow("the engine fails") << QStringLiteral("engine")
                                      << QList<F>{F::IsStarting, F::Engine, F::Engine, F::IsStarting} << QList<F>{};
    QTest::newRow("the microphone is refused")
        << QStringLiteral("microphone")
        << QList<F>{F::IsStarting, F::Engine, F::NeedsPermission, F::Engine, F::IsStarting} << QList<F>{};
    QTest::newRow("the capture fails") << QStringLiteral("capture")
                                       << QList<F>{F::IsStarting,    F::Engine,          F::Gate,
                                                   F::AudioRecorder, F::NeedsPermission, F::AudioRecorder,
                                                   F::Gate,          F::Engine,          F::IsStarting}
                                       << QList<F>{};
}

void TestController::startAndStop()
{
    QFETCH(QString, failure);
    QFETCH(QList<F>, start);
    QFETCH(QList<F>, stop);

    RecordingRig rig;
    rig.settings.setCorrectionEnabled(false);
    if (failure == u"microphone")
        rig.permissions.microphone = false;
    if (failure == u"capture")
        rig.captureFailure = Error{QStringLiteral("サウンドサーバーに接続できません"), CaptureStreams::Unreachable};
    QList<F> steps;
    QObject::connect(&rig.store, &TranscriptStore::changed, &rig.store, [&](F field) {
        // The new engine is armed as soon as the start stores it, before its start() runs.
        if (failure == u"engine" && field == F::Engine && rig.store.recording().engine())
            rig.engines.back()->startError = QStringLiteral("モデルがありません");
        if (isStep(field))
            steps.append(field);
    });

    QVERIFY(rig.run(rig.store.start()));
    QCOMPARE(names(steps), names(start));
    QCOMPARE(rig.store.isRunning(), failure == u"none");
    QVERIFY(!rig.store.isStarting());
    QCOMPARE(rig.store.statusMessage().startsWith(QStringLiteral("録音・文字起こし中")), failure == u"none");
    // A failed start leaves nothing of its run; a live one has its whole audio path.
    QCOMPARE(bool(rig.store.recording().engine()), failure == u"none");
    QCOMPARE(bool(rig.store.recording().capture()), failure == u"none");

    steps.clear();
    rig.store.live().appendSegment(rig.line(QStringLiteral("一行")));
    QVERIFY(rig.run(rig.store.stop()));
    QCOMPARE(names(steps), names(stop));
    QVERIFY(!rig.store.isRunning() && !rig.store.isSavingSession());
    // Only a stop of a run saves the session; the line of a failed start stays live.
    QCOMPARE(rig.store.live().currentHistorized(), failure == u"none");
    QCOMPARE(rig.store.statusMessage() == QStringLiteral("停止中"), failure == u"none");
}

QTEST_GUILESS_MAIN(TestController)
#include "tst_controller.moc"
