/*
 * Exercises how the live assistance groups uncorrected lines into correction requests, applies the
 * model's answers, and reacts to failures and missing keys. The tests with a scripted model queue
 * its answers first, then add a line with say() or call correctRemaining(), and move the virtual
 * clock until the run ends. The prompt the model received is parsed back by requestOf(), so
 * batches are checked from what was really sent. Line flags, logs, usage events and the cooldown
 * are then compared with the expected outcome.
 */
#include "assistancerig.h"
#include "core/settings/backendtable.h"
#include "llm/apierror.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <functional>

using namespace tovra;
using namespace tovra::test;

namespace {

// The numbered items and the context lines of one correction request.
struct Request
{
    // Item texts in prompt order, without their "[n]" numbers.
    QStringList items;
    QStringList context;
};

// Walks the prompt with one flag: a context heading sets it, a blank line clears it, and outside
// the context only lines of the form "[n] text" count. A heading followed by "L3", "L4", a blank
// line and "[1] L6" gives context L3, L4 and items L6.
Request requestOf(const Script::Call &call)
{
    Request r;
    static const QRegularExpression item(QStringLiteral("^\\[(\\d+)\\] (.*)$"));
    const QStringList lines = call.user.split(QLatin1Char('\n'));
    bool inContext = false;
    for (const QString &line : lines) {
        if (line.startsWith(QStringLiteral("【直前の文脈")) || line.startsWith(QStringLiteral("[Preceding context"))) {
            inContext = true;
            continue;
        }
        // The blank line has to be tested before the append; otherwise the context would never
        // close and the numbered items after it would be collected as context.
        if (inContext && line.isEmpty())
            inContext = false;
        else if (inContext)
            r.context << line;
        else if (const auto m = item.match(line); m.hasMatch())
            r.items << m.captured(2);
    }
    return r;
}

// Lines "L<from>" … "L<from + count - 1>", the first `corrected` of them already corrected.
QList<TranscriptSegment> lines(const AssistanceRig &rig, int count, int corrected = 0)
{
    QList<TranscriptSegment> list;
    for (int i = 0; i < count; ++i) {
        TranscriptSegment s = rig.line(QStringLiteral("L%1").arg(i + 1));
        s.corrected = i < corrected;
        list << s;
    }
    return list;
}

// Counts the flag, not changed text: a line the model answered unchanged or left out of its answer
// counts once its batch was applied.
int correctedCount(const LiveContent &content)
{
    int n = 0;
    for (const TranscriptSegment &s : content.lines)
        n += s.corrected ? 1 : 0;
    return n;
}

// Runs a task of the assistance to its end on the rig's clock, moving virtual time as far as needed.
template<class T>
bool runToEnd(AssistanceRig &rig, Task<T> task, double maxSeconds = 600)
{
    // Lets everything ready at the current virtual time run before each step of 0.1 s. The step
    // limit (6000 for the default 600 s) turns a task that never ends into a false result instead
    // of a hang; an exception in the task gives false too.
    const auto probe = startTask(std::move(task), rig.clock);
    for (int i = 0; i < int(maxSeconds * 10) && !probe->done; ++i) {
        rig.clock.settle();
        if (!probe->done)
            rig.clock.advanceSeconds(0.1);
    }
    return probe->done && !probe->error;
}

// What the model's script does with the run.
using Scripting = std::function<void(Script &script)>;

} // namespace

// Lets a std::function be a column of a test table, and has to stand at global scope, outside the
// unnamed namespace.
Q_DECLARE_METATYPE(Scripting)

class TestCorrection : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void trigger_data();
    void trigger();
    void appliesAnswerByIdentifier();
    void failedRun_data();
    void failedRun();
    void remaining_data();
    void remaining();
    void remainingWaitsForTheRunOut();
    void hostedBackendAskedOnceItsKeyIsRead();
};

// The test itself adds one more line, "new", so the uncorrected lines at the decision are before -
// correctedBefore + 1.
void TestCorrection::trigger_data()
{
    QTest::addColumn<int>("trigger");
    QTest::addColumn<int>("before"); // lines already there
    QTest::addColumn<int>("correctedBefore"); // of them, corrected
    QTest::addColumn<QStringList>("batch"); // empty: no run
    QTest::addColumn<QStringList>("context");

    // 6 lines and the new one make 7, one short of the trigger.
    QTest::newRow("7 pending, trigger 8") << 8 << 6 << 0 << QStringList() << QStringList();
    // 7 + 1 = 8: reaching the trigger is enough, it need not be exceeded.
    QTest::newRow("8 pending") << 8 << 7 << 0
                               << QStringList{QStringLiteral("L1"), QStringLiteral("L2"), QStringLiteral("L3"),
                                              QStringLiteral("L4"), QStringLiteral("L5"), QStringLiteral("L6"),
                                              QStringLiteral("L7"), QStringLiteral("new")}
                               << QStringList();
    QStringList first12;
    for (int i = 1; i <= 12; ++i)
        first12 << QStringLiteral("L%1").arg(i);
    // 19 + 1 = 20 are pending, but a batch holds at most 12 and takes the oldest, so the line that
    // set off the run is not in it.
    QTest::newRow("20 pending: the first 12") << 8 << 19 << 0 << first12 << QStringList();
    // A trigger of zero or less acts like 1: a single pending line starts a run.
    QTest::newRow("trigger 0: every line") << 0 << 0 << 0 << QStringList{QStringLiteral("new")} << QStringList();
    QTest::newRow("trigger below 0") << -2 << 0 << 0 << QStringList{QStringLiteral("new")} << QStringList();
    QTest::newRow("first uncorrected is the second line")
        << 1 << 1 << 1 << QStringList{QStringLiteral("new")} << QStringList{QStringLiteral("L1")};
    // Five of six lines are corrected, so the batch starts at L6. The context is the three lines
    // just before it, L3 to L5; L1 and L2 are not sent.
    QTest::newRow("three lines of context")
        << 2 << 6 << 5 << QStringList{QStringLiteral("L6"), QStringLiteral("new")}
        << QStringList{QStringLiteral("L3"), QStringLiteral("L4"), QStringLiteral("L5")};
}

void TestCorrection::trigger()
{
    QFETCH(int, trigger);
    QFETCH(int, before);
    QFETCH(int, correctedBefore);
    QFETCH(QStringList, batch);
    QFETCH(QStringList, context);
    AssistanceRig rig;
    rig.assistance.setSuggestActive(false);
    rig.settings.setCorrectionTriggerSegments(trigger);
    rig.content.setSegments(lines(rig, before, correctedBefore));
    rig.script->answer(QStringLiteral("[1] 補正済み"));
    // Drops what was logged during the setup, so the messages compared below belong to this run.
    rig.systemLog.take();

    rig.say(QStringLiteral("new"));
    // The flag is already up when say() returns, before the clock has been settled.
    QCOMPARE(rig.assistance.isCorrecting(), !batch.isEmpty());
    rig.clock.settle();
    QVERIFY(spinUntil([&] { return !rig.assistance.isCorrecting(); }));

    if (batch.isEmpty()) {
        QVERIFY(rig.script->calls.isEmpty());
        QCOMPARE(correctedCount(rig.content), correctedBefore);
        return;
    }
    QCOMPARE(rig.script->calls.size(), 1);
    const Request request = requestOf(rig.script->calls.first());
    QCOMPARE(request.items, batch);
    QCOMPARE(request.context, context);
    // The answer covers item 1 only, yet the whole batch is marked corrected; lines without an
    // answer are not offered again.
    QCOMPARE(correctedCount(rig.content), correctedBefore + int(batch.size()));
    // The log gives batch and pending separately: in the row with 20 pending it reads 12 and 20.
    // The second message counts the lines the answer changed, here 1, against the batch size.
    const qsizetype pending = before - correctedBefore + 1;
    QCOMPARE(rig.systemLog.takeDebugMessages(u"補正"),
             (QStringList{QStringLiteral("補正起動: %1件(未補正 %2件)").arg(batch.size()).arg(pending),
                          QStringLiteral("補正適用: 1/%1 件").arg(batch.size())}));
    QCOMPARE(rig.eventsNamed(QStringLiteral("correction_run")).size(), 1);
    QCOMPARE(rig.eventsNamed(QStringLiteral("correction_run")).first().param(QStringLiteral("backend")),
             QStringLiteral("appleOnDevice"));
    QVERIFY(!rig.assistance.correctionCooldownUntil());
}

// An answer's number selects a line of the batch as it was sent, and that line is then found by
// identity in the content as it is now. Positions cannot serve, because the list changes while the
// request is out.
void TestCorrection::appliesAnswerByIdentifier()
{
    AssistanceRig rig;
    rig.assistance.setSuggestActive(false);
    rig.settings.setCorrectionTriggerSegments(4);
    rig.content.setSegments(lines(rig, 3));
    // Changed, left out, the same text, and an item number beyond the batch.
    rig.script->answer(QStringLiteral("[1] L1改\n[3] L3\n[4] L9\n[9] 余分"), 2);
    rig.say(QStringLiteral("L4"));
    rig.clock.settle();
    QVERIFY(rig.assistance.isCorrecting());

    // While the run is out: L2 goes away, L1 gets its speaker, a new line arrives.
    QList<TranscriptSegment> now = rig.content.lines;
    // Moves L3 and L4 up by one. Applying by position would now put the answer for item 3 on L4
    // and the one for item 4 on L5.
    now.removeAt(1);
    // Has to survive the answer: the result goes into the current line and must not replace it
    // with the copy taken when the run began.
    now[0].speakerID = 3;
    rig.content.setSegments(now);
    rig.say(QStringLiteral("L5"));
    // Set after the last say(), so that the check at the end sees the flag cleared by the applied
    // answer and not by an arriving line.
    rig.content.historized = true;
    rig.clock.advanceSeconds(2);
    QVERIFY(spinUntil([&] { return !rig.assistance.isCorrecting(); }));

    const QList<TranscriptSegment> &s = rig.content.lines;
    // L1, L3, L4 and L5: the removed L2 does not come back, and item 9, beyond the batch of four,
    // adds nothing.
    QCOMPARE(s.size(), 4);
    QCOMPARE(s.at(0).text, QStringLiteral("L1改"));
    QCOMPARE(s.at(0).originalText, std::optional<QString>(QStringLiteral("L1")));
    QCOMPARE(s.at(0).speakerID, std::optional<qint64>(3));
    QVERIFY(s.at(0).corrected);
    QCOMPARE(s.at(1).text, QStringLiteral("L3")); // the same text: no original kept
    QVERIFY(s.at(1).corrected && !s.at(1).originalText);
    QCOMPARE(s.at(2).text, QStringLiteral("L9")); // answered under its number
    QCOMPARE(s.at(2).originalText, std::optional<QString>(QStringLiteral("L4")));
    QCOMPARE(s.at(3).text, QStringLiteral("L5")); // not in the batch
    QVERIFY(!s.at(3).corrected);
    QVERIFY(!rig.content.historized);
}

// failsAfter is in virtual seconds from the line that starts the run.
void TestCorrection::failedRun_data()
{
    QTest::addColumn<Scripting>("scripting"); // what the provider does with the run
    QTest::addColumn<QString>("reason");
    QTest::addColumn<double>("failsAfter");
    QTest::addColumn<QString>("logLine");

    // The answer would come at 61 s, so the failure at 60 s can only be the time limit.
    QTest::newRow("time-out") << Scripting([](Script &p) { p.answer(QStringLiteral("[1] 遅すぎる"), 61); })
                              << QStringLiteral("timeout") << 60.0
                              << QStringLiteral("補正エラー: 60 秒以内に応答がありませんでした");
    QTest::newRow("provider error") << Scripting([](Script &p) {
        p.fail(APIError::http(APIError::Client::OpenAICompatible, 500, QStringLiteral("down")), 1);
    }) << QStringLiteral("error") << 1.0
                                    << QStringLiteral("補正エラー: ")
            + APIError::http(APIError::Client::OpenAICompatible, 500, QStringLiteral("down")).description();
    // A reply that arrives but holds no numbered item is a failed run, not an empty correction.
    QTest::newRow("nothing readable") << Scripting([](Script &p) {
        p.answer(QStringLiteral("<html><body>502 Bad Gateway</body></html>"), 1);
    }) << QStringLiteral("error") << 1.0
                                      << QStringLiteral("補正エラー: 補正結果を読み取れませんでした");
}

void TestCorrection::failedRun()
{
    QFETCH(Scripting, scripting);
    QFETCH(QString, reason);
    QFETCH(double, failsAfter);
    QFETCH(QString, logLine);
    AssistanceRig rig;
    rig.assistance.setSuggestActive(false);
    rig.content.setSegments(lines(rig, 7));
    scripting(*rig.script);
    const QDateTime started = rig.clock.now();
    rig.say(QStringLiteral("L8"));
    rig.clock.settle();
    // Stops one millisecond short, so the two checks around it pin the moment of failure and not
    // just its order.
    rig.clock.advanceSeconds(failsAfter - 0.001);
    QVERIFY(rig.assistance.isCorrecting());
    rig.clock.advanceSeconds(0.001);
    QVERIFY(spinUntil([&] { return !rig.assistance.isCorrecting(); }));

    const QDateTime failedAt = started.addMSecs(qint64(failsAfter * 1000));
    QCOMPARE(rig.eventsNamed(QStringLiteral("correction_failed")).size(), 1);
    QCOMPARE(rig.eventsNamed(QStringLiteral("correction_failed")).first().param(QStringLiteral("reason")), reason);
    QCOMPARE(rig.eventsNamed(QStringLiteral("correction_failed")).first().param(QStringLiteral("backend")),
             QStringLiteral("appleOnDevice"));
    QVERIFY(rig.eventsNamed(QStringLiteral("correction_run")).isEmpty());
    QCOMPARE(rig.logs, QStringList{logLine});
    QCOMPARE(correctedCount(rig.content), 0); // offered again later
    // The minute counts from the failure, not from the start: a run that times out at 60 s blocks
    // automatic runs until 120 s.
    QCOMPARE(rig.assistance.correctionCooldownUntil(), std::optional<QDateTime>(failedAt.addSecs(60)));

    // No automatic run before the cooldown ends; the first line after it retries the batch, and
    // the success clears the cooldown.
    rig.script->answer(QStringLiteral("[1] L1改"));
    // msecsTo() is negative here because its target lies in the past; with the clock still at
    // failedAt it gives -59000, and the factor -1 makes that an advance of 59 s.
    rig.clock.advance(std::chrono::milliseconds(failedAt.addSecs(59).msecsTo(rig.clock.now()) * -1));
    rig.say(QStringLiteral("L9"));
    QVERIFY(!rig.assistance.isCorrecting());
    // Now exactly 60 s after the failure: the end of the cooldown already allows a run.
    rig.clock.advanceSeconds(1);
    rig.say(QStringLiteral("L10"));
    QVERIFY(rig.assistance.isCorrecting());
    rig.clock.settle();
    QVERIFY(spinUntil([&] { return !rig.assistance.isCorrecting(); }));
    QCOMPARE(requestOf(rig.script->calls.last()).items.first(), QStringLiteral("L1"));
    QCOMPARE(rig.content.lines.first().text, QStringLiteral("L1改"));
    QVERIFY(!rig.assistance.correctionCooldownUntil());
}

void TestCorrection::remaining_data()
{
    QTest::addColumn<int>("lineCount");
    QTest::addColumn<int>("failingPass"); // 0: none
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<QList<int>>("batches");
    QTest::addColumn<int>("leftUncorrected");

    // 12 + 12 + 6 = 30: passes follow each other until no line is left.
    QTest::newRow("30 lines") << 30 << 0 << true << QList<int>{12, 12, 6} << 0;
    // Parentheses give thirty elements of value 12; braces would give the two elements 30 and 12.
    // Thirty passes cover 360 of the 400 lines, which leaves 40.
    QList<int> thirty(30, 12);
    QTest::newRow("400 lines: at most 30 passes") << 400 << 0 << true << thirty << 40;
    // A failed pass ends the loop: the first 12 lines are corrected, the second 12 were sent but
    // stay uncorrected, and no third request follows, so 30 - 12 = 18 remain.
    QTest::newRow("the second pass fails") << 30 << 2 << true << QList<int>{12, 12} << 18;
    QTest::newRow("correction off") << 30 << 0 << false << QList<int>{} << 30;
    QTest::newRow("nothing left") << 0 << 0 << true << QList<int>{} << 0;
}

void TestCorrection::remaining()
{
    QFETCH(int, lineCount);
    QFETCH(int, failingPass);
    QFETCH(bool, enabled);
    QFETCH(QList<int>, batches);
    QFETCH(int, leftUncorrected);
    AssistanceRig rig;
    rig.settings.setCorrectionEnabled(enabled);
    rig.content.setSegments(lines(rig, lineCount));
    // The closing pass ignores the cooldown of the live runs.
    rig.assistance.setCorrectionCooldownUntil(rig.clock.now().addSecs(3600));
    // One answer more than the limit of 30 passes, so a pass too many would find an answer and
    // show up as an extra batch.
    for (int pass = 1; pass <= 31; ++pass) {
        if (pass == failingPass)
            rig.script->answer(QStringLiteral("読めない返事"));
        else
            rig.script->answer(QStringLiteral("[1] 補正"));
    }
    QSignalSpy spy(&rig.assistance, &LiveAssistance::changed);

    // True in the failing row as well: a failed pass does not surface as an exception of the task.
    QVERIFY(runToEnd(rig, rig.assistance.correctRemaining()));
    QList<int> sizes;
    for (const Script::Call &call : rig.script->calls)
        sizes << int(requestOf(call).items.size());
    QCOMPARE(sizes, batches);
    QCOMPARE(int(rig.content.lines.size()) - correctedCount(rig.content), leftUncorrected);
    QVERIFY(!rig.assistance.isCorrecting());
    int flagChanges = 0;
    for (const QList<QVariant> &args : spy)
        flagChanges += args.at(0).value<LiveAssistance::Field>() == LiveAssistance::Field::IsCorrecting ? 1 : 0;
    // One switch on and one off for the whole closing pass, however many requests it makes, even
    // with no lines; none when correction is disabled.
    QCOMPARE(flagChanges, enabled ? 2 : 0);
}

void TestCorrection::remainingWaitsForTheRunOut()
{
    AssistanceRig rig;
    rig.assistance.setSuggestActive(false);
    // Seven lines and L8 start the live run; L9 and L10 arrive while it is out and are left to the
    // closing pass.
    rig.content.setSegments(lines(rig, 7));
    rig.script->answer(QStringLiteral("[1] L1改"), 5); // the live run
    rig.script->answer(QStringLiteral("[1] L9改")); // the closing pass
    rig.say(QStringLiteral("L8"));
    rig.say(QStringLiteral("L9"));
    rig.say(QStringLiteral("L10"));
    rig.clock.settle();
    QVERIFY(rig.assistance.isCorrecting());

    const auto probe = startTask(rig.assistance.correctRemaining(), rig.clock);
    // 0.1 s before the live answer is due: the closing pass is waiting and has sent nothing of its
    // own.
    rig.clock.advanceSeconds(4.9);
    QVERIFY(!probe->done);
    QCOMPARE(rig.script->calls.size(), 1);
    rig.clock.advanceSeconds(0.1);
    QVERIFY(spinUntil([&] { return probe->done; }));
    QCOMPARE(rig.script->calls.size(), 2);
    // Only the lines the live run did not take are sent, so the batch is chosen after the wait and
    // not when the call was made.
    QCOMPARE(requestOf(rig.script->calls.at(1)).items, (QStringList{QStringLiteral("L9"), QStringLiteral("L10")}));
    QCOMPARE(correctedCount(rig.content), 10);
    QCOMPARE(rig.content.lines.at(8).text, QStringLiteral("L9改"));
    QVERIFY(!rig.assistance.isCorrecting());
}

void TestCorrection::hostedBackendAskedOnceItsKeyIsRead()
{
    AssistanceRig rig;
    rig.assistance.setSuggestActive(false);
    rig.settings.setCorrectionTriggerSegments(1);
    rig.settings.setCorrectionBackend(AIBackend::OpenAIAPI);
    int runs = 0;
    // Counts starts, because isCorrecting() is false both before a run begins and after it has
    // ended.
    QObject::connect(&rig.assistance, &LiveAssistance::changed, &rig.assistance, [&](LiveAssistance::Field field) {
        if (field == LiveAssistance::Field::IsCorrecting && rig.assistance.isCorrecting())
            ++runs;
    });
    const QString reason = QStringLiteral("OpenAI API(GPT) の API キーかモデルが設定されていません");

    // Without a key: the service is held back once the key has been looked for, and says so.
    rig.say(QStringLiteral("L1"));
    // Still false even with a trigger of 1: the key has to be looked up first, and that result is
    // not back when say() returns.
    QVERIFY(!rig.assistance.isCorrecting());
    QVERIFY(rig.assistance.assistNotice().isEmpty());
    // The clock is settled on each turn because the key is read on another thread, and what
    // continues after the read has to be run here.
    QVERIFY(spinUntil([&] {
        rig.clock.settle();
        return !rig.assistance.assistNotice().isEmpty();
    }));
    QVERIFY2(rig.assistance.assistNotice().contains(reason), qPrintable(rig.assistance.assistNotice()));
    QCOMPARE(rig.logs.size(), 1);
    // A service held back for want of a key never counts as a started run.
    QCOMPARE(runs, 0);

    // With the key stored the next line starts a run once the key is back (the API's host is a
    // closed port: the run fails), and the notice goes.
    rig.secrets.set(QStringLiteral("k"), QString::fromLatin1(BackendTable::of(AIBackend::OpenAIAPI).account));
    rig.say(QStringLiteral("L2"));
    QVERIFY(!rig.assistance.isCorrecting());
    // Waiting for the flag alone would succeed at once, before the run has started; runs == 1
    // shows that it did.
    QVERIFY(spinUntil([&] {
        rig.clock.settle();
        return runs == 1 && !rig.assistance.isCorrecting();
    }));
    QVERIFY(rig.assistance.assistNotice().isEmpty());
    QCOMPARE(rig.eventsNamed(QStringLiteral("correction_failed")).size(), 1);

    // The closing pass looks at the key too.
    const auto closing = startTask(rig.assistance.correctRemaining(), rig.clock);
    QVERIFY(spinUntil([&] {
        rig.clock.settle();
        return closing->done;
    }));
    QVERIFY(!closing->error);
    // The closing pass runs although the failure just before it began a cooldown.
    QCOMPARE(runs, 2);
    QCOMPARE(rig.eventsNamed(QStringLiteral("correction_failed")).size(), 2);

    // The keyring may keep a read waiting: never on the main thread.
    const QList<QThread *> reads = rig.secrets.threads();
    // One read each for L1, L2 and the closing pass. The minimum also matters for the next check,
    // since none_of is true for an empty list.
    QVERIFY(reads.size() >= 3);
    QVERIFY(std::none_of(reads.cbegin(), reads.cend(),
                         [](QThread *thread) { return thread == QCoreApplication::instance()->thread(); }));
}

QTEST_GUILESS_MAIN(TestCorrection)
#include "tst_correction.moc"
