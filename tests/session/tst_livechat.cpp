#include "assist/conversationmodel.h"
#include "fieldlog.h"
#include "llm/ollamapullstate.h"
#include "localhttpserver.h"
#include "session/livechat.h"
#include "storerig.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

using namespace tovra;
using namespace tovra::test;

namespace {

constexpr int chunks = 50;

// One event of an OpenAI-compatible chat stream carrying the text.
QByteArray sseChunk(const QString &content)
{
    const QJsonObject delta{{QStringLiteral("content"), content}};
    const QJsonObject choice{{QStringLiteral("delta"), delta}};
    const QJsonObject body{{QStringLiteral("choices"), QJsonArray{choice}}};
    return "data: " + QJsonDocument(body).toJson(QJsonDocument::Compact) + "\n\n";
}

QString chunkText(int i)
{
    return QString::number(i % 10);
}

QString replyUpTo(int count)
{
    QString text;
    for (int i = 0; i < count; ++i)
        text += chunkText(i);
    return text;
}

// The live controller with a conversation wired as the program wires it, asking an
// OpenAI-compatible server that is Ollama with the model and streams the reply in `chunks` events.
struct ChatRig
{
    explicit ChatRig(QList<int> heldAfter = {})
    {
        server.setHandler([heldAfter](const LocalHTTPServer::Request &request) {
            LocalHTTPServer::Response response;
            response.status = 200;
            if (request.target == "/api/tags") {
                response.body = R"({"models":[{"name":"gemma3:latest"}]})";
                return response;
            }
            response.headers = {{"Content-Type", "text/event-stream"}};
            response.chunked = true;
            for (int i = 0; i < chunks; ++i)
                response.slices.append({sseChunk(chunkText(i)), heldAfter.contains(i - 1)});
            response.slices.append({"data: [DONE]\n\n"});
            return response;
        });
        listening = server.listen();
        store.settings.setConsultBackend(AIBackend::OpenAICompatible);
        store.settings.setConsultModel(QString());
        store.settings.setAPIModel(QStringLiteral("gemma3"));
        store.settings.setAPIBaseURL(server.baseURL().toString() + QStringLiteral("/v1"));
        ConversationModel::Callbacks callbacks = liveChatCallbacks(store.store.live());
        callbacks.transcript = [] { return QStringLiteral("A: 予算の話です。"); };
        chat = std::make_unique<ConversationModel>(store.settings, store.factory, std::move(callbacks), &ollama);
    }

    LocalHTTPServer server;
    bool listening = false;
    StoreRig store;
    OllamaPullState ollama{store.network};
    std::unique_ptr<ConversationModel> chat;
};

} // namespace

class TestLiveChat : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void streamedReplyChangesOneMessage();
    void saveWhileStreamingIsNotTheEnd();
};

// A 50-chunk reply: one assignment of the chat for the question, then one notification of the
// reply's message per chunk and one at its end, each showing the text so far; the autosave is
// restarted by the question and by the end only, and the autosave holds the finished message.
void TestLiveChat::streamedReplyChangesOneMessage()
{
    ChatRig rig;
    QVERIFY(rig.listening);
    TranscriptStore &store = rig.store.store;
    FieldLog changed(store);
    changed.watchAutosaveTimer(store.archive());
    QSignalSpy content(&store.live(), &LiveSession::contentChanged);
    QStringList seen; // the reply's text at each notification of its message
    QList<qsizetype> indexes;
    connect(&store.live(), &LiveSession::chatMessageChanged, this, [&](qsizetype index) {
        indexes.append(index);
        seen.append(store.live().chat().at(index).text
                    + QChar(store.live().chat().at(index).isStreaming ? u'…' : u'.'));
    });

    rig.chat->setInput(QStringLiteral("いつ?"));
    rig.chat->send();
    QVERIFY(spinUntil([&] { return !rig.chat->isResponding(); }));

    QStringList expected;
    for (int i = 1; i <= chunks; ++i)
        expected.append(replyUpTo(i) + u'…');
    expected.append(replyUpTo(chunks) + u'.');
    QCOMPARE(seen, expected);
    QCOMPARE(indexes, QList<qsizetype>(chunks + 1, 1));
    QCOMPARE(changed.count("Chat"), 1);
    QCOMPARE(content.size(), 2);
    QCOMPARE(changed.count("CurrentSaveTask"), 2);
    // One look at Ollama's models, then the chat.
    QByteArrayList targets;
    for (const LocalHTTPServer::Request &request : rig.server.requests())
        targets.append(request.target);
    QCOMPARE(targets, (QByteArrayList{"/api/tags", "/v1/chat/completions"}));

    rig.store.clock.advanceSeconds(SessionArchive::autosaveDelaySeconds);
    StoreRig::waitForWrites();
    const std::optional<TranscriptSession> saved = SessionPersistence::loadCurrent();
    QVERIFY(saved);
    QCOMPARE(saved->chat.size(), 2);
    QCOMPARE(saved->chat[0].text, QStringLiteral("いつ?"));
    QCOMPARE(saved->chat[1].text, replyUpTo(chunks));
    QVERIFY(!saved->chat[1].isStreaming);
    QCOMPARE(saved->chat[1].id, store.live().chat().at(1).id);
}

// Saved to history while the reply streams: the next chunk makes the live session unsaved again
// (so the end of the process still keeps it), without restarting the autosave; the end does.
void TestLiveChat::saveWhileStreamingIsNotTheEnd()
{
    ChatRig rig({0, 1});
    QVERIFY(rig.listening);
    TranscriptStore &store = rig.store.store;
    rig.chat->setInput(QStringLiteral("いつ?"));
    rig.chat->send();
    QVERIFY(
        spinUntil([&] { return store.live().chat().size() == 2 && store.live().chat().last().text == replyUpTo(1); }));
    QVERIFY(store.saveSession(QStringLiteral("stop")));
    QVERIFY(store.live().currentHistorized());
    QVERIFY(!store.archive().currentSaveTask().isValid());

    FieldLog changed(store);
    changed.watch<bool>("CurrentHistorized", [&] { return store.live().currentHistorized(); });
    changed.watchAutosaveTimer(store.archive());
    rig.server.release();
    QVERIFY(spinUntil([&] { return store.live().chat().last().text == replyUpTo(2); }));
    QVERIFY(!store.live().currentHistorized());
    QVERIFY(!store.archive().currentSaveTask().isValid());
    QCOMPARE(changed.count("CurrentHistorized"), 1);

    rig.server.release();
    QVERIFY(spinUntil([&] { return !rig.chat->isResponding(); }));
    QCOMPARE(store.live().chat().last().text, replyUpTo(chunks));
    QVERIFY(store.archive().currentSaveTask().isValid());
    QCOMPARE(changed.count("CurrentHistorized"), 1);
    QCOMPARE(changed.count("CurrentSaveTask"), 1);
}

QTEST_GUILESS_MAIN(TestLiveChat)
#include "tst_livechat.moc"
