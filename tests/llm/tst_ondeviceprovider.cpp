// The on-device model as a provider: snapshots turned into pieces, sessions of their own, the
// unavailable model (a fake one, and the one this build ships) and the model's errors.

#include "core/text/catalogue.h"
#include "fakeondevicemodel.h"
#include "llm/ondeviceprovider.h"
#include "platform/unavailableondevicemodel.h"
#include "providertesting.h"

#include <QTest>

using namespace tovra;
using tovra::test::Collected;
using tovra::test::FakeOnDeviceModel;
using tovra::test::spinUntil;
using tovra::test::startCollecting;
using tovra::test::startTask;

// Each test makes its own model and provider, so the catalogue's language is the one setting a
// test can carry over to the next.
class TestOnDeviceProvider : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs this after each row, failed ones included, so the English row of
    // unavailableModel cannot change what a later row reads.
    void cleanup();

    void snapshotsBecomePieces_data();
    void snapshotsBecomePieces();
    void completeAnswersInASessionOfItsOwn();
    void unavailableModel_data();
    void unavailableModel();
    void shippedModelIsUnavailable();
    void modelErrorsPassUnchanged();
    void stoppingTheReaderStopsTheModel();
};

void TestOnDeviceProvider::cleanup()
{
    Catalogue::setEnglish(false);
}

void TestOnDeviceProvider::snapshotsBecomePieces_data()
{
    QTest::addColumn<QStringList>("snapshots");
    QTest::addColumn<QStringList>("pieces");

    QTest::newRow("growing text gives what was added")
        << QStringList{u"Hel"_qs, u"Hello"_qs, u"Hello world"_qs} << QStringList{u"Hel"_qs, u"lo"_qs, u" world"_qs};
    QTest::newRow("the same text twice gives nothing the second time")
        << QStringList{u"Hello"_qs, u"Hello"_qs} << QStringList{u"Hello"_qs};
    QTest::newRow("a revision comes again in full")
        << QStringList{u"Hello"_qs, u"Help"_qs} << QStringList{u"Hello"_qs, u"Help"_qs};
    // The empty piece tells the reader that the text was withdrawn. "Hi there" then grows from
    // nothing, so it comes whole and not as " there".
    QTest::newRow("a revision to nothing is passed on empty")
        << QStringList{u"Hi"_qs, QString(), u"Hi there"_qs} << QStringList{u"Hi"_qs, QString(), u"Hi there"_qs};
    // The text so far starts out empty, so an empty first snapshot changes nothing and gives no
    // piece.
    QTest::newRow("an empty first snapshot gives nothing") << QStringList{QString(), u"a"_qs} << QStringList{u"a"_qs};
    // A combining accent joins the last character: that character was revised.
    QTest::newRow("a character that changes is a revision")
        << QStringList{u"cafe"_qs, u"cafe\u0301"_qs, u"cafe\u0301!"_qs}
        << QStringList{u"cafe"_qs, u"cafe\u0301"_qs, u"!"_qs};
    QTest::newRow("no snapshots") << QStringList() << QStringList();
}

void TestOnDeviceProvider::snapshotsBecomePieces()
{
    QFETCH(QStringList, snapshots);
    QFETCH(QStringList, pieces);

    auto model = std::make_shared<FakeOnDeviceModel>();
    model->snapshots = snapshots;
    const OnDeviceProvider provider(model);
    auto collected = std::make_shared<Collected>();
    auto reading = startCollecting(provider.stream(u"Be brief."_qs, u"Say hello"_qs), collected);
    QVERIFY(spinUntil([&] { return reading->done; }));

    QVERIFY(!collected->error);
    // Comparing the lists and not the joined text also fixes where one piece ends and the next
    // begins.
    QCOMPARE(collected->texts, pieces);
    QCOMPARE(model->sessions.size(), size_t(1));
    QCOMPARE(model->sessions[0]->use, OnDeviceModelUse::Default);
    QCOMPARE(model->sessions[0]->instructions, u"Be brief."_qs);
    QCOMPARE(model->sessions[0]->prompts, QStringList{u"Say hello"_qs});
    // Completed shows that the fake played its snapshots to the end, as opposed to a stream that
    // was cut off.
    QCOMPARE(model->sessions[0]->streamEnd, FakeOnDeviceModel::SessionRecord::End::Completed);
}

void TestOnDeviceProvider::completeAnswersInASessionOfItsOwn()
{
    auto model = std::make_shared<FakeOnDeviceModel>();
    // The answer echoes what the session holds. The two-string arg fills %1 and %2 in one pass,
    // and the count then takes the marker left over, %3. That count includes the prompt being
    // answered, so a fresh session gives 1 and a reused one would give 2.
    model->answer = [](const FakeOnDeviceModel::SessionRecord &session, const QString &prompt) {
        return u"[%1|%2|%3]"_qs.arg(session.instructions, prompt).arg(session.prompts.size());
    };
    const OnDeviceProvider provider(model);

    // An empty system text is empty instructions; the user text goes as it is.
    auto first = startTask(provider.complete(QString(), u"  first \n"_qs));
    QVERIFY(spinUntil([&] { return first->done; }));
    QVERIFY(!first->error);
    QCOMPARE(*first->value, u"[|  first \n|1]"_qs);

    // A second call sees nothing of the first.
    auto second = startTask(provider.complete(u"sys"_qs, u"second"_qs));
    QVERIFY(spinUntil([&] { return second->done; }));
    QCOMPARE(*second->value, u"[sys|second|1]"_qs);
    QCOMPARE(model->sessions.size(), size_t(2));
    QCOMPARE(model->sessions[0]->instructions, QString());
    QCOMPARE(model->sessions[1]->prompts, QStringList{u"second"_qs});
}

void TestOnDeviceProvider::unavailableModel_data()
{
    QTest::addColumn<bool>("english");
    QTest::addColumn<bool>("streamed");
    QTest::addColumn<QString>("description");

    // Only the sentence around it is translated; the model's own reason, "Model not ready", stands
    // unchanged in both languages.
    const QString ja = u"オンデバイスモデルを利用できません: Model not ready"_qs;
    QTest::newRow("complete") << false << false << ja;
    QTest::newRow("stream") << false << true << ja;
    QTest::newRow("complete, English") << true << false << u"The on-device model is not available: Model not ready"_qs;
}

void TestOnDeviceProvider::unavailableModel()
{
    QFETCH(bool, english);
    QFETCH(bool, streamed);
    QFETCH(QString, description);

    // The language is set before the call and stays until cleanup(), so it holds both when the
    // error is made and when description() is read.
    QVERIFY(Catalogue::setEnglish(english));
    auto model = std::make_shared<FakeOnDeviceModel>();
    model->availabilities[OnDeviceModelUse::Default] = {false, u"Model not ready"_qs};
    // A provider that streamed without asking for the availability first would deliver this text,
    // and the empty list expected below would not match.
    model->snapshots = {u"never"_qs};
    const OnDeviceProvider provider(model);

    // Both ways of asking leave their error here, so one set of checks covers them.
    std::exception_ptr error;
    if (streamed) {
        auto collected = std::make_shared<Collected>();
        auto reading = startCollecting(provider.stream(u"s"_qs, u"u"_qs), collected);
        QVERIFY(spinUntil([&] { return reading->done; }));
        QCOMPARE(collected->texts, QStringList());
        error = collected->error;
    } else {
        auto asked = startTask(provider.complete(u"s"_qs, u"u"_qs));
        QVERIFY(spinUntil([&] { return asked->done; }));
        error = asked->error;
    }
    const std::optional<OnDeviceModelError> fm = test::errorAs<OnDeviceModelError>(error);
    // QVERIFY leaves the test on failure, which is what allows the optional to be dereferenced on
    // the next line.
    QVERIFY(fm);
    QCOMPARE(fm->description(), description);
    QVERIFY(model->sessions.empty()); // nothing was asked of the model
}

void TestOnDeviceProvider::shippedModelIsUnavailable()
{
    auto model = std::make_shared<UnavailableOnDeviceModel>();
    QVERIFY(!model->availability(OnDeviceModelUse::Default).available);
    QVERIFY(!model->availability(OnDeviceModelUse::PermissiveContentTransformations).available);

    const OnDeviceProvider provider(model);
    auto asked = startTask(provider.complete(u"s"_qs, u"u"_qs));
    QVERIFY(spinUntil([&] { return asked->done; }));
    const std::optional<OnDeviceModelError> fm = test::errorAs<OnDeviceModelError>(asked->error);
    QVERIFY(fm);
    // The reason tells the user what to choose instead.
    QVERIFY(fm->reason().startsWith(UnavailableOnDeviceModel::reason()));
    // startsWith leaves room for words after the model's reason, so the advice is looked for in
    // the whole description.
    QVERIFY(fm->description().contains(u"Ollama"_qs));

    // A session asked for regardless fails with the same words.
    auto session = model->makeSession(OnDeviceModelUse::PermissiveContentTransformations, u"i"_qs);
    // makeSession() hands out a session even though the model is unavailable; the failure shows
    // only when the session is asked. It is then an OnDeviceGenerationError, while the provider
    // above reported an OnDeviceModelError.
    auto guided = startTask(session->respondGuided(u"p"_qs, {{u"text"_qs, GuidedProperty::Type::String, u"d"_qs}}));
    QVERIFY(spinUntil([&] { return guided->done; }));
    const auto generation = test::errorAs<OnDeviceGenerationError>(guided->error);
    QVERIFY(generation);
    QCOMPARE(generation->message(), UnavailableOnDeviceModel::reason());
}

void TestOnDeviceProvider::modelErrorsPassUnchanged()
{
    using Kind = OnDeviceGenerationError::Kind;
    auto model = std::make_shared<FakeOnDeviceModel>();
    const OnDeviceProvider provider(model);

    // Set after the provider was made: the provider and the test share one model, so the failure
    // applies from the next call.
    model->failure = OnDeviceGenerationError(Kind::ExceededContextWindowSize, u"too long"_qs);
    auto asked = startTask(provider.complete(u"s"_qs, u"u"_qs));
    QVERIFY(spinUntil([&] { return asked->done; }));
    auto error = test::errorAs<OnDeviceGenerationError>(asked->error);
    QVERIFY(error);
    QCOMPARE(error->kind(), Kind::ExceededContextWindowSize);

    // In a stream, after the pieces already given.
    model->snapshots = {u"Par"_qs, u"Partial"_qs};
    model->failure = OnDeviceGenerationError(Kind::GuardrailViolation, u"refused"_qs);
    auto collected = std::make_shared<Collected>();
    auto reading = startCollecting(provider.stream(u"s"_qs, u"u"_qs), collected);
    QVERIFY(spinUntil([&] { return reading->done; }));
    // "Partial" extends "Par", so its piece is "tial". Both pieces have to reach the reader before
    // the error ends the stream.
    QCOMPARE(collected->texts, (QStringList{u"Par"_qs, u"tial"_qs}));
    error = test::errorAs<OnDeviceGenerationError>(collected->error);
    QVERIFY(error);
    QCOMPARE(error->kind(), Kind::GuardrailViolation);
    QCOMPARE(error->message(), u"refused"_qs);
}

void TestOnDeviceProvider::stoppingTheReaderStopsTheModel()
{
    auto model = std::make_shared<FakeOnDeviceModel>();
    for (int i = 1; i <= 1000; ++i)
        model->snapshots.append(QString(i, u'x'));
    // A thousand snapshots, 2 ms apart, keep the stream going for about two seconds, long enough
    // to be dropped while it still runs.
    model->snapshotInterval = std::chrono::milliseconds(2);
    const OnDeviceProvider provider(model);
    {
        TextStream stream = provider.stream(u"s"_qs, u"u"_qs);
        // Waits until the prompt has reached the session. Dropped earlier, the stream might end
        // before a session exists, and the checks below index sessions[0].
        QVERIFY(spinUntil([&] { return !model->sessions.empty() && !model->sessions[0]->prompts.isEmpty(); }));
    } // the reader lets the stream go
    QVERIFY(spinUntil([&] { return model->sessions[0]->streamEnd != FakeOnDeviceModel::SessionRecord::End::Running; }));
    // The wait above ends on any state but Running, so this comparison is what tells a cancelled
    // stream from one that ran out.
    QCOMPARE(model->sessions[0]->streamEnd, FakeOnDeviceModel::SessionRecord::End::Cancelled);
}

// Makes a QCoreApplication without a GUI. The moc file is included below because the Q_OBJECT
// class is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(TestOnDeviceProvider)
#include "tst_ondeviceprovider.moc"
