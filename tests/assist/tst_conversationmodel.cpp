/*
 * Checks how a chat turn runs from send() to the end of the reply, with the test's Owner standing
 * in for the holder of the messages. The model reaches the messages through Owner's callbacks, so
 * the tests read results from Owner and count reads, writes and in-place updates there. Replies
 * come from a scripted provider, from a fake on-device model behind the real provider, or from a
 * local HTTP server. A test prepares that source first, calls send(), then spins the event loop
 * until the last message stops streaming. The last one drives SavedChatWriter on a virtual clock
 * instead.
 */
#include "assist/chatcontext.h"
#include "assist/conversationmodel.h"
#include "core/records/sessionpersistence.h"
#include "core/records/transcriptsession.h"
#include "core/text/graphemes.h"
#include "fakeondevicemodel.h"
#include "fileupdate.h"
#include "llm/llmerror.h"
#include "llm/ollamapullstate.h"
#include "llm/ondeviceprovider.h"
#include "servicerig.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace tovra;
using namespace tovra::test;

namespace {

using Role = ChatMessage::Role;

// The conversation's owner: the messages it keeps and what it hands the model.
struct Owner
{
    QList<ChatMessage> messages;
    QString transcript = QStringLiteral("A: 予算の話です。\nB: 来週決めます。");
    QStringList segments{QStringLiteral("予算の話です。"), QStringLiteral("来週決めます。")};
    // Read once, when callbacks() runs, so set it before the model is built; the same goes for
    // withSummary. Left false, the segments callback stays unset and the prompt is made from the
    // transcript.
    bool withSegments = false;
    std::optional<QString> summary;
    bool withSummary = false;
    QString subject;
    QStringList seenWhileSummarizing; // the reply's text while the summary was fetched
    int reads = 0;
    int writes = 0; // of the whole list
    int updates = 0; // of one message in place

    // The lambdas capture this, so the Owner must stay in place and outlive the model. The tests
    // declare it before the model, so it is destroyed after it.
    ConversationModel::Callbacks callbacks()
    {
        ConversationModel::Callbacks c;
        c.getMessages = [this] {
            ++reads;
            return messages;
        };
        c.setMessages = [this](const QList<ChatMessage> &list) {
            messages = list;
            ++writes;
        };
        c.updateMessage = [this](const QUuid &id, const QString &text, bool streaming) {
            ++updates;
            for (ChatMessage &message : messages) {
                if (message.id == id) {
                    message.text = text;
                    message.isStreaming = streaming;
                }
            }
        };
        c.transcript = [this] { return transcript; };
        if (withSegments)
            c.segments = [this] { return segments; };
        if (withSummary)
            c.summaryProvider = [this]() -> Task<std::optional<QString>> {
                // The reply's placeholder must be in the list by now, as last() needs a non-empty
                // list. Recording before the suspension shows what the user sees while the summary
                // is pending.
                seenWhileSummarizing.append(messages.last().text);
                co_await yieldNow();
                co_return summary;
            };
        c.subjectProvider = [this] { return subject; };
        return c;
    }
};

// The machine's local backends with the fake on-device model behind the real provider.
class DeviceBackends final : public LocalBackends
{
public:
    explicit DeviceBackends(std::shared_ptr<FakeOnDeviceModel> model)
        : m_model(std::move(model))
    {}
    // A new provider per call, all on the same fake, so changes a test makes to the model between
    // two requests still take effect.
    std::unique_ptr<LLMProvider> onDeviceProvider() override { return std::make_unique<OnDeviceProvider>(m_model); }
    std::unique_ptr<LLMProvider> localProvider(const QString &) override { return onDeviceProvider(); }
    QString modelCacheDirectory() const override { return {}; }
    Task<void> download(QString) override { co_return; }

private:
    std::shared_ptr<FakeOnDeviceModel> m_model;
};

// Members are built in declaration order, and it matters here: backends takes the model, and
// factory takes parts of base as well as backends.
struct DeviceRig
{
    DeviceRig() { base.settings.setLocaleID(QStringLiteral("ja-JP")); }

    std::shared_ptr<FakeOnDeviceModel> model = std::make_shared<FakeOnDeviceModel>();
    ServiceRig base;
    DeviceBackends backends{model};
    LLMProviderFactory factory{base.secrets, base.network, backends};
};

OnDeviceGenerationError contextOverflow()
{
    return OnDeviceGenerationError(OnDeviceGenerationError::Kind::ExceededContextWindowSize,
                                   QStringLiteral("コンテキストが長すぎます"));
}

// One server-sent event in the shape of an OpenAI chat stream. Compact JSON keeps the payload on
// one data line, and the blank line ends the event: 火曜です becomes data:
// {"choices":[{"delta":{"content":"火曜です"}}]}.
QByteArray sseChunk(const QString &content)
{
    const QJsonObject delta{{QStringLiteral("content"), content}};
    const QJsonObject choice{{QStringLiteral("delta"), delta}};
    const QJsonObject body{{QStringLiteral("choices"), QJsonArray{choice}}};
    return "data: " + QJsonDocument(body).toJson(QJsonDocument::Compact) + "\n\n";
}

// Looks at the last message alone. Waiting on it works because send() appends a streaming
// placeholder before it returns; asked before send(), it would report on the previous reply.
bool replyEnded(const Owner &owner)
{
    return !owner.messages.isEmpty() && !owner.messages.last().isStreaming;
}

} // namespace

// Qt Test feeds a slot with the rows of the slot that has the same name plus _data. Q_OBJECT in a
// .cpp file is why the .moc include at the end is needed.
class TestConversationModel : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    void refusals();
    void sendAddsMessagesAndPrompt();
    void replies_data();
    void replies();
    void onDeviceContextAndSummary();
    void overflow_data();
    void overflow();
    void cancelKeepsPartialText();
    void lateReplyLeavesNewerOneAlone();
    void compatibleServerPullsThenStreams();
    void oneListAnswersBothQuestions_data();
    void oneListAnswersBothQuestions();
    void savedChatWrites();

private:
    QTemporaryDir m_home;
};

// Qt Test calls this once before the other slots, so the XDG variables point into the temporary
// home before a session is saved.
void TestConversationModel::initTestCase()
{
    QVERIFY(m_home.isValid());
    qputenv("XDG_RUNTIME_DIR", m_home.path().toUtf8());
    qputenv("XDG_DATA_HOME", m_home.filePath(QStringLiteral("data")).toUtf8());
}

// send() does nothing in two cases: blank input, where U+3000, the ideographic space, counts as
// blank too, and a reply still in progress. Both leave the typed text in place.
void TestConversationModel::refusals()
{
    ServiceRig rig;
    Owner owner;
    ConversationModel chat(rig.settings, rig.factory, owner.callbacks());

    chat.setInput(QStringLiteral(" \n\u3000 "));
    chat.send();
    QCOMPARE(chat.input(), QStringLiteral(" \n\u3000 "));
    QVERIFY(owner.messages.isEmpty());
    QVERIFY(!chat.isResponding());

    // The 0.2 s delay keeps the first reply open while the second send() is tried.
    rig.script->answer(QStringLiteral("答え"), 0.2);
    chat.setInput(QStringLiteral("最初"));
    chat.send();
    QVERIFY(chat.isResponding());
    const QList<ChatMessage> during = owner.messages;
    chat.setInput(QStringLiteral("二つ目"));
    chat.send();
    QCOMPARE(chat.input(), QStringLiteral("二つ目"));
    QCOMPARE(owner.messages, during);
    QVERIFY(spinUntil([&] { return !chat.isResponding(); }));
    // One call: the second question was dropped, not queued for the end of the first reply.
    QCOMPARE(rig.script->calls.size(), 1);
}

void TestConversationModel::sendAddsMessagesAndPrompt()
{
    ServiceRig rig;
    rig.settings.setLocaleID(QStringLiteral("en-US"));
    rig.settings.setClaudeSystemPrompt(QStringLiteral("You help."));
    Owner owner;
    owner.subject = QStringLiteral("  Weekly \n");
    const QDateTime then = QDateTime::currentDateTimeUtc();
    owner.messages = {ChatMessage::make(Role::User, QStringLiteral("earlier"), then),
                      ChatMessage::make(Role::Assistant, QStringLiteral("answered"), then)};
    const QList<ChatMessage> prior = owner.messages;

    ConversationModel chat(rig.settings, rig.factory, owner.callbacks());
    rig.script->answer(QStringLiteral("fine"));
    chat.setInput(QStringLiteral("  What was decided?\n"));
    chat.send();

    // No event loop has run since send(), so this is what it does before it returns: clear the
    // input, add the trimmed question and add an empty streaming placeholder.
    QCOMPARE(chat.input(), QString());
    QCOMPARE(owner.messages.size(), 4);
    QCOMPARE(owner.messages[2].role, Role::User);
    QCOMPARE(owner.messages[2].text, QStringLiteral("What was decided?"));
    QVERIFY(!owner.messages[2].isStreaming);
    QCOMPARE(owner.messages[3].role, Role::Assistant);
    QCOMPARE(owner.messages[3].text, QString());
    QVERIFY(owner.messages[3].isStreaming);

    QVERIFY(spinUntil([&] { return replyEnded(owner); }));
    QCOMPARE(rig.script->calls.size(), 1);
    QCOMPARE(rig.script->calls[0].system, QStringLiteral("You help."));
    // On the device without segments: the clipped transcript, one earlier turn, the trimmed subject;
    // the question's own two messages are not in the earlier exchange.
    const qsizetype budget = ChatContext::budget(AIBackend::OnDevice, 0, QStringLiteral("You help."));
    QCOMPARE(rig.script->calls[0].user,
             ChatContext::composePrompt(ChatContext::clippedTranscript(owner.transcript, budget, true),
                                        QStringLiteral("What was decided?"), prior, 1, 400, QStringLiteral("Weekly"),
                                        true));
    QCOMPARE(owner.messages[3].text, QStringLiteral("fine"));
}

void TestConversationModel::replies_data()
{
    QTest::addColumn<bool>("fails");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("expectedText");
    QTest::addColumn<std::optional<QString>>("expectedError");

    const QString description =
        TransferError(QNetworkReply::ConnectionRefusedError, QStringLiteral("refused")).description();
    QTest::newRow("streamed text") << false << QStringLiteral("答えは来週の火曜日です。")
                                   << QStringLiteral("答えは来週の火曜日です。") << std::optional<QString>();
    // An empty answer still ends the reply, without text and without an error.
    QTest::newRow("nothing streamed") << false << QString() << QString() << std::optional<QString>();
    // The message carries the warning prefix and the description, errorMessage() the description
    // alone.
    QTest::newRow("failure") << true << QString()
                             << QStringLiteral("⚠️ 応答を取得できませんでした: ") + description
                             << std::optional<QString>(description);
}

void TestConversationModel::replies()
{
    QFETCH(bool, fails);
    QFETCH(QString, answer);
    QFETCH(QString, expectedText);
    QFETCH(std::optional<QString>, expectedError);

    ServiceRig rig;
    if (fails)
        rig.script->fail(TransferError(QNetworkReply::ConnectionRefusedError, QStringLiteral("refused")));
    else
        rig.script->answer(answer);
    Owner owner;
    ConversationModel chat(rig.settings, rig.factory, owner.callbacks());
    // Attached before send() to catch both changes, on at the question and off at the reply's end,
    // which make the two signals counted below.
    QSignalSpy responding(&chat, &ConversationModel::isRespondingChanged);
    chat.setInput(QStringLiteral("いつ?"));
    chat.send();
    QVERIFY(spinUntil([&] { return replyEnded(owner); }));
    QCOMPARE(owner.messages.last().text, expectedText);
    QCOMPARE(chat.errorMessage(), expectedError);
    QVERIFY(!chat.isResponding());
    QCOMPARE(responding.size(), 2);
}

// On the device with segments and a summary: the placeholder says the meeting is being read, the
// context is the on-device selection, and the answer replaces the placeholder text.
void TestConversationModel::onDeviceContextAndSummary()
{
    DeviceRig rig;
    // Each snapshot is the whole text so far and not an addition, so the final message is 来週です and
    // not 来週来週です.
    rig.model->snapshots = {QStringLiteral("来週"), QStringLiteral("来週です")};
    Owner owner;
    owner.withSegments = true;
    owner.withSummary = true;
    owner.summary = QStringLiteral("予算の会議。");
    // With segments available the full transcript must stay unused; were it in the prompt, the
    // exact comparison further down would fail.
    owner.transcript = QStringLiteral("読まれないはずの全文");
    ConversationModel chat(rig.base.settings, rig.factory, owner.callbacks());
    chat.setInput(QStringLiteral("予算の話?"));
    chat.send();
    QVERIFY(spinUntil([&] { return replyEnded(owner); }));

    QCOMPARE(owner.seenWhileSummarizing, QStringList{QStringLiteral("会議全体を読み込んでいます…")});
    QCOMPARE(owner.messages.last().text, QStringLiteral("来週です"));
    QCOMPARE(rig.model->sessions.size(), size_t(1));
    const qsizetype budget = ChatContext::budget(AIBackend::OnDevice, 0, rig.base.settings.claudeSystemPrompt());
    const QString context =
        ChatContext::composeOnDeviceContext(owner.summary, owner.segments, QStringLiteral("予算の話?"), budget, false);
    // Guards the comparison that follows: the expected context really has the section of
    // utterances related to the question, so the match covers that selection.
    QVERIFY(context.contains(QStringLiteral("【質問に関連する発話】")));
    QCOMPARE(rig.model->sessions[0]->prompts,
             QStringList{ChatContext::composePrompt(context, QStringLiteral("予算の話?"), {}, 1, 400, {}, false)});

    // A summary that comes back empty, and a failure, also replace the placeholder text.
    owner.summary.reset();
    // Without snapshots the failure comes before any text, so the warning takes the placeholder's
    // place.
    rig.model->snapshots.clear();
    rig.model->failure = OnDeviceGenerationError(OnDeviceGenerationError::Kind::Other, QStringLiteral("だめ"));
    chat.setInput(QStringLiteral("次は?"));
    chat.send();
    QVERIFY(spinUntil([&] { return replyEnded(owner); }));
    QCOMPARE(owner.messages.last().text, QStringLiteral("⚠️ 応答を取得できませんでした: だめ"));
    QCOMPARE(chat.errorMessage(), std::optional<QString>(QStringLiteral("だめ")));
}

// The retry rule for a context that is too long: one retry with half of it, and just while no text
// has reached the message.
void TestConversationModel::overflow_data()
{
    QTest::addColumn<int>("overflows"); // how many requests overflow
    QTest::addColumn<QStringList>("snapshots"); // what arrives before an overflow
    QTest::addColumn<QStringList>("retrySnapshots"); // what the second request streams
    QTest::addColumn<int>("requests");
    QTest::addColumn<QString>("expectedText");
    QTest::addColumn<bool>("errorSet");

    QTest::newRow("retried once with the second half")
        << 1 << QStringList() << QStringList{QStringLiteral("answer")} << 2 << QStringLiteral("answer") << false;
    QTest::newRow("second overflow: warning")
        << 2 << QStringList() << QStringList() << 2
        << QStringLiteral("⚠️ 応答を取得できませんでした: コンテキストが長すぎます")
        << true;
    // The text that had arrived is kept, with neither a retry nor a warning over it; the overflow
    // shows in errorMessage().
    QTest::newRow("after text: no retry")
        << 1 << QStringList{QStringLiteral("途中")} << QStringList() << 1 << QStringLiteral("途中") << true;
}

void TestConversationModel::overflow()
{
    QFETCH(int, overflows);
    QFETCH(QStringList, snapshots);
    QFETCH(QStringList, retrySnapshots);
    QFETCH(int, requests);
    QFETCH(QString, expectedText);
    QFETCH(bool, errorSet);

    DeviceRig rig;
    int asked = 0;
    rig.model->snapshots = snapshots;
    rig.model->failWhen = [&](const FakeOnDeviceModel::SessionRecord &,
                              const QString &) -> std::optional<OnDeviceGenerationError> {
        // The counter goes up on each call. With overflows = 1 the first request sees 0 < 1 and
        // fails, the second sees 1 < 1 and passes; with 2 both fail.
        if (asked++ < overflows) {
            // Read after this request's snapshots: what the next request streams.
            rig.model->snapshots = retrySnapshots;
            return contextOverflow();
        }
        return std::nullopt;
    };
    Owner owner;
    owner.withSegments = true;
    owner.segments = {QStringLiteral("一つ目の発話。"), QStringLiteral("二つ目の発話。")};
    ConversationModel chat(rig.base.settings, rig.factory, owner.callbacks());
    chat.setInput(QStringLiteral("何?"));
    chat.send();
    QVERIFY(spinUntil([&] { return replyEnded(owner); }));

    QCOMPARE(int(rig.model->sessions.size()), requests);
    QCOMPARE(owner.messages.last().text, expectedText);
    QCOMPARE(chat.errorMessage().has_value(), errorSet);
    if (requests == 2) {
        // The retry halves the composed context, not the segments, so the first request's context
        // is rebuilt here; nullopt because withSummary stayed false.
        const qsizetype budget = ChatContext::budget(AIBackend::OnDevice, 0, rig.base.settings.claudeSystemPrompt());
        const QString context =
            ChatContext::composeOnDeviceContext(std::nullopt, owner.segments, QStringLiteral("何?"), budget, false);
        // Counted in graphemes, so the cut does not fall inside a character built from several
        // code units. The second half takes the odd one: with n = 101, n / 2 is 50 and the retry
        // keeps the last 51.
        const qsizetype n = Graphemes::count(context);
        const QString half = QStringLiteral("…\n") + Graphemes::trailing(context, n - n / 2);
        QCOMPARE(rig.model->sessions[1]->prompts,
                 QStringList{ChatContext::composePrompt(half, QStringLiteral("何?"), {}, 1, 400, {}, false)});
    }
}

void TestConversationModel::cancelKeepsPartialText()
{
    DeviceRig rig;
    rig.model->snapshots = {QStringLiteral("前半"), QStringLiteral("前半と"), QStringLiteral("前半と後半")};
    // The gap of 200 ms leaves time to cancel after the first snapshot and before the second.
    rig.model->snapshotInterval = std::chrono::milliseconds(200);
    Owner owner;
    ConversationModel chat(rig.base.settings, rig.factory, owner.callbacks());
    chat.setInput(QStringLiteral("要点"));
    chat.send();
    QVERIFY(spinUntil([&] { return owner.messages.last().text == QStringLiteral("前半"); }));
    chat.cancel();
    // cancel() clears the responding state at once; the message may stay marked as streaming until
    // the cancelled task has ended, hence the wait.
    QVERIFY(!chat.isResponding());
    QVERIFY(spinUntil([&] { return replyEnded(owner); }));
    // The later snapshots must not reach the message, and a cancel is no error.
    QCOMPARE(owner.messages.last().text, QStringLiteral("前半"));
    QVERIFY(!chat.errorMessage());
    QVERIFY(!chat.isResponding());
}

// A reply cancelled and followed at once by a new question ends after the new one started: it
// closes only its own message and leaves the new reply responding.
void TestConversationModel::lateReplyLeavesNewerOneAlone()
{
    DeviceRig rig;
    rig.model->snapshots = {QStringLiteral("一"), QStringLiteral("一二")};
    rig.model->snapshotInterval = std::chrono::milliseconds(300);
    Owner owner;
    ConversationModel chat(rig.base.settings, rig.factory, owner.callbacks());
    chat.setInput(QStringLiteral("最初"));
    chat.send();
    QVERIFY(spinUntil([&] { return owner.messages.last().text == QStringLiteral("一"); }));
    // No turn of the event loop lies between cancel() and the next send(); that is what makes the
    // two replies overlap.
    chat.cancel();
    chat.setInput(QStringLiteral("次"));
    chat.send();
    QVERIFY(chat.isResponding());
    QCOMPARE(owner.messages.size(), 4);
    const QUuid newer = owner.messages[3].id;

    // Waits for the old reply by index, since replyEnded() looks at the last message and would
    // wait for the new one.
    QVERIFY(spinUntil([&] { return !owner.messages[1].isStreaming; }));
    QCOMPARE(owner.messages[1].text, QStringLiteral("一"));
    QVERIFY(chat.isResponding());
    QCOMPARE(owner.messages[3].id, newer);
    QVERIFY(owner.messages[3].isStreaming);

    QVERIFY(spinUntil([&] { return replyEnded(owner); }, 5000));
    QCOMPARE(owner.messages[3].text, QStringLiteral("一二"));
    QVERIFY(!chat.isResponding());
}

// Through the real OpenAI-compatible client, on a server that is also Ollama without the model:
// the model is pulled first, then the reply streams bit by bit.
void TestConversationModel::compatibleServerPullsThenStreams()
{
    LocalHTTPServer server;
    QVERIFY(server.listen());
    server.setHandler([](const LocalHTTPServer::Request &request) {
        LocalHTTPServer::Response response;
        response.status = 200;
        if (request.target == "/api/tags") {
            response.body = R"({"models":[{"name":"other:latest"}]})";
        } else if (request.target == "/api/pull") {
            response.headers = {{"Content-Type", "application/x-ndjson"}};
            response.chunked = true;
            response.slices = {{R"({"status":"pulling manifest"})"
                                "\n"},
                               {R"({"status":"success"})"
                                "\n"}};
        } else {
            response.headers = {{"Content-Type", "text/event-stream"}};
            response.chunked = true;
            // Two events with text and an end marker without any, which gives the three updates
            // expected below: one per text and one at the end.
            response.slices = {
                {sseChunk(QStringLiteral("来週の"))}, {sseChunk(QStringLiteral("火曜です"))}, {"data: [DONE]\n\n"}};
        }
        return response;
    });

    ServiceRig rig;
    rig.settings.setConsultBackend(AIBackend::OpenAICompatible);
    // With no model of its own the consult role uses the general API model, as the name gemma3 in
    // the pull request confirms.
    rig.settings.setConsultModel(QString());
    rig.settings.setAPIModel(QStringLiteral("gemma3"));
    // Ollama's own paths sit next to /v1, not under it: the same server is expected to see
    // /api/tags and /v1/chat/completions.
    rig.settings.setAPIBaseURL(server.baseURL().toString() + QStringLiteral("/v1"));
    rig.settings.setContextCharLimit(300);
    rig.settings.setLocaleID(QStringLiteral("ja-JP"));
    OllamaPullState ollama(rig.network);
    Owner owner;
    owner.transcript = QString(600, u'あ') + QStringLiteral("最後");
    ConversationModel chat(rig.settings, rig.factory, owner.callbacks(), &ollama);
    chat.setInput(QStringLiteral("いつ?"));
    chat.send();
    QVERIFY(spinUntil([&] { return replyEnded(owner); }));

    QCOMPARE(owner.messages.last().text, QStringLiteral("来週の火曜です"));
    QVERIFY(!chat.errorMessage());
    // The list is read and written once, for the question; then the reply changes in place once
    // per streamed bit and once at the end.
    QCOMPARE(owner.reads, 1);
    QCOMPARE(owner.writes, 1);
    QCOMPARE(owner.updates, 3);
    QByteArrayList targets;
    for (const auto &request : server.requests())
        targets.append(request.target);
    QCOMPARE(targets, (QByteArrayList{"/api/tags", "/api/pull", "/v1/chat/completions"}));
    const QJsonObject pull = QJsonDocument::fromJson(server.requests()[1].body).object();
    // Accepts the model under either key: name is read when model is absent or not a string.
    QCOMPARE(pull.value(u"model").toString(pull.value(u"name").toString()), QStringLiteral("gemma3"));
    const auto [system, user] = chatMessages(server.requests().last());
    QCOMPARE(system, rig.settings.claudeSystemPrompt());
    // The tail is 498 + 2 = 500 characters, more than the 300 set above, so the limit is not
    // applied as given. The start of the transcript gives way to the marker and the end survives.
    QVERIFY(user.contains(QStringLiteral("…(省略)…\n") + QString(498, u'あ') + QStringLiteral("最後\n")));
}

// Before a question on an OpenAI-compatible server, one request of Ollama's model list says both
// whether Ollama answers there and whether it has the model; only a model it lacks is pulled.
void TestConversationModel::oneListAnswersBothQuestions_data()
{
    QTest::addColumn<int>("status"); // of the model list
    QTest::addColumn<QByteArray>("list");
    QTest::addColumn<QByteArrayList>("targets");

    const QByteArray chat = "/v1/chat/completions";
    // The configured name has no tag, yet gemma3:latest counts as the same model.
    QTest::newRow("model there: the chat at once")
        << 200 << QByteArray(R"({"models":[{"name":"gemma3:latest"}]})") << QByteArrayList{"/api/tags", chat};
    QTest::newRow("model missing: pulled first") << 200 << QByteArray(R"({"models":[{"name":"other:latest"}]})")
                                                 << QByteArrayList{"/api/tags", "/api/pull", chat};
    QTest::newRow("not Ollama (no list there): nothing pulled")
        << 404 << QByteArray("not found") << QByteArrayList{"/api/tags", chat};
    // Status 200 is not enough, and neither is the word gemma3 in the body: the answer has to be a
    // model list.
    QTest::newRow("an HTML page where the list belongs: not Ollama, nothing pulled")
        << 200 << QByteArray("<html><body>gemma3</body></html>") << QByteArrayList{"/api/tags", chat};
}

void TestConversationModel::oneListAnswersBothQuestions()
{
    QFETCH(int, status);
    QFETCH(QByteArray, list);
    QFETCH(QByteArrayList, targets);
    LocalHTTPServer server;
    QVERIFY(server.listen());
    server.setHandler([&](const LocalHTTPServer::Request &request) {
        LocalHTTPServer::Response response;
        response.status = 200;
        if (request.target == "/api/tags") {
            response.status = status;
            response.body = list;
        } else if (request.target == "/api/pull") {
            response = ndjson({{R"({"status":"success"})"}});
        } else {
            response.headers = {{"Content-Type", "text/event-stream"}};
            response.chunked = true;
            response.slices = {{sseChunk(QStringLiteral("来週です"))}, {"data: [DONE]\n\n"}};
        }
        return response;
    });

    ServiceRig rig;
    rig.settings.setConsultBackend(AIBackend::OpenAICompatible);
    rig.settings.setConsultModel(QString());
    rig.settings.setAPIModel(QStringLiteral("gemma3"));
    // Ends with a slash, unlike in the test above, and still has to give /v1/chat/completions
    // without a doubled slash.
    rig.settings.setAPIBaseURL(server.baseURL().toString() + QStringLiteral("/v1/"));
    OllamaPullState ollama(rig.network);
    Owner owner;
    ConversationModel chat(rig.settings, rig.factory, owner.callbacks(), &ollama);
    chat.setInput(QStringLiteral("いつ?"));
    chat.send();
    QVERIFY(spinUntil([&] { return replyEnded(owner); }));

    QCOMPARE(owner.messages.last().text, QStringLiteral("来週です"));
    QVERIFY(!chat.errorMessage());
    QByteArrayList got;
    for (const auto &request : server.requests())
        got.append(request.target);
    QCOMPARE(got, targets);
    QCOMPARE(ollama.status(), targets.contains("/api/pull") ? QStringLiteral("完了") : QString());
}

// The saved session's chat: while a reply streams at most one write each 0.5 s, the latest messages
// winning; at the end one write at once; never a message stored as streaming; the rest of the file
// as it is there.
void TestConversationModel::savedChatWrites()
{
    TranscriptSession session;
    session.id = QUuid::createUuid();
    session.title = QStringLiteral("定例");
    session.startedAt = QDateTime(QDate(2026, 3, 2), QTime(10, 0), Qt::UTC);
    QVERIFY(SessionPersistence::save(session));

    // Time moves through advanceSeconds(), so the half-second limit can be tested right at its
    // edge without real waiting.
    VirtualClock clock;
    SavedChatWriter writer(session.id, fileUpdate(), clock);
    const QDateTime at = session.startedAt;
    const ChatMessage question = ChatMessage::make(Role::User, QStringLiteral("質問"), at);
    ChatMessage reply = ChatMessage::make(Role::Assistant, QString(), at, true);
    // Brings pending work to rest, then reads the file: due work starts, the disk write is waited
    // for, and what follows the write runs. Virtual time does not move here, so the timeline stays
    // intact.
    auto stored = [&]() -> QList<ChatMessage> {
        clock.settle();
        SessionPersistence::waitForSessionWrites();
        clock.settle();
        return SessionPersistence::load(session.id)->chat;
    };
    auto withText = [&](const QString &text, bool streaming) {
        ChatMessage m = reply;
        m.text = text;
        m.isStreaming = streaming;
        return QList<ChatMessage>{question, m};
    };
    // What the file must hold: the same reply with streaming off, even when a streaming message
    // was handed in.
    auto storedReply = [&](const QString &text) {
        ChatMessage m = reply;
        m.text = text;
        m.isStreaming = false;
        return QList<ChatMessage>{question, m};
    };

    // Time 0: the first write has no earlier one to wait for and goes to disk at once.
    writer.write(withText(QString(), true));
    QCOMPARE(stored(), storedReply(QString()));
    // Someone renames the session meanwhile: the chat writes keep that.
    QVERIFY(SessionPersistence::updateSync(session.id, [](TranscriptSession &s) { s.title = QStringLiteral("改名"); }));

    // 一 is handed in at 0.1 s and 一二 at 0.3 s, both inside the half second after the first write.
    // The file still has the empty reply at 0.49 s; at 0.5 s it gets 一二, and 一 is never stored.
    clock.advanceSeconds(0.1);
    writer.write(withText(QStringLiteral("一"), true));
    clock.advanceSeconds(0.2);
    writer.write(withText(QStringLiteral("一二"), true));
    QCOMPARE(stored(), storedReply(QString()));
    clock.advanceSeconds(0.19);
    QCOMPARE(stored(), storedReply(QString()));
    clock.advanceSeconds(0.01);
    QCOMPARE(stored(), storedReply(QStringLiteral("一二")));

    // Now 0.6 s, so the next streaming write would be due at 1.0 s. The finished reply does not
    // wait for that: it is stored at 0.6 s and takes the place of the pending 一二三.
    clock.advanceSeconds(0.1);
    writer.write(withText(QStringLiteral("一二三"), true));
    writer.write(withText(QStringLiteral("一二三四"), false));
    QCOMPARE(stored(), storedReply(QStringLiteral("一二三四")));
    // The write that was waiting is gone: nothing older comes after the end.
    clock.advanceSeconds(1);
    QCOMPARE(stored(), storedReply(QStringLiteral("一二三四")));
    // The rename made between the writes is still there, so the chat writes change the chat within
    // the current file and do not save an older copy of the session.
    const auto file = SessionPersistence::load(session.id);
    QCOMPARE(file->title, QStringLiteral("改名"));
}

QTEST_MAIN(TestConversationModel)
#include "tst_conversationmodel.moc"
