#include "core/base/uuidtext.h"
#include "core/records/sessionpersistence.h"
#include "storerig.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTest>
#include <QTimeZone>

using namespace tovra;
using namespace tovra::test;

namespace {

TranscriptSession savedSession(int minutes, const QString &title)
{
    TranscriptSession s;
    s.id = QUuid::createUuid();
    s.title = title;
    s.startedAt = QDateTime(QDate(2026, 3, 10), QTime(9, 0), Qt::UTC).addSecs(minutes * 60);
    s.endedAt = s.startedAt.addSecs(600);
    s.engine = QStringLiteral("SpeechAnalyzer");
    s.segments.append(TranscriptSegment::make(title + QStringLiteral(" の発言"), s.engine, 0, 1, s.startedAt, 0));
    return s;
}

QString fileOf(const QUuid &id)
{
    return QDir(SessionPersistence::directory()).filePath(uuidText(id) + QStringLiteral(".json"));
}

// What the history signalled, in order, as "kind:title".
struct Signals
{
    explicit Signals(HistoryStore &history)
    {
        const auto note = [this, &history](const char *kind) {
            return [this, &history, kind](const QUuid &id) {
                const TranscriptSession *held = history.session(id);
                seen.append(QString::fromLatin1(kind) + u':' + (held ? held->title : uuidText(id)));
            };
        };
        QObject::connect(&history, &HistoryStore::sessionChanged, &history, note("changed"));
        QObject::connect(&history, &HistoryStore::sessionAdded, &history, note("added"));
        QObject::connect(&history, &HistoryStore::sessionRemoved, &history, note("removed"));
        QObject::connect(&history, &HistoryStore::reloaded, &history,
                         [this] { seen.append(QStringLiteral("reloaded")); });
    }
    QStringList seen;
};

QStringList titles(const QList<TranscriptSession> &sessions)
{
    QStringList out;
    for (const TranscriptSession &s : sessions)
        out.append(s.title);
    return out;
}

} // namespace

class TestHistoryStore : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void loadsOnThePool();
    void editSignalsOnlyThatSession_data();
    void editSignalsOnlyThatSession();
    void unreadableFileIsKept_data();
    void unreadableFileIsKept();
    void changeDuringALoadIsKept();
    void controllerSaveIsLearnt();

private:
    static void reload(StoreRig &rig)
    {
        auto probe = startTask(rig.history.reload(), rig.clock);
        QVERIFY(rig.history.isLoading()); // from the call on
        QVERIFY(spinUntil([&] { return probe->done; }));
        QVERIFY(!rig.history.isLoading());
    }
};

void TestHistoryStore::loadsOnThePool()
{
    StoreRig rig;
    QVERIFY(SessionPersistence::save(savedSession(0, QStringLiteral("朝"))));
    QVERIFY(SessionPersistence::save(savedSession(60, QStringLiteral("昼"))));
    QVERIFY(rig.history.sessions().isEmpty()); // nothing is read before it is asked for
    Signals spy(rig.history);
    reload(rig);
    QCOMPARE(titles(rig.history.sessions()), (QStringList{QStringLiteral("昼"), QStringLiteral("朝")}));
    QCOMPARE(spy.seen, QStringList{QStringLiteral("reloaded")});
    QCOMPARE(rig.history.loadCount(), 1);
    QCOMPARE(rig.history.revision(), 0); // a read changes nothing in history
}

void TestHistoryStore::editSignalsOnlyThatSession_data()
{
    QTest::addColumn<QString>("edit");
    QTest::newRow("title") << QStringLiteral("title");
    QTest::newRow("speaker names") << QStringLiteral("speakers");
    QTest::newRow("chat, waited for") << QStringLiteral("chat");
}

void TestHistoryStore::editSignalsOnlyThatSession()
{
    QFETCH(QString, edit);
    StoreRig rig;
    QList<TranscriptSession> saved;
    for (int i = 0; i < 5; ++i) {
        saved.append(savedSession(i * 30, QStringLiteral("会議%1").arg(i)));
        QVERIFY(SessionPersistence::save(saved.last()));
    }
    reload(rig);
    const QStringList before = titles(rig.history.sessions());
    const TranscriptSession &target = saved[2];
    // Written behind the history's back after the read: not picked up by an edit of another
    // field, since nothing is read again but the edited record itself.
    QVERIFY(SessionPersistence::updateSync(saved[3].id, [](TranscriptSession &r) { r.title = QStringLiteral("外"); }));
    Signals spy(rig.history);
    QSignalSpy revisions(&rig.history, &HistoryStore::changed);
    const int revision = rig.history.revision();

    std::optional<TranscriptSession> written;
    if (edit == u"title") {
        written = rig.history.update(target.id, [](TranscriptSession &r) { r.title = QStringLiteral("新題"); });
    } else if (edit == u"speakers") {
        written = rig.history.update(target.id, [](TranscriptSession &r) {
            r.speakerNames = QMap<QString, QString>{{QStringLiteral("0"), QStringLiteral("山田")}};
        });
    } else {
        const ChatMessage message =
            ChatMessage::make(ChatMessage::Role::User, QStringLiteral("質問"), target.startedAt);
        auto probe = startTask(
            rig.history.updateLater(target.id, [message](TranscriptSession &r) { r.chat = {message}; }), rig.clock);
        QVERIFY(spinUntil([&] { return probe->done; }));
        QVERIFY(probe->value);
        written = *probe->value;
    }
    QVERIFY(written);

    // One session signalled, none read again: the list keeps its order and the others as held.
    const QString shownTitle = edit == u"title" ? QStringLiteral("新題") : target.title;
    QCOMPARE(spy.seen, QStringList{QStringLiteral("changed:") + shownTitle});
    QCOMPARE(rig.history.loadCount(), 1);
    QCOMPARE(rig.history.revision(), revision + 1);
    QCOMPARE(revisions.size(), 1);
    QStringList expected = before;
    expected[before.indexOf(target.title)] = shownTitle;
    QCOMPARE(titles(rig.history.sessions()), expected);
    QVERIFY(!titles(rig.history.sessions()).contains(QStringLiteral("外")));
    // The copy is the record as written, and the file holds the same.
    const TranscriptSession *held = rig.history.session(target.id);
    QVERIFY(held);
    const std::optional<TranscriptSession> stored = SessionPersistence::load(target.id);
    QVERIFY(stored);
    QCOMPARE(held->title, stored->title);
    QCOMPARE(held->speakerNames, stored->speakerNames);
    QCOMPARE(held->chat.size(), stored->chat.size());
    QCOMPARE(held->segments.size(), stored->segments.size());
    if (edit == u"speakers")
        QCOMPARE(stored->speakerNames->value(QStringLiteral("0")), QStringLiteral("山田"));
    if (edit == u"chat")
        QCOMPARE(stored->chat.value(0).text, QStringLiteral("質問"));
}

void TestHistoryStore::unreadableFileIsKept_data()
{
    QTest::addColumn<QByteArray>("content"); // empty: the file is removed
    QTest::newRow("damaged") << QByteArray("{ not json");
    QTest::newRow("removed") << QByteArray();
}

void TestHistoryStore::unreadableFileIsKept()
{
    QFETCH(QByteArray, content);
    StoreRig rig;
    const TranscriptSession s = savedSession(0, QStringLiteral("元"));
    QVERIFY(SessionPersistence::save(s));
    reload(rig);
    if (content.isEmpty()) {
        QVERIFY(QFile::remove(fileOf(s.id)));
    } else {
        QFile file(fileOf(s.id));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
    }
    Signals spy(rig.history);
    const int revision = rig.history.revision();

    const std::optional<TranscriptSession> written =
        rig.history.update(s.id, [](TranscriptSession &r) { r.title = QStringLiteral("新"); });

    QVERIFY(!written);
    SessionPersistence::waitForSessionWrites();
    QCOMPARE(QFile::exists(fileOf(s.id)), !content.isEmpty()); // nothing created
    if (!content.isEmpty()) {
        QFile file(fileOf(s.id));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), content); // the damaged file as it was
    }
    QVERIFY(spy.seen.isEmpty());
    QCOMPARE(rig.history.revision(), revision);
    QCOMPARE(rig.history.session(s.id)->title, QStringLiteral("元")); // the copy as it was
    QCOMPARE(rig.history.loadCount(), 1);
}

void TestHistoryStore::changeDuringALoadIsKept()
{
    StoreRig rig;
    const TranscriptSession kept = savedSession(0, QStringLiteral("残る"));
    const TranscriptSession gone = savedSession(30, QStringLiteral("消える"));
    QVERIFY(SessionPersistence::save(kept));
    QVERIFY(SessionPersistence::save(gone));
    auto probe = startTask(rig.history.reload(), rig.clock);
    // Before the read's first step: whatever the read finds, these changes stand.
    QVERIFY(rig.history.update(kept.id, [](TranscriptSession &r) { r.title = QStringLiteral("改名"); }));
    rig.history.remove(gone);
    QVERIFY(spinUntil([&] { return probe->done; }));
    QCOMPARE(titles(rig.history.sessions()), QStringList{QStringLiteral("改名")});
}

void TestHistoryStore::controllerSaveIsLearnt()
{
    StoreRig rig;
    reload(rig);
    Signals spy(rig.history);
    rig.store.live().setSegments({rig.line(QStringLiteral("一行"))});
    QVERIFY(rig.store.saveSession(QStringLiteral("stop")));
    const TranscriptSession *held = rig.history.session(rig.store.live().sessionID());
    QVERIFY(held);
    QCOMPARE(held->segments.size(), 1);
    QCOMPARE(spy.seen.size(), 1);
    QVERIFY(spy.seen.first().startsWith(QStringLiteral("added:")));
    QCOMPARE(rig.history.revision(), 1);
    QCOMPARE(rig.history.loadCount(), 1);
}

QTEST_GUILESS_MAIN(TestHistoryStore)
#include "tst_historystore.moc"
