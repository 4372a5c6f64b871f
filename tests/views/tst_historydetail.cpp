/*
 * Runs the detail pane of a saved session over real session files, a virtual clock and fake
 * services, and checks both what it shows and what reaches the disk. A typical test stores
 * records, builds the view from the list's rows, acts on it, then compares the widgets, the
 * reloaded file and the history's revision. Delayed saves run when the test moves the clock, and
 * background writes must be waited for before a file is read. The data folder, log capture and
 * catalogue language outlive a test: init() clears the first two, and tests that switch the
 * language switch it back.
 */
#include "../calendar/calendartesting.h"
#include "accessibletree.h"
#include "calendar/googleauth.h"
#include "calendar/googlecalendarservice.h"
#include "core/text/catalogue.h"
#include "fulldisk.h"
#include "layoutcheck.h"
#include "sessionrows.h"
#include "sessionviewrig.h"
#include "testsupport.h"
#include "views/audioplayerview.h"
#include "views/eventpicker.h"
#include "views/historydetailview.h"
#include "views/markdowntext.h"
#include "views/relatedstrip.h"
#include "views/sessionexport.h"
#include "views/speakereditorbar.h"
#include "views/timelinemodel.h"
#include "views/timelineview.h"
#include "viewshots.h"
#include "widgets/elidedlabel.h"
#include "widgets/symbolicons.h"
#include "widgets/viewcolors.h"

#include <QApplication>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QStyleOptionFrame>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <sys/stat.h>

using namespace tovra;
using namespace tovra::test;

// QTest::addColumn and QFETCH take only types known to Qt's meta-type system. The macro has to
// stand outside a namespace, hence the full names.
Q_DECLARE_METATYPE(SpeakerPalette::Names)
Q_DECLARE_METATYPE(tovra::TextScale)
Q_DECLARE_METATYPE(tovra::test::FullDisk::Kind)

namespace {

using Names = SpeakerPalette::Names;

// The number sets everything but the text: message(1, …) has the id uuidOf(5001), is the
// assistant's since 1 is odd, and is created at 10:30:01. Even numbers are the user's. As n is
// also the seconds of the time, it has to stay below 60 for the time to be valid.
ChatMessage message(int n, const QString &text)
{
    ChatMessage m;
    m.id = uuidOf(5000 + n);
    m.role = n % 2 ? ChatMessage::Role::Assistant : ChatMessage::Role::User;
    m.text = text;
    m.createdAt = tokyo(2026, 12, 14, 10, 30, n);
    return m;
}

// The texts are read as UTF-8, so Japanese titles can be given as plain literals. Without the last
// two arguments the event has no attendees and belongs to no series.
CalEvent calEvent(const char *id, const char *title, const QDateTime &start, const QDateTime &end,
                  QStringList attendees = {}, std::optional<QString> recurring = std::nullopt)
{
    return CalEvent{QString::fromUtf8(id), QString::fromUtf8(title), start, end, QStringLiteral("primary"),
                    std::move(attendees),  std::move(recurring)};
}

// The keys are speaker numbers written as text, as in the stored record: {"2", "佐藤"} names speaker
// 2.
Names names(std::initializer_list<std::pair<const char *, const char *>> entries)
{
    Names result;
    for (const auto &[key, value] : entries)
        result.insert(QString::fromUtf8(key), QString::fromUtf8(value));
    return result;
}

QStringList texts(std::initializer_list<const char *> entries)
{
    QStringList result;
    for (const char *entry : entries)
        result.append(QString::fromUtf8(entry));
    return result;
}

// Every session of a list written to the data folder.
void store(const QList<TranscriptSession> &sessions)
{
    // QVERIFY returns from this helper, not from the test that called it: after a failed save the
    // test is marked as failed but still runs on.
    for (const auto &s : sessions)
        QVERIFY(SessionPersistence::save(s));
}

// One item of the calendar's answer, in the JSON shape the service parses. Start and end are ISO
// 8601 texts with their offset, such as 2026-12-14T10:15:00+09:00.
QJsonObject calendarEvent(const QString &id, const QString &title, const QString &start, const QString &end)
{
    return {{QStringLiteral("id"), id},
            {QStringLiteral("summary"), title},
            {QStringLiteral("start"), QJsonObject{{QStringLiteral("dateTime"), start}}},
            {QStringLiteral("end"), QJsonObject{{QStringLiteral("dateTime"), end}}}};
}

// The authorisation and the calendar service of one load, living together.
struct CalendarPair
{
    // The service is built on the authorisation, so the two are made together here and can be
    // owned as one object by a shared pointer.
    CalendarPair(const GoogleAuth::Services &services, const QString &calendarID, QNetworkAccessManager &network,
                 const GoogleEndpoints &endpoints)
        : auth(QStringLiteral("client"), QStringLiteral("secret"), services)
        , service(auth, calendarID, network, endpoints)
    {}
    // Has to be declared before the service: members are built in this order, so it exists when it
    // is passed to the service's constructor, and it is destroyed after the service.
    GoogleAuth auth;
    GoogleCalendarService service;
};

// The detail pane of the main window at the window's smallest size (900 × 560 less the sidebar).
constexpr QSize paneAtMinimum(604, 560);

} // namespace

// The private slots are the tests. Qt Test runs initTestCase() once at the start and init() before
// each test and each of its data rows; a slot ending in _data fills the table for the slot of the
// same name. A test can therefore count on an empty data folder and an empty log, whatever ran
// before it.
class TestHistoryDetail : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void speakerRename_data();
    void speakerRename();
    void renameThatCannotBeStored_data();
    void renameThatCannotBeStored();
    void speakersOfAReloadedRecord();
    void linesAreInTheAccessibleTree();
    void chatKeepsWhatWasWrittenMeanwhile();
    void chatAfterDeletionRecreatesNothing();
    void replyGrowsInPlace();
    void previousSession_data();
    void previousSession();
    void wrapUpOffersNoMerge();
    void titleDebounce();
    void blankOrUnchangedTitleStoresNothing();
    void linkedRenameChangesBothTitles();
    void renameOfRemovedSession();
    void headerEditThatCannotBeStored_data();
    void headerEditThatCannotBeStored();
    void exportFileName_data();
    void exportFileName();
    void exportThroughTheChooser();
    void eventCandidates_data();
    void eventCandidates();
    void selectAndClearEvent();
    void eventLoadFailsThenRetries();
    void eventButtonWithoutClient();
    void mergeKeepsTheStoredTarget();
    void labelsArePlainText();
    void recordingThatIsNoRegularFile_data();
    void recordingThatIsNoRegularFile();
    void textsFitAtTheSmallestSize_data();
    void textsFitAtTheSmallestSize();
    void continuedSessionTimesRunOn();
    void longTitleEndsInAnEllipsis_data();
    void longTitleEndsInAnEllipsis();
    void continuedRecordingIsShownWhole_data();
    void continuedRecordingIsShownWhole();
    void shots();

private:
    // Holds the data, configuration and runtime folders of the whole run and is removed with the
    // test object, so nothing is read from or written to the user's own folders.
    QTemporaryDir m_home;
    // Collects what the code logs. Tests that count messages call take() after their setup, so
    // that only what the tested step logged is left.
    SystemLogCapture m_log;
};

// The environment has to be set before the first path in the data folder is asked for. The time
// zone is checked rather than set: expected texts such as "12/14 10:15–11:00" are local times and
// hold in Tokyo alone.
void TestHistoryDetail::initTestCase()
{
    QVERIFY(m_home.isValid());
    qputenv("XDG_RUNTIME_DIR", m_home.path().toUtf8());
    qputenv("XDG_DATA_HOME", m_home.filePath(QStringLiteral("data")).toUtf8());
    qputenv("XDG_CONFIG_HOME", m_home.filePath(QStringLiteral("config")).toUtf8());
    QCOMPARE(QTimeZone::systemTimeZoneId(), QByteArray("Asia/Tokyo"));
}

// The wait comes first: a write still under way from the test before could otherwise put its file
// back after the folder has been removed. The log is emptied last, so messages from the cleaning
// up do not count against the test.
void TestHistoryDetail::init()
{
    SessionPersistence::waitForSessionWrites();
    QDir(SessionPersistence::directory()).removeRecursively();
    QDir(SessionPersistence::audioDirectory()).removeRecursively();
    m_log.take();
}

// The default label follows the speaker's number: 0 is 話者A and 2 is 話者C. A chip shows it once the
// name is removed, which is why the last two rows expect it.
void TestHistoryDetail::speakerRename_data()
{
    QTest::addColumn<Names>("before");
    QTest::addColumn<qint64>("speaker");
    QTest::addColumn<QString>("draft");
    QTest::addColumn<Names>("after"); // empty: no "speakerNames" key
    QTest::addColumn<QString>("chip");

    // Only the white space at the ends goes, the line break included; the space between family and
    // given name is part of the name.
    QTest::newRow("trimmed, inner space kept") << Names{} << qint64(0) << QStringLiteral("  佐藤 太郎 \n")
                                               << names({{"0", "佐藤 太郎"}}) << QStringLiteral("佐藤 太郎");
    QTest::newRow("replaces one, keeps the other")
        << names({{"0", "A"}, {"2", "B"}}) << qint64(2) << QStringLiteral("C") << names({{"0", "A"}, {"2", "C"}})
        << QStringLiteral("C");
    QTest::newRow("blank draft removes the name")
        << names({{"0", "A"}, {"2", "B"}}) << qint64(0) << QStringLiteral(" \n ") << names({{"2", "B"}})
        << QStringLiteral("話者A");
    QTest::newRow("removing the last name drops the key")
        << names({{"2", "B"}}) << qint64(2) << QString() << Names{} << QStringLiteral("話者C");
}

// Renames one speaker through the chip's popup, as a user would, and follows the name to four
// places: the raw file, the view's map, the history's revision and the chip drawn afterwards.
void TestHistoryDetail::speakerRename()
{
    QFETCH(Names, before);
    QFETCH(qint64, speaker);
    QFETCH(QString, draft);
    QFETCH(Names, after);
    QFETCH(QString, chip);

    SessionViewRig rig;
    TranscriptSession s = sessionAt(1, QStringLiteral("打ち合わせ"), tokyo(2026, 12, 14, 10));
    // Speaker 2 talks first and twice, and the last line has no speaker at all. The view is still
    // expected to list {0, 2}: in rising order, without repeats and without the unknown one.
    s.segments = {line(1, QStringLiteral("おはよう"), 2), line(2, QStringLiteral("はい"), 0),
                  line(3, QStringLiteral("では"), 2), line(4, QStringLiteral("記録"))};
    // With no names before, the field is left unset, so the record starts as one in which no
    // speaker was ever named.
    if (!before.isEmpty())
        s.speakerNames = before;
    store({s});
    const QList<SessionIndexRow> rows = rowsOf({s});
    HistoryDetailView view(rig.deps(), s, rows, {}, {}, std::nullopt);
    view.show();
    QCOMPARE(view.speakerIndices(), (QList<qint64>{0, 2}));
    SpeakerEditorBar *bar = view.speakerBar();
    QVERIFY(bar);

    // Read before the edit, as the check below is on the step: one rename has to raise the
    // revision by exactly one.
    const int revision = rig.history.revision();
    bar->beginEditing(speaker);
    QVERIFY(bar->popup());
    // The popup opens with the stored name, or empty if there is none, and the placeholder tells
    // which label the speaker falls back to.
    QCOMPARE(bar->popup()->field()->text(), before.value(QString::number(speaker)));
    QCOMPARE(bar->popup()->field()->placeholderText(),
             speaker == 0 ? QStringLiteral("話者A") : QStringLiteral("話者C"));
    bar->popup()->field()->setText(draft);
    QTest::keyClick(bar->popup()->field(), Qt::Key_Return);
    QCOMPARE(bar->editing(), std::nullopt);

    QCOMPARE(rig.history.revision(), revision + 1);
    // The file is read as raw JSON, not through SessionPersistence::load, since a loaded record
    // could not tell a missing key from an empty object. Without names the key has to be gone.
    const QJsonObject stored = storedJSON(s.id);
    QCOMPARE(stored.contains(QStringLiteral("speakerNames")), !after.isEmpty());
    Names storedNames;
    // From here on this local hides the helper names() for the rest of the function.
    const QJsonObject names = stored.value(QStringLiteral("speakerNames")).toObject();
    for (auto it = names.begin(); it != names.end(); ++it)
        storedNames.insert(it.key(), it.value().toString());
    QCOMPARE(storedNames, after);
    QCOMPARE(view.speakerNames(), after);
    // Lets work that the rename left posted run before the chips are looked at.
    QCoreApplication::processEvents();
    QString shown;
    for (SpeakerChipButton *button : bar->chips()) {
        QVERIFY(button->isVisible()); // rebuilt chips are shown
        if (button->speaker() == speaker)
            shown = button->chip()->name();
    }
    QCOMPARE(shown, chip);
}

void TestHistoryDetail::speakersOfAReloadedRecord()
{
    // Speakers found after the view was built (a later analysis, a session merged in) get chips; a
    // speaker who is gone loses his chip and his open popup.
    SessionViewRig rig;
    // Neither line has a speaker at first. The bar is created all the same but stays hidden, and
    // the chips found later appear in that same bar.
    TranscriptSession s = sessionAt(5, QStringLiteral("会議"), tokyo(2026, 12, 14, 10));
    s.segments = {line(1, QStringLiteral("a")), line(2, QStringLiteral("b"))};
    store({s});
    const QList<SessionIndexRow> rows = rowsOf({s});
    HistoryDetailView view(rig.deps(), s, rows, {}, {}, std::nullopt);
    view.show();
    SpeakerEditorBar *bar = view.speakerBar();
    QVERIFY(bar);
    QVERIFY(!bar->isVisible());
    // Handles pending events first and then counts visible chips only, so a chip that is merely
    // hidden is taken as gone. The order is that of the bar.
    const auto shownSpeakers = [bar] {
        QCoreApplication::processEvents();
        QList<qint64> speakers;
        for (SpeakerChipButton *button : bar->chips()) {
            if (button->isVisible())
                speakers.append(button->speaker());
        }
        return speakers;
    };

    // Speaker 3 has the first line, yet the chips are expected in the order of the numbers, {0,
    // 3}.
    s.segments = {line(1, QStringLiteral("a"), 3), line(2, QStringLiteral("b"), 0)};
    view.setSession(s);
    QVERIFY(bar->isVisible());
    QCOMPARE(shownSpeakers(), (QList<qint64>{0, 3}));

    bar->beginEditing(3);
    QVERIFY(bar->popup());
    // Speaker 3 disappears while his popup is open. The popup has to close with him, or its name
    // would be committed for a speaker the record no longer has.
    s.segments = {line(1, QStringLiteral("a"), 0), line(2, QStringLiteral("b"), 0)};
    view.setSession(s);
    QCOMPARE(shownSpeakers(), (QList<qint64>{0}));
    QVERIFY(!bar->popup());
    QCOMPARE(bar->editing(), std::nullopt);

    // Back to no speakers: the bar hides again instead of staying as an empty strip.
    s.segments = {line(1, QStringLiteral("a"))};
    view.setSession(s);
    QVERIFY(!bar->isVisible());
}

void TestHistoryDetail::linesAreInTheAccessibleTree()
{
    // A screen reader finds every line of a saved session with its speaker and time, and its
    // chat.
    SessionViewRig rig;
    TranscriptSession s = sessionAt(1, QStringLiteral("打ち合わせ"), tokyo(2026, 12, 14, 10));
    s.segments = {line(1, QStringLiteral("おはよう"), 2), line(2, QStringLiteral("記録します"))};
    s.speakerNames = names({{"2", "佐藤"}});
    // The role is left at its default, which the view is expected to read out as a question: the
    // text found below starts with 質問.
    ChatMessage asked;
    asked.id = uuidOf(900);
    asked.text = QStringLiteral("要点は?");
    asked.createdAt = tokyo(2026, 12, 14, 10, 5);
    s.chat = {asked};
    store({s});
    const QList<SessionIndexRow> rows = rowsOf({s});
    HistoryDetailView view(rig.deps(), s, rows, {}, {}, std::nullopt);
    view.resize(paneAtMinimum);
    view.show();
    // The texts are collected once the window is on the screen and laid out.
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    // Hides the helper texts() for the rest of this function.
    const QStringList texts = accessibleTexts(&view);
    // A line with a speaker reads "name, time: text"; one without starts with the time itself, as
    // in 0:00:08. On failure the joined list shows what was found instead.
    QVERIFY2(anyMatches(texts, QStringLiteral("佐藤, \\S+: おはよう")), qPrintable(texts.join(u'|')));
    QVERIFY2(anyMatches(texts, QStringLiteral("\\d+:\\d\\d:\\d\\d: 記録します")), qPrintable(texts.join(u'|')));
    QVERIFY2(texts.contains(QStringLiteral("質問: 要点は?")), qPrintable(texts.join(u'|')));
}

// Two ways in which the stored record cannot be read back: the file is missing, or it is there but
// is not JSON.
void TestHistoryDetail::renameThatCannotBeStored_data()
{
    QTest::addColumn<bool>("damaged"); // else removed
    QTest::newRow("file removed") << false;
    QTest::newRow("file damaged") << true;
}

// The rename is worked out on the record in the file, not on the view's copy, so a file that
// cannot be read has to stop it. The view then drops the name it was given.
void TestHistoryDetail::renameThatCannotBeStored()
{
    QFETCH(bool, damaged);
    SessionViewRig rig;
    TranscriptSession s = sessionAt(2, QStringLiteral("会議"), tokyo(2026, 12, 14, 10));
    s.segments = {line(1, QStringLiteral("a"), 0)};
    s.speakerNames = names({{"0", "山田"}});
    store({s});
    const QList<SessionIndexRow> rows = rowsOf({s});
    HistoryDetailView view(rig.deps(), s, rows, {}, {}, std::nullopt);
    // The file is spoilt after the view was built, so the view itself still holds a good record
    // with the old name.
    if (damaged) {
        QFile file(sessionFile(s.id));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("{ not json");
    } else {
        QVERIFY(QFile::remove(sessionFile(s.id)));
    }
    // Drops what the setup logged, so that the count of one below is that of the rename.
    m_log.take();
    const int revision = rig.history.revision();
    // Commits straight on the bar, without the popup, which is not what is tested here.
    view.speakerBar()->commit(0, QStringLiteral("鈴木"));

    // The view goes back to the stored name and says why; nothing is created or changed.
    QCOMPARE(view.speakerNames(), (names({{"0", "山田"}})));
    QVERIFY(!view.statusLabel()->isHidden());
    QCOMPARE(view.statusLabel()->text(),
             QStringLiteral("話者名を保存できませんでした(履歴ファイルを読み書きできません)"));
    QCOMPARE(rig.history.revision(), revision);
    // A removed file must not come back, while a damaged one must still be there: in both rows the
    // file exists exactly if it was damaged.
    QCOMPARE(QFile::exists(sessionFile(s.id)), damaged);
    // One message, and it names the session, so that the log tells which file could not be used.
    const QStringList debug = m_log.takeDebugMessages(u"speaker rename");
    QCOMPARE(debug.size(), 1);
    QVERIFY(debug.first().contains(uuidText(s.id)));
}

// The view was built from a record that is out of date by the time the chat is saved. Saving must
// put the chat into the stored record and leave its other fields alone, instead of writing the
// view's copy over it.
void TestHistoryDetail::chatKeepsWhatWasWrittenMeanwhile()
{
    SessionViewRig rig;
    TranscriptSession s = sessionAt(3, QStringLiteral("旧題"), tokyo(2026, 12, 14, 10));
    s.segments = {line(1, QStringLiteral("本文"))};
    store({s});
    const QList<SessionIndexRow> rows = rowsOf({s});
    HistoryDetailView view(rig.deps(), s, rows, {}, {}, std::nullopt);
    // A rename and a summary written elsewhere after the view was built.
    QVERIFY(SessionPersistence::updateSync(s.id, [](TranscriptSession &r) {
        r.title = QStringLiteral("新題");
        r.summary = QStringLiteral("要約");
    }));
    // One user message and one assistant message, added to the single transcript line: the
    // timeline is then expected to have three rows.
    view.setMessages({message(0, QStringLiteral("質問")), message(1, QStringLiteral("回答"))});
    // Time stands still unless the test moves it, so this second is what lets a delayed save
    // begin. The wait after it lets the write reach the file before it is loaded.
    rig.clock.advance(std::chrono::seconds(1));
    SessionPersistence::waitForSessionWrites();
    const auto stored = SessionPersistence::load(s.id);
    QVERIFY(stored);
    QCOMPARE(stored->title, QStringLiteral("新題"));
    QCOMPARE(stored->summary, QStringLiteral("要約"));
    QCOMPARE(stored->chat.size(), 2);
    QCOMPARE(stored->chat.at(1).text, QStringLiteral("回答"));
    QCOMPARE(view.timeline()->model().rowCount(), 3);

    // The host hands in the reloaded record: its lines are shown, the chat and the title typed stay.
    view.titleField()->setText(QStringLiteral("入力中"));
    // Taken from the file, so the new title, the summary and the saved chat are in it. With the
    // line appended the timeline goes from three rows to four.
    TranscriptSession reloaded = *SessionPersistence::load(s.id);
    reloaded.segments.append(line(2, QStringLiteral("追記")));
    view.setSession(reloaded);
    QCOMPARE(view.timeline()->model().rowCount(), 4);
    QCOMPARE(view.messages().size(), 2);
    QCOMPARE(view.titleField()->text(), QStringLiteral("入力中"));
}

// The chat is saved by updating the stored record. With the file gone there is nothing to update,
// and a save that wrote the view's copy would bring a deleted session back.
void TestHistoryDetail::chatAfterDeletionRecreatesNothing()
{
    SessionViewRig rig;
    TranscriptSession s = sessionAt(4, QStringLiteral("消える"), tokyo(2026, 12, 14, 10));
    store({s});
    const QList<SessionIndexRow> rows = rowsOf({s});
    HistoryDetailView view(rig.deps(), s, rows, {}, {}, std::nullopt);
    // Deleted behind the view's back, as from the list, while the view stays open.
    SessionPersistence::remove(s);
    view.setMessages({message(0, QStringLiteral("質問"))});
    rig.clock.advance(std::chrono::seconds(1));
    SessionPersistence::waitForSessionWrites();
    // The file stays away, but the message remains on the screen: the view keeps its chat even
    // when it cannot be stored.
    QVERIFY(!QFile::exists(sessionFile(s.id)));
    QCOMPARE(view.messages().size(), 1);
}

// A reply changed in place: each text shows in its row at once; the file gets at most one write a
// while as it streams and the finished message at once.
void TestHistoryDetail::replyGrowsInPlace()
{
    SessionViewRig rig;
    TranscriptSession s = sessionAt(5, QStringLiteral("相談"), tokyo(2026, 12, 14, 10));
    s.segments = {line(1, QStringLiteral("本文"))};
    store({s});
    const QList<SessionIndexRow> rows = rowsOf({s});
    HistoryDetailView view(rig.deps(), s, rows, {}, {}, std::nullopt);
    // An empty assistant message marked as streaming, which is how a reply stands in the chat
    // before its first words arrive.
    ChatMessage reply = message(1, QString());
    reply.isStreaming = true;
    view.setMessages({message(0, QStringLiteral("質問")), reply});
    const TimelineModel &model = view.timeline()->model();
    // Looked up once. The checks below use the same row throughout, so an update that removed the
    // message and inserted it again elsewhere would be noticed.
    const int row = model.rowOf(TimelineModel::messageID(reply));
    QVERIFY(row >= 0);
    // The signal has to come once for each of the three growing texts, since it is how the views
    // learn that a row changed its content.
    QSignalSpy grew(&model, &TimelineModel::contentGrew);
    for (const QString &text : {QStringLiteral("来週"), QStringLiteral("来週の"), QStringLiteral("来週の火曜")}) {
        // Each call carries the whole text so far, not the piece that was added.
        view.updateMessage(reply.id, text, true);
        QCOMPARE(model.messageAt(row)->text, text);
        QVERIFY(model.messageAt(row)->isStreaming);
    }
    QCOMPARE(grew.size(), 3);
    // The last argument ends the streaming. This text is the one that has to be in the file
    // without the clock being advanced.
    view.updateMessage(reply.id, QStringLiteral("来週の火曜です"), false);
    QVERIFY(!model.messageAt(row)->isStreaming);
    QCOMPARE(view.messages().at(1).text, QStringLiteral("来週の火曜です"));
    // An id not in the chat changes nothing.
    view.updateMessage(uuidOf(4999), QStringLiteral("他"), false);
    QCOMPARE(view.messages().size(), 2);

    // Saves can follow one another. The first wait ends a write already running, settle() runs
    // what was due after it at the present time, and the second wait ends a write begun by that.
    SessionPersistence::waitForSessionWrites();
    rig.clock.settle();
    SessionPersistence::waitForSessionWrites();
    const auto stored = SessionPersistence::load(s.id);
    QVERIFY(stored);
    QCOMPARE(stored->chat.size(), 2);
    QCOMPARE(stored->chat.at(1).text, QStringLiteral("来週の火曜です"));
    // A reply stored as streaming would look unfinished when the session is opened again.
    QVERIFY(!stored->chat.at(1).isStreaming);
}

// The rows list sessions by their start. In the first, sessions start at 10:00, 9:00 and 9:30 and
// the one at 10:00 is shown: 9:30, index 2, is the latest that is not later.
void TestHistoryDetail::previousSession_data()
{
    QTest::addColumn<QList<int>>("minutes"); // start of each listed session, minutes after 9:00
    QTest::addColumn<QList<bool>>("wrapUps");
    QTest::addColumn<int>("self"); // index of the shown session
    QTest::addColumn<int>("expected"); // index, -1: none

    QTest::newRow("latest earlier one") << QList<int>{60, 0, 30} << QList<bool>{false, false, false} << 0 << 2;
    // The comparison is "not later", so another session that starts in the same minute counts as
    // earlier.
    QTest::newRow("same start qualifies") << QList<int>{60, 60} << QList<bool>{false, false} << 0 << 1;
    QTest::newRow("later never") << QList<int>{60, 90} << QList<bool>{false, false} << 0 << -1;
    // Two equal candidates at 9:10: the one listed first is taken, which makes the choice depend
    // on the order of the list.
    QTest::newRow("equal earlier: first listed")
        << QList<int>{60, 10, 10} << QList<bool>{false, false, false} << 0 << 1;
    // The expected index is not used here: for this row the test gives both records the same id
    // and checks that nothing is found.
    QTest::newRow("itself listed twice is never its own") << QList<int>{60, 60} << QList<bool>{false, false} << 0 << 1;
    QTest::newRow("a wrap-up in between is skipped")
        << QList<int>{60, 0, 45} << QList<bool>{false, false, true} << 0 << 1;
    // Wrap-ups are left out on both sides: they are never a target, and a wrap-up that is itself
    // shown has no previous session.
    QTest::newRow("only a wrap-up earlier") << QList<int>{60, 45} << QList<bool>{false, true} << 0 << -1;
    QTest::newRow("a wrap-up merges into nothing") << QList<int>{60, 0} << QList<bool>{true, false} << 0 << -1;
}

// Calls the static function directly, so neither a view nor a file is needed. The ids come from
// the index, which lets the result be traced back to a row of the table.
void TestHistoryDetail::previousSession()
{
    QFETCH(QList<int>, minutes);
    QFETCH(QList<bool>, wrapUps);
    QFETCH(int, self);
    QFETCH(int, expected);
    QList<TranscriptSession> all;
    for (int i = 0; i < minutes.size(); ++i) {
        TranscriptSession s =
            sessionAt(10 + i, QStringLiteral("S%1").arg(i), tokyo(2026, 12, 14, 9).addSecs(minutes[i] * 60));
        if (wrapUps[i])
            s.isWrapUp = true;
        all.append(s);
    }
    // The rows of the list now carry one id twice, and both must be passed over: a session merged
    // into itself would be lost.
    if (QByteArray(QTest::currentDataTag()).startsWith("itself"))
        all[1].id = all[0].id; // the same record listed twice
    const auto previous = HistoryDetailView::previousSessionOf(all[self], rowsOf(all));
    if (QByteArray(QTest::currentDataTag()).startsWith("itself")) {
        QVERIFY(!previous);
        return;
    }
    // Presence is compared first, so that a row expecting -1 never reads all[-1].
    QCOMPARE(previous.has_value(), expected >= 0);
    if (previous)
        QCOMPARE(previous->id, all[expected].id);
}

void TestHistoryDetail::wrapUpOffersNoMerge()
{
    SessionViewRig rig;
    TranscriptSession earlier = sessionAt(20, QStringLiteral("朝会"), tokyo(2026, 12, 14, 9));
    TranscriptSession wrap = sessionAt(21, QStringLiteral("12/14 のまとめ"), tokyo(2026, 12, 14, 23));
    wrap.isWrapUp = true;
    wrap.summary = QStringLiteral("## 今日のまとめ\n- 朝会で方針を決めた");
    TranscriptSession later = sessionAt(22, QStringLiteral("翌朝"), tokyo(2026, 12, 15, 9));
    store({earlier, wrap, later});
    // Newest first, as the history lists them. The wrap-up at 23:00 lies between the other two, so
    // it is the nearest in time to the next morning's session.
    const QList<TranscriptSession> all{later, wrap, earlier};

    const QList<SessionIndexRow> wrapViewRows = rowsOf(all);
    HistoryDetailView wrapView(rig.deps(), wrap, wrapViewRows, {}, {}, std::nullopt);
    wrapView.show();
    // There is an earlier session it could be merged into, so the button is hidden because of the
    // wrap-up itself, not for lack of a target.
    QVERIFY(wrapView.mergeButton()->isHidden());
    QVERIFY(wrapView.wrapUpText());
    // A wrap-up has a text in place of a transcript; the timeline and the speaker bar are not
    // created, so code using them has to expect null.
    QVERIFY(!wrapView.timeline());
    QVERIFY(!wrapView.speakerBar());

    const QList<SessionIndexRow> laterViewRows = rowsOf(all);
    HistoryDetailView laterView(rig.deps(), later, laterViewRows, {}, {}, std::nullopt);
    laterView.show();
    QVERIFY(!laterView.mergeButton()->isHidden());
    // The day's wrap-up is skipped and the merge goes to the morning's meeting.
    QCOMPARE(laterView.previousSession()->id, earlier.id);
}

// Typing is saved half a second after the last key, Return at once. The test counts the writes by
// the revisions and moves the clock by hand to stand on each side of the limit.
void TestHistoryDetail::titleDebounce()
{
    SessionViewRig rig;
    TranscriptSession s = sessionAt(30, QStringLiteral("旧"), tokyo(2026, 12, 14, 10));
    store({s});
    const QList<SessionIndexRow> rows = rowsOf({s});
    HistoryDetailView view(rig.deps(), s, rows, {}, {}, std::nullopt);
    int revisions = 0;
    // The signal reports other fields too; counting Revision alone gives the number of stored
    // changes.
    connect(&rig.history, &HistoryStore::changed, this, [&](HistoryStore::Field f) {
        if (f == HistoryStore::Field::Revision)
            ++revisions;
    });
    QLineEdit *field = view.titleField();
    field->selectAll();
    QTest::keyClick(field, Qt::Key_Delete);
    QTest::keyClicks(field, QStringLiteral("  T  "));
    // No virtual time passes while keys are typed, so the delay runs from here: at 499 ms the old
    // title is still in the file, one millisecond later the new one.
    rig.clock.advance(std::chrono::milliseconds(499));
    QCOMPARE(SessionPersistence::load(s.id)->title, QStringLiteral("旧"));
    rig.clock.advance(std::chrono::milliseconds(1));
    QCOMPARE(SessionPersistence::load(s.id)->title, QStringLiteral("T"));
    // The stored title is trimmed, but the field keeps the blanks: changing it here would move the
    // text under the user's cursor while he types.
    QCOMPARE(field->text(), QStringLiteral("  T  "));
    QCOMPARE(view.savedTitle(), QStringLiteral("T"));
    QCOMPARE(revisions, 1);

    // Fast typing: one commit, 0.5 s after the last key.
    for (const QChar c : QStringLiteral("abc")) {
        // The keys come at 0, 300 and 600 ms, and each starts the delay anew. After the loop the
        // clock is at 900 ms; 200 ms more make 1100, which is 500 after the last key.
        QTest::keyClick(field, c.toLatin1());
        rig.clock.advance(std::chrono::milliseconds(300));
    }
    QCOMPARE(revisions, 1);
    rig.clock.advance(std::chrono::milliseconds(200));
    QCOMPARE(revisions, 2);
    // The letters were added behind the blanks left in the field, so "  T  abc" is trimmed to "T
    // abc".
    QCOMPARE(SessionPersistence::load(s.id)->title, QStringLiteral("T  abc"));

    // Return stores at once; the pending timer stores nothing more.
    QTest::keyClick(field, 'd');
    QTest::keyClick(field, Qt::Key_Return);
    QCOMPARE(revisions, 3);
    QCOMPARE(SessionPersistence::load(s.id)->title, QStringLiteral("T  abcd"));
    // Well past the delay that the key d had started: Return must have ended it, or the same title
    // would be stored a second time.
    rig.clock.advance(std::chrono::seconds(2));
    QCOMPARE(revisions, 3);
}

void TestHistoryDetail::blankOrUnchangedTitleStoresNothing()
{
    SessionViewRig rig;
    TranscriptSession s = sessionAt(31, QStringLiteral("Plan"), tokyo(2026, 12, 14, 10));
    store({s});
    const QList<SessionIndexRow> rows = rowsOf({s});
    HistoryDetailView view(rig.deps(), s, rows, {}, {}, std::nullopt);
    const int revision = rig.history.revision();
    QLineEdit *field = view.titleField();
    field->selectAll();
    QTest::keyClick(field, Qt::Key_Delete);
    // Blanks alone trim to nothing, and an empty title is not stored. The field is left as typed,
    // since the user may be about to go on.
    QTest::keyClicks(field, QStringLiteral("   "));
    rig.clock.advance(std::chrono::seconds(1));
    QCOMPARE(field->text(), QStringLiteral("   "));
    field->selectAll();
    // Typed letter by letter with the clock at rest, so the partial titles P, Pl and Pla never
    // become due. At Return the text equals the saved title, and there is nothing to store.
    QTest::keyClicks(field, QStringLiteral("Plan"));
    QTest::keyClick(field, Qt::Key_Return);
    rig.clock.advance(std::chrono::seconds(1));
    QCOMPARE(rig.history.revision(), revision);
    QCOMPARE(SessionPersistence::load(s.id)->title, QStringLiteral("Plan"));
}

// For a session linked to an event the header shows the event's title, not the session's own. A
// rename therefore has to change both, or the field would go on showing the old one.
void TestHistoryDetail::linkedRenameChangesBothTitles()
{
    SessionViewRig rig;
    TranscriptSession s = sessionAt(32, QStringLiteral("セッション 10:00"), tokyo(2026, 12, 14, 10));
    s.eventId = QStringLiteral("ev1");
    s.eventTitle = QStringLiteral("週次定例");
    store({s});
    const QList<SessionIndexRow> rows = rowsOf({s});
    HistoryDetailView view(rig.deps(), s, rows, {}, {}, std::nullopt);
    QCOMPARE(view.titleField()->text(), QStringLiteral("週次定例"));
    view.titleField()->setText(QStringLiteral("週次定例 第12回"));
    QTest::keyClick(view.titleField(), Qt::Key_Return);
    const auto stored = SessionPersistence::load(s.id);
    QCOMPARE(stored->title, QStringLiteral("週次定例 第12回"));
    QCOMPARE(stored->eventTitle, QStringLiteral("週次定例 第12回"));
    // Only the texts change; the id stays, so the session is still linked to the same event.
    QCOMPARE(stored->eventId, QStringLiteral("ev1"));
    QCOMPARE(view.eventLabel()->fullText(), QStringLiteral("週次定例 第12回"));
}

void TestHistoryDetail::renameOfRemovedSession()
{
    SessionViewRig rig;
    TranscriptSession s = sessionAt(33, QStringLiteral("題"), tokyo(2026, 12, 14, 10));
    store({s});
    const QList<SessionIndexRow> rows = rowsOf({s});
    HistoryDetailView view(rig.deps(), s, rows, {}, {}, std::nullopt);
    // Removed while the view is open. The rename must neither create the file again nor count as a
    // change, and the field goes back to the last saved title.
    SessionPersistence::remove(s);
    const int revision = rig.history.revision();
    view.titleField()->setText(QStringLiteral("新"));
    QTest::keyClick(view.titleField(), Qt::Key_Return);
    QVERIFY(!QFile::exists(sessionFile(s.id)));
    QCOMPARE(rig.history.revision(), revision);
    QCOMPARE(view.savedTitle(), QStringLiteral("題"));
    QCOMPARE(view.titleField()->text(), QStringLiteral("題"));
}

// Three edits on three kinds of disk in two languages make 18 rows.
void TestHistoryDetail::headerEditThatCannotBeStored_data()
{
    QTest::addColumn<QString>("edit"); // title, link, unlink
    QTest::addColumn<FullDisk::Kind>("disk");
    QTest::addColumn<bool>("english");
    for (const char *edit : {"title", "link", "unlink"})
        for (const FullDisk::Kind disk :
             {FullDisk::Kind::FileSizeLimit, FullDisk::Kind::FullFileSystem, FullDisk::Kind::ReadOnlyFolder})
            for (const bool english : {false, true})
                QTest::addRow("%s, %s, %s", edit, qPrintable(FullDisk::name(disk)), english ? "en" : "ja")
                    << QString::fromLatin1(edit) << disk << english;
}

// An edit of the header that cannot be written must leave no trace: the widgets return to the
// stored values, the file keeps its bytes and the revision stays. The same edit is then made again
// with room on the disk, to show that the failure left the view usable.
void TestHistoryDetail::headerEditThatCannotBeStored()
{
    QFETCH(QString, edit);
    QFETCH(FullDisk::Kind, disk);
    QFETCH(bool, english);
    QVERIFY(Catalogue::setEnglish(english));
    SessionViewRig rig;
    // The folder is prepared before anything is stored in it, and filled only once the session is
    // saved and the view is built.
    TOVRA_PREPARE_FULL_DISK(full, disk, SessionPersistence::directory());
    TranscriptSession s = sessionAt(34, QStringLiteral("旧題"), tokyo(2026, 12, 14, 10));
    s.eventId = QStringLiteral("old-id");
    s.eventTitle = QStringLiteral("旧予定");
    s.attendees = QStringList{QStringLiteral("old@example.com")};
    store({s});
    // The exact bytes are kept, as a comparison of loaded records could miss a file that was
    // rewritten or cut short in part. An empty result means that the file could not be opened,
    // which is checked next.
    const QByteArray before = [&] {
        QFile file(sessionFile(s.id));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();
    QVERIFY(!before.isEmpty());
    QWidget pane;
    pane.resize(paneAtMinimum);
    const QList<SessionIndexRow> rows = rowsOf({s});
    HistoryDetailView view(rig.deps(), s, rows, {}, {}, std::nullopt, &pane);
    view.setGeometry(pane.rect());
    pane.show();
    QVERIFY(full->fill(100));
    m_log.take();
    const int revision = rig.history.revision();

    // The edit is made twice, once without room and once with it, so it has to be the same both
    // times.
    const auto makeEdit = [&] {
        if (edit == u"title") {
            view.titleField()->setText(QStringLiteral("新題"));
            QTest::keyClick(view.titleField(), Qt::Key_Return);
        } else if (edit == u"link") {
            view.selectEvent(calEvent("new-id", "新予定", tokyo(2026, 12, 14, 10), tokyo(2026, 12, 14, 11),
                                      {QStringLiteral("new@example.com")}));
        } else {
            view.clearEvent();
        }
    };
    makeEdit();

    // The header shows what the file holds, and says that the edit was not saved.
    QCOMPARE(view.titleField()->text(), QStringLiteral("旧予定"));
    QCOMPARE(view.savedTitle(), QStringLiteral("旧予定"));
    QCOMPARE(view.linkedEventTitle(), std::optional<QString>(QStringLiteral("旧予定")));
    QCOMPARE(view.eventLabel()->fullText(), QStringLiteral("旧予定"));
    QCOMPARE(view.linkedAttendees(), QStringList{QStringLiteral("old@example.com")});
    QVERIFY(!view.statusLabel()->isHidden());
    // Linking and unlinking share one message, the title has its own.
    const QString what = edit == u"title"
        ? (english ? QStringLiteral("The title could not be saved") : QStringLiteral("タイトルを保存できませんでした"))
        : (english ? QStringLiteral("The event link could not be saved")
                   : QStringLiteral("予定のリンクを保存できませんでした"));
    QVERIFY2(view.statusLabel()->text().startsWith(what), qPrintable(view.statusLabel()->text()));
    QVERIFY(view.statusLabel()->text().contains(sessionFile(s.id)));
    QCOMPARE(rig.history.revision(), revision);
    // Writing failed, not reading: the log must not report the session's file as unreadable.
    QCOMPARE(m_log.takeDebugMessages(u"セッションファイルを読めません").size(), 0);
    full->release(); // the pictures need room
    QApplication::processEvents();
    const QString name = QStringLiteral("history-detail-not-saved-%1-%2").arg(edit, english ? u"en" : u"ja");
    // The picture's name holds the edit and the language but not the kind of disk, so one kind is
    // enough; the others would write over the same pictures.
    if (disk == FullDisk::Kind::FileSizeLimit) {
        QVERIFY(saveShots(pane, name));
        TOVRA_VERIFY_TEXTS_FIT(pane, name);
    }
    QFile file(sessionFile(s.id));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), before);

    // With room again the same edit is stored.
    makeEdit();
    // One step for the whole test: the failed attempt did not count.
    QCOMPARE(rig.history.revision(), revision + 1);
    const std::optional<TranscriptSession> stored = SessionPersistence::load(s.id);
    QVERIFY(stored);
    // A rename keeps the link, linking replaces it and unlinking leaves none.
    QCOMPARE(stored->eventId,
             edit == u"title"      ? std::optional<QString>(QStringLiteral("old-id"))
                 : edit == u"link" ? std::optional<QString>(QStringLiteral("new-id"))
                                   : std::nullopt);
    // Linking takes over the event's title as the session's own. Unlinking does not touch that
    // field, so the old title shows again.
    QCOMPARE(stored->title,
             edit == u"unlink"     ? QStringLiteral("旧題")
                 : edit == u"link" ? QStringLiteral("新予定")
                                   : QStringLiteral("新題"));
    // The language belongs to the whole process, so it is put back for the tests that follow.
    QVERIFY(Catalogue::setEnglish(false));
}

// The name proposed for an export, from titles that would be trouble as file names. For
// "../../.bashrc" the slashes become dashes, "..-..-.bashrc", then the leading dots go and the
// ending is added: "-..-.bashrc.md".
void TestHistoryDetail::exportFileName_data()
{
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("name");
    QTest::newRow("plain") << QStringLiteral("週次定例") << QStringLiteral("週次定例.md");
    QTest::newRow("slashes") << QStringLiteral("A/B\\C") << QStringLiteral("A-B-C.md");
    QTest::newRow("parent folder") << QStringLiteral("../../.bashrc") << QStringLiteral("-..-.bashrc.md");
    QTest::newRow("leading dots") << QStringLiteral("...hidden") << QStringLiteral("hidden.md");
    // The line break, the tab and the escape character are dropped without a replacement; the
    // "[31m" after the escape is ordinary text and stays.
    QTest::newRow("control characters") << QStringLiteral("a\nb\tc\x1b[31m") << QStringLiteral("abc[31m.md");
    // U+202E turns the direction of what follows it, so a name holding it could be displayed with
    // another ending than it has.
    QTest::newRow("bidi override") << QStringLiteral("invoice\u202Edm.exe") << QStringLiteral("invoicedm.exe.md");
    // Nothing is left once the leading dots are gone, so the name falls back to "session", as it
    // does for an empty title.
    QTest::newRow("only dots") << QStringLiteral("..") << QStringLiteral("session.md");
    QTest::newRow("empty") << QString() << QStringLiteral("session.md");
}

void TestHistoryDetail::exportFileName()
{
    QFETCH(QString, title);
    QFETCH(QString, name);
    QCOMPARE(SessionExport::fileNameFor(title), name);
}

void TestHistoryDetail::exportThroughTheChooser()
{
    SessionViewRig rig;
    TranscriptSession s = sessionAt(34, QStringLiteral("社外/定例"), tokyo(2026, 12, 14, 10));
    // Differs from the session's own title, so that the proposed name below shows which of the two
    // is used: the session's.
    s.eventTitle = QStringLiteral("表示名");
    s.segments = {line(1, QStringLiteral("本文"))};
    store({s});
    const QList<SessionIndexRow> rows = rowsOf({s});
    HistoryDetailView view(rig.deps(), s, rows, {}, {}, std::nullopt);
    // Set in the view with the clock at rest. The export has to contain the chat as shown, whether
    // or not it has reached the file yet.
    view.setMessages({message(0, QStringLiteral("追加の質問"))});

    // Cancelled: nothing written, nothing said.
    view.exportButton()->click();
    QCOMPARE(rig.files.proposed, QStringList{QStringLiteral("社外-定例.md")});
    QCOMPARE(rig.files.extensions, QStringList{QStringLiteral("md")});
    QVERIFY(view.statusLabel()->isHidden());

    const QString path = m_home.filePath(QStringLiteral("export.md"));
    rig.files.answer = path;
    view.exportButton()->click();
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    // The transcript comes from the record and the question from the view's chat; both must be in
    // the one document.
    QVERIFY(text.contains(QStringLiteral("本文")));
    QVERIFY(text.contains(QStringLiteral("追加の質問")));
    QVERIFY(view.statusLabel()->text().contains(path));

    // A folder that does not exist: the failure is said.
    rig.files.answer = m_home.filePath(QStringLiteral("missing/export.md"));
    view.exportButton()->click();
    QVERIFY(view.statusLabel()->text().startsWith(QStringLiteral("書き出しに失敗しました: ")));
    // The missing folder is not created on the way.
    QVERIFY(!QFile::exists(*rig.files.answer));
}

// Events count when they overlap the session widened by 300 s at both ends. For 10:00 to 10:30
// that is 9:55 to 10:35 with the edges left out: an end at 9:55:00 is outside, one at 9:55:01
// inside, a start at 10:35:00 outside, one at 10:34:59 inside.
void TestHistoryDetail::eventCandidates_data()
{
    QTest::addColumn<bool>("hasEnd");
    QTest::addColumn<QList<CalEvent>>("events");
    QTest::addColumn<QStringList>("expected");
    const QDateTime start = tokyo(2026, 12, 14, 10);
    const QDateTime end = tokyo(2026, 12, 14, 10, 30);
    const QList<CalEvent> edges{
        calEvent("ends-at-window-start", "a", start.addSecs(-3600), start.addSecs(-300)),
        calEvent("ends-just-inside", "b", start.addSecs(-3600), start.addSecs(-299)),
        calEvent("starts-at-window-end", "c", end.addSecs(300), end.addSecs(3600)),
        calEvent("starts-just-inside", "d", end.addSecs(299), end.addSecs(3600)),
        calEvent("all-day", "e", tokyo(2026, 12, 14, 0), tokyo(2026, 12, 15, 0)),
        calEvent("during", "f", start.addSecs(600), start.addSecs(900)),
    };
    // Ordered by start: the all-day event begins at 0:00, then come 9:00, 10:10 and 10:34:59.
    QTest::newRow("strict edges, all-day included, earliest first")
        << true << edges << texts({"all-day", "ends-just-inside", "during", "starts-just-inside"});
    // Without an end the window lies around the start alone, 9:55 to 10:05. The event starting at
    // 10:04:59 is in, the one at 10:05:00 is out, and so the edges are strict here as well.
    QTest::newRow("no end: ten minutes around the start")
        << false
        << QList<CalEvent>{calEvent("later", "x", start.addSecs(299), start.addSecs(900)),
                           calEvent("too-late", "y", start.addSecs(300), start.addSecs(900)),
                           calEvent("before", "z", start.addSecs(-900), start.addSecs(-299))}
        << texts({"before", "later"});
    // The one starting at 9:59 moves to the front, while the two at 10:00 stay as they were given,
    // which takes a stable sort.
    QTest::newRow("equal starts keep the service's order")
        << true
        << QList<CalEvent>{calEvent("second", "s", start, end), calEvent("first", "f", start.addSecs(-60), end),
                           calEvent("third", "t", start, end)}
        << texts({"first", "second", "third"});
}

void TestHistoryDetail::eventCandidates()
{
    QFETCH(bool, hasEnd);
    QFETCH(QList<CalEvent>, events);
    QFETCH(QStringList, expected);
    TranscriptSession s = sessionAt(40, QStringLiteral("s"), tokyo(2026, 12, 14, 10));
    // sessionAt() gives each session an end, so it has to be taken away for the rows without one.
    s.endedAt = hasEnd ? std::optional<QDateTime>(tokyo(2026, 12, 14, 10, 30)) : std::nullopt;
    QStringList ids;
    for (const CalEvent &e : HistoryDetailView::candidatesFor(s, events))
        ids.append(e.id);
    QCOMPARE(ids, expected);
}

// Linking must replace all fields of the old event, and unlinking must clear all of them: one left
// behind would mix two events in one record.
void TestHistoryDetail::selectAndClearEvent()
{
    SessionViewRig rig;
    TranscriptSession s = sessionAt(41, QStringLiteral("旧題"), tokyo(2026, 12, 14, 10));
    s.eventId = QStringLiteral("old-id");
    s.eventTitle = QStringLiteral("旧予定");
    s.attendees = QStringList{QStringLiteral("old@example.com")};
    store({s});
    const QList<SessionIndexRow> rows = rowsOf({s});
    HistoryDetailView view(rig.deps(), s, rows, {}, {}, std::nullopt);
    const int revision = rig.history.revision();

    // Given without attendees on purpose of the check below: the old event's address must not stay
    // with the new event.
    const CalEvent chosen =
        calEvent("new-id", "新予定", tokyo(2026, 12, 14, 10), tokyo(2026, 12, 14, 11), {}, QStringLiteral("series-1"));
    view.selectEvent(chosen);
    auto stored = SessionPersistence::load(s.id);
    QCOMPARE(stored->title, QStringLiteral("新予定"));
    QCOMPARE(stored->eventId, QStringLiteral("new-id"));
    QCOMPARE(stored->eventTitle, QStringLiteral("新予定"));
    QCOMPARE(stored->eventStart, chosen.start);
    QCOMPARE(stored->eventEnd, chosen.end);
    QVERIFY(!stored->attendees);
    QCOMPARE(stored->recurringEventId, QStringLiteral("series-1"));
    QCOMPARE(view.titleField()->text(), QStringLiteral("新予定"));
    QCOMPARE(view.savedTitle(), QStringLiteral("新予定"));
    QCOMPARE(view.eventLabel()->fullText(), QStringLiteral("新予定"));
    QVERIFY(view.attendeesLabel()->isHidden());
    QCOMPARE(rig.history.revision(), revision + 1);
    // The label's text colour tells a linked event (blue) from none (secondary), and it is read
    // from the widget's palette.
    const auto tone = [&view](const QWidget *widget) { return widget->palette().color(QPalette::WindowText); };
    QCOMPARE(tone(view.eventLabel()), ViewColors::named(NamedColor::Blue, view.palette()));

    view.clearEvent();
    stored = SessionPersistence::load(s.id);
    // The session keeps the title it took from the event; 旧題, from before the link, does not come
    // back.
    QCOMPARE(stored->title, QStringLiteral("新予定"));
    QVERIFY(!stored->eventId);
    QVERIFY(!stored->eventTitle);
    QVERIFY(!stored->eventStart);
    QVERIFY(!stored->eventEnd);
    QVERIFY(!stored->attendees);
    QVERIFY(!stored->recurringEventId);
    QCOMPARE(view.eventLabel()->fullText(), QStringLiteral("予定リンクなし"));
    QVERIFY(!view.linkedEventTitle());
    QCOMPARE(rig.history.revision(), revision + 2);
    QCOMPARE(tone(view.eventLabel()), ViewColors::named(NamedColor::Secondary, view.palette()));

    // The tones and the buttons' icons follow a new palette.
    view.setPalette(ViewColors::darkPalette());
    QCOMPARE(tone(view.eventLabel()), ViewColors::named(NamedColor::Secondary, view.palette()));
    QCOMPARE(tone(view.attendeesLabel()), ViewColors::named(NamedColor::Secondary, view.palette()));
    // The expected icons are drawn at the view's own pixel ratio, and the images are compared
    // since a QIcon has no comparison of its own. At another ratio they would differ in size.
    const qreal dpr = view.devicePixelRatioF();
    QCOMPARE(view.deleteButton()->icon().pixmap(QSize(14, 14), dpr).toImage(),
             SymbolIcons::icon(Symbol::Trash, 14, ViewColors::named(NamedColor::Red, view.palette()), dpr)
                 .pixmap(QSize(14, 14), dpr)
                 .toImage());
    QCOMPARE(view.exportButton()->icon().pixmap(QSize(14, 14), dpr).toImage(),
             SymbolIcons::icon(Symbol::ShareUp, 14, view.palette().color(QPalette::ButtonText), dpr)
                 .pixmap(QSize(14, 14), dpr)
                 .toImage());
}

// Takes the event picker through a failed load, a retry and a choice, with the real calendar code
// talking to a local server in place of the service.
void TestHistoryDetail::eventLoadFailsThenRetries()
{
    SessionViewRig rig;
    LocalHTTPServer server;
    QVERIFY(server.listen());
    int calendarCalls = 0;
    // Token requests are answered alike each time; of the others only the first gets the wrong
    // page. Its status is 200, so the error has to be noticed in the content, not in the status.
    server.setHandler([&](const LocalHTTPServer::Request &request) {
        if (request.target == "/token")
            return jsonResponse(
                {{QStringLiteral("access_token"), QStringLiteral("ya29.token")}, {QStringLiteral("expires_in"), 3600}});
        if (++calendarCalls == 1) // a captive portal's page where JSON belongs
            return plainResponse(200, "<html><body>Sign in to the Wi-Fi</body></html>");
        // Not in order of time and with one event at 18:00, far from the session of 10:00 to
        // 10:30: sorting and choosing are left to the view.
        return jsonResponse({{QStringLiteral("kind"), QStringLiteral("calendar#events")},
                             {QStringLiteral("items"),
                              QJsonArray{calendarEvent(QStringLiteral("e2"), QStringLiteral("<b>設計</b>レビュー"),
                                                       QStringLiteral("2026-12-14T10:15:00+09:00"),
                                                       QStringLiteral("2026-12-14T11:00:00+09:00")),
                                         calendarEvent(QStringLiteral("e1"), QStringLiteral("朝会"),
                                                       QStringLiteral("2026-12-14T09:50:00+09:00"),
                                                       QStringLiteral("2026-12-14T10:10:00+09:00")),
                                         calendarEvent(QStringLiteral("far"), QStringLiteral("夕会"),
                                                       QStringLiteral("2026-12-14T18:00:00+09:00"),
                                                       QStringLiteral("2026-12-14T18:30:00+09:00"))}}});
    });
    InMemorySecretStore secrets;
    // With a refresh token stored, an access token can be fetched from /token without a sign-in in
    // the browser.
    secrets.set(QStringLiteral("1//refresh"), QString::fromLatin1(GoogleAuth::refreshTokenAccount));
    FakeBrowser browser;
    SessionViewDeps deps = rig.deps();
    deps.googleClientID = QStringLiteral("client");
    deps.makeCalendarService = [&](const AppSettings &settings) {
        GoogleAuth::Services services;
        services.network = &rig.network;
        services.secrets = &secrets;
        services.browser = &browser;
        services.endpoints.token = server.baseURL().resolved(QUrl(QStringLiteral("/token")));
        GoogleEndpoints endpoints;
        endpoints.calendarAPI = server.baseURL();
        auto pair = std::make_shared<CalendarPair>(services, settings.calendarID(), rig.network, endpoints);
        // This shared pointer points at the service but owns the pair, so the authorisation lives
        // as long as someone holds the service.
        return std::shared_ptr<GoogleCalendarService>(pair, &pair->service);
    };
    TranscriptSession s = sessionAt(42, QStringLiteral("s"), tokyo(2026, 12, 14, 10));
    store({s});
    const QList<SessionIndexRow> rows = rowsOf({s});
    // Declared after the server, the secrets and the browser, which the factory refers to, and so
    // destroyed before them.
    HistoryDetailView view(deps, s, rows, {}, {}, std::nullopt);
    QVERIFY(view.eventButton()->isEnabled());
    QCOMPARE(view.eventButton()->toolTip(), QStringLiteral("この時間帯の予定から選び直す"));
    view.show();
    view.openEventPicker();
    EventPickerPopup *picker = view.eventPicker();
    QVERIFY(picker && picker->isVisible());
    // The load runs on the event loop, so its beginning is waited for too; otherwise "not loading"
    // could be true before it had started.
    QVERIFY(spinUntil([&] { return view.loadingEvents(); }));
    QVERIFY(!picker->busyIndicator()->isHidden());
    QVERIFY(spinUntil([&] { return !view.loadingEvents(); }));
    QVERIFY(view.eventLoadError());
    QVERIFY(view.eventLoadError()->startsWith(QStringLiteral("予定を取得できませんでした: ")));
    QCOMPARE(picker->errorLabel()->text(), *view.eventLoadError());
    QVERIFY(picker->rows().isEmpty());
    // A failed load must not be shown as a time without events.
    QVERIFY(picker->emptyLabel()->isHidden());

    picker->reloadButton()->click();
    // Waits for candidates as well as for the end of loading, which alone could already hold
    // before the retry begins.
    QVERIFY(spinUntil([&] { return !view.loadingEvents() && !view.candidates().isEmpty(); }));
    QVERIFY(!view.eventLoadError());
    QVERIFY(picker->errorLabel()->isHidden());
    QStringList ids;
    for (EventRow *row : picker->rows())
        ids.append(row->event().id);
    // The event of 9:50 comes before that of 10:15 although the server sent it second, and the
    // evening's is left out.
    QCOMPARE(ids, (texts({"e1", "e2"})));
    QCOMPARE(picker->rows().at(1)->detail(), QStringLiteral("12/14 10:15–11:00"));
    // The session has no event yet, so there is no link to clear.
    QVERIFY(picker->clearButton()->isEnabled() == false);

    picker->rows().at(1)->click();
    QVERIFY(!picker->isVisible());
    // The markup in the event's title is stored and shown as the characters it consists of.
    QCOMPARE(SessionPersistence::load(s.id)->eventTitle, QStringLiteral("<b>設計</b>レビュー"));
    QCOMPARE(view.eventLabel()->textFormat(), Qt::PlainText);
}

// Without a client id there is no calendar to ask. The button is disabled and its tip says where
// to set it up.
void TestHistoryDetail::eventButtonWithoutClient()
{
    SessionViewRig rig;
    TranscriptSession s = sessionAt(43, QStringLiteral("s"), tokyo(2026, 12, 14, 10));
    const QList<SessionIndexRow> rows = rowsOf({s});
    HistoryDetailView view(rig.deps(), s, rows, {}, {}, std::nullopt);
    QVERIFY(!view.eventButton()->isEnabled());
    QCOMPARE(view.eventButton()->toolTip(), QStringLiteral("Google カレンダー未連携(設定 > カレンダー)"));
    // Called directly, past the disabled button: the method itself has to refuse as well.
    view.openEventPicker();
    QVERIFY(!view.eventPicker());
}

// Merges the shown session into the one before it after that one was changed elsewhere. The list
// still has its old state, so the merge has to start from the file, or the new title and the chat
// would be lost.
void TestHistoryDetail::mergeKeepsTheStoredTarget()
{
    SessionViewRig rig;
    TranscriptSession target = sessionAt(50, QStringLiteral("前半"), tokyo(2026, 12, 14, 10));
    target.segments = {line(1, QStringLiteral("前半の発言"))};
    TranscriptSession source = sessionAt(51, QStringLiteral("後半"), tokyo(2026, 12, 14, 10, 40));
    source.segments = {line(2, QStringLiteral("後半の発言"), std::nullopt, tokyo(2026, 12, 14, 10, 40))};
    store({target, source});
    const QList<TranscriptSession> listed{source, target};
    // Since the list was loaded: the target was renamed and chatted about.
    QVERIFY(SessionPersistence::updateSync(target.id, [](TranscriptSession &r) {
        r.title = QStringLiteral("前半(改名)");
        r.chat = {message(0, QStringLiteral("前半への質問"))};
    }));
    std::optional<QUuid> selected;
    const QList<SessionIndexRow> rows = rowsOf(listed);
    // The first callback gets the id of the session to show next; its call is the sign that the
    // merge is over.
    HistoryDetailView view(
        rig.deps(), source, rows, [&](const QUuid &id) { selected = id; }, {}, std::nullopt);
    // The source's chat exists only in the view at this point, and it has to reach the target too.
    view.setMessages({message(2, QStringLiteral("後半への質問"))});
    view.show();
    QVERIFY(!view.mergeButton()->isHidden());
    view.mergeButton()->click();
    QMessageBox *confirm = view.mergeConfirmation();
    QVERIFY(confirm);
    // The question uses the title from the list, 前半, and not the new one in the file.
    QVERIFY(confirm->informativeText().startsWith(QStringLiteral("統合先: 「前半」(")));
    // Titles come from calendars and users; as plain text, markup in them is shown and not
    // interpreted.
    for (QLabel *label : confirm->findChildren<QLabel *>())
        QCOMPARE(label->textFormat(), Qt::PlainText);
    QAbstractButton *merge = nullptr;
    // Found by its text, which also checks that the button names the session it merges into.
    for (QAbstractButton *button : confirm->buttons()) {
        if (button->text() == QStringLiteral("「前半」にまとめる"))
            merge = button;
    }
    QVERIFY(merge);
    merge->click();
    // The merge goes on in steps, some on the event loop and some on the virtual clock, so the
    // clock has to be settled in each round of the waiting.
    QVERIFY(spinUntil([&] {
        rig.clock.settle();
        return selected.has_value();
    }));
    QCOMPARE(*selected, target.id);
    SessionPersistence::waitForSessionWrites();
    const auto merged = SessionPersistence::load(target.id);
    QVERIFY(merged);
    // The renamed title and the target's own question survived; the source's question follows
    // behind it.
    QCOMPARE(merged->title, QStringLiteral("前半(改名)"));
    QCOMPARE(merged->segments.size(), 2);
    QStringList chat;
    for (const auto &m : merged->chat)
        chat.append(m.text);
    QCOMPARE(chat, (QStringList{QStringLiteral("前半への質問"), QStringLiteral("後半への質問")}));
    // The source goes away once it is merged, or its lines would be in the history twice.
    QVERIFY(!QFile::exists(sessionFile(source.id)));
}

void TestHistoryDetail::labelsArePlainText()
{
    SessionViewRig rig;
    TranscriptSession s = sessionAt(60, QStringLiteral("s"), tokyo(2026, 12, 14, 10));
    s.eventTitle = QStringLiteral("<img src=x>招待");
    s.attendees = QStringList{QStringLiteral("<a href='http://evil'>x</a>")};
    TranscriptSession related = sessionAt(61, QStringLiteral("<i>過去</i>"), tokyo(2026, 12, 7, 10));
    // The attendee in common is what lets the session of a week before appear as a card in the
    // related strip.
    related.attendees = s.attendees;
    const QList<SessionIndexRow> rows = rowsOf({s, related});
    HistoryDetailView view(rig.deps(), s, rows, {}, {}, std::nullopt);
    for (QLabel *label : std::initializer_list<QLabel *>{view.eventLabel(), view.attendeesLabel(), view.statusLabel()})
        QCOMPARE(label->textFormat(), Qt::PlainText);
    // fullText() is the text before it is shortened to the label's width, so the comparison does
    // not depend on the layout.
    QCOMPARE(view.eventLabel()->fullText(), QStringLiteral("<img src=x>招待"));
    QCOMPARE(view.relatedStrip()->cards().size(), 1);
    QCOMPARE(view.relatedStrip()->cards().first()->title(), QStringLiteral("<i>過去</i>"));
}

// The regular file is the counter-check: it shows that the fake backend is reached when nothing is
// wrong with the recording.
void TestHistoryDetail::recordingThatIsNoRegularFile_data()
{
    QTest::addColumn<QString>("what");
    QTest::newRow("FIFO") << QStringLiteral("fifo");
    QTest::newRow("link") << QStringLiteral("link");
    QTest::newRow("file") << QStringLiteral("file");
}

void TestHistoryDetail::recordingThatIsNoRegularFile()
{
    QFETCH(QString, what);
    SessionViewRig rig;
    TranscriptSession s = sessionAt(74, QStringLiteral("録音つき"), tokyo(2026, 12, 14, 10));
    s.segments = {line(1, QStringLiteral("こんにちは"), 0)};
    s.audioFileName = uuidText(s.id) + QStringLiteral(".m4a");
    const QString path = QDir(SessionPersistence::audioDirectory()).filePath(*s.audioFileName);
    const QString real = m_home.filePath(QStringLiteral("elsewhere.m4a"));
    // For "file" the data is written where the record expects it. For the others it goes
    // elsewhere, and the expected place is taken by a FIFO or by a link to that data.
    QFile audio(what == u"file" ? path : real);
    QVERIFY(audio.open(QIODevice::WriteOnly));
    // The content does not matter, as the fake backend decodes nothing; it reports the length set
    // in its state.
    audio.write(QByteArray(4096, '\0'));
    audio.close();
    if (what == u"fifo")
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    else if (what == u"link")
        QVERIFY(QFile::link(real, path));
    store({s});

    const QList<SessionIndexRow> rows = rowsOf({s});
    HistoryDetailView view(rig.deps(), s, rows, {}, {}, std::nullopt);
    view.resize(760, 560);
    view.show();
    AudioPlayerView *player = view.playerView();
    QVERIFY(player);
    if (what == u"file") {
        QCOMPARE(rig.audio.path, path);
        QVERIFY(player->unplayableLabel()->isHidden());
        QVERIFY(player->playButton()->isEnabled());
        return;
    }
    // The player was never handed the file, and says it cannot play it.
    QVERIFY(rig.audio.path.isEmpty());
    QVERIFY(player->unplayableLabel()->isVisible());
    QCOMPARE(player->unplayableLabel()->text(), Tr::tr("この録音は再生できません"));
    QVERIFY(!player->playButton()->isEnabled());
    QVERIFY(!player->slider()->isEnabled());
    QCOMPARE(m_log.takeDebugMessages(QStringLiteral("録音を再生できません: ")).size(), 1);
    QVERIFY(saveShots(view, QStringLiteral("history-detail-unplayable-") + what));
}

// Two languages, two text sizes, with and without an event: eight rows.
void TestHistoryDetail::textsFitAtTheSmallestSize_data()
{
    QTest::addColumn<bool>("english");
    QTest::addColumn<TextScale>("scale");
    QTest::addColumn<bool>("linked");
    for (const bool english : {false, true})
        for (const TextScale scale : {TextScale::Standard, TextScale::XLarge})
            for (const bool linked : {false, true})
                QTest::addRow("%s, %s, %s", english ? "en" : "ja", scale == TextScale::Standard ? "default" : "largest",
                              linked ? "linked event" : "no event")
                    << english << scale << linked;
}

// Fills the pane with what it can show, header, player, related session, lines and chat, and
// checks at the smallest size that no text is cut.
void TestHistoryDetail::textsFitAtTheSmallestSize()
{
    QFETCH(bool, english);
    QFETCH(TextScale, scale);
    QFETCH(bool, linked);
    QVERIFY(Catalogue::setEnglish(english));
    SessionViewRig rig;
    // Set before the view is built, so it is laid out at this size from the start.
    rig.settings.setTextScale(scale);
    TranscriptSession s = sessionAt(75, QStringLiteral("セッション 2026-12-14 10:00"), tokyo(2026, 12, 14, 10));
    if (linked) {
        s.eventId = QStringLiteral("ev");
        s.eventTitle = QStringLiteral("プロダクト週次定例(エンジニアリング全体)");
        s.attendees = QStringList{QStringLiteral("佐藤"), QStringLiteral("鈴木"), QStringLiteral("Alex Johnson")};
        s.recurringEventId = QStringLiteral("series");
    }
    s.segments = {line(1, QStringLiteral("それでは今週の進捗から始めます。"), 0),
                  line(2, QStringLiteral("ログイン画面の改修はレビュー待ちです。"), 1)};
    s.chat = {message(0, QStringLiteral("決定事項は?")), message(1, QStringLiteral("リリースは来週水曜です。"))};
    s.audioFileName = uuidText(s.id) + QStringLiteral(".m4a");
    QFile audio(QDir(SessionPersistence::audioDirectory()).filePath(*s.audioFileName));
    QVERIFY(audio.open(QIODevice::WriteOnly));
    audio.write(QByteArray(4096, '\0'));
    audio.close();
    TranscriptSession past = sessionAt(76, QStringLiteral("定例"), tokyo(2026, 12, 7, 10));
    // With a linked event the two sessions share the series. Without one both fields are unset, so
    // the sessions have no series in common.
    past.eventTitle = s.eventTitle;
    past.recurringEventId = s.recurringEventId;
    store({s, past});
    const QList<TranscriptSession> all{s, past};

    // In the main window the pane's width is the window's less the sidebar, whatever the view
    // would like: the view is laid into a pane of that size.
    QWidget pane;
    pane.resize(paneAtMinimum);
    const QList<SessionIndexRow> rows = rowsOf(all);
    HistoryDetailView view(rig.deps(), s, rows, {}, {}, HistorySearch::Focus{std::nullopt, QStringLiteral("進捗")},
                           &pane);
    view.setGeometry(pane.rect());
    pane.show();
    QApplication::processEvents();
    // Each row gets a name of its own, such as history-detail-min-ja-largest-linked, so the
    // pictures do not overwrite one another.
    const QString name = QStringLiteral("history-detail-min-%1-%2%3")
                             .arg(english ? u"en" : u"ja", scale == TextScale::Standard ? u"default" : u"largest",
                                  linked ? u"-linked" : u"");
    QVERIFY(saveShots(pane, name));
    TOVRA_VERIFY_TEXTS_FIT(pane, name);
    // Walked as a screen reader and a keyboard user meet it, all it shows being there: every
    // control named apart and as it reads, every Tab stop showing its focus, the lines and the
    // chat in the tree.
    TOVRA_VERIFY_ACCESSIBLE(pane,
                            (QStringList{QStringLiteral("それでは今週の進捗から始めます。"),
                                         QStringLiteral("ログイン画面の改修はレビュー待ちです。"),
                                         QStringLiteral("決定事項は?"), QStringLiteral("リリースは来週水曜です。")}),
                            name);
    if (!linked)
        QCOMPARE(view.eventLabel()->fullText(),
                 english ? QStringLiteral("No linked event") : QStringLiteral("予定リンクなし"));
    QVERIFY(Catalogue::setEnglish(false));
}

void TestHistoryDetail::continuedRecordingIsShownWhole_data()
{
    QTest::addColumn<bool>("playing"); // when the continuation is saved
    QTest::newRow("paused") << false;
    QTest::newRow("playing") << true;
}

// The session shown while its continuation is saved: the recording, now longer, is opened again,
// at the place it was at; a playback goes on.
void TestHistoryDetail::continuedRecordingIsShownWhole()
{
    QFETCH(bool, playing);
    SessionViewRig rig;
    TranscriptSession s = sessionAt(79, QStringLiteral("続きを録る会議"), tokyo(2026, 12, 14, 10));
    s.segments = {line(1, QStringLiteral("前半"), 0)};
    s.audioFileName = uuidText(s.id) + QStringLiteral(".m4a");
    QFile audio(QDir(SessionPersistence::audioDirectory()).filePath(*s.audioFileName));
    QVERIFY(audio.open(QIODevice::WriteOnly));
    audio.write(QByteArray(4096, '\0'));
    audio.close();
    store({s});
    // Seconds, shown as 0:49 by the player.
    rig.audio.length = 49;
    const QList<SessionIndexRow> rows = rowsOf({s});
    HistoryDetailView view(rig.deps(), s, rows, {}, {}, std::nullopt);
    view.resize(760, 560);
    view.show();
    AudioPlayerView *player = view.playerView();
    QVERIFY(player);
    QCOMPARE(player->lengthLabel()->text(), QStringLiteral("0:49"));
    view.player()->seek(20);
    if (playing)
        view.player()->play();

    // The continuation is joined onto the file, and the record saved with its lines.
    QVERIFY(audio.open(QIODevice::Append));
    audio.write(QByteArray(2048, '\0'));
    audio.close();
    // Has to be set before setRecords(), since the fake hands over the length when it is opened:
    // 71 s are shown as 1:11.
    rig.audio.length = 71;
    TranscriptSession continued = s;
    continued.segments.append(line(2, QStringLiteral("後半"), 0));
    view.setRecords(continued, rows);
    QCOMPARE(player->lengthLabel()->text(), QStringLiteral("1:11"));
    // The fake goes to 0 when it opens a file, so the 20 s are there because the position was set
    // again after the new opening.
    QCOMPARE(view.player()->currentTime(), 20.0);
    // Asked of the player and of the backend, as one could say that it plays while the other
    // stands still.
    QCOMPARE(view.player()->isPlaying(), playing);
    QCOMPARE(rig.audio.playing, playing);

    // A record saved again with the same recording leaves the playback alone.
    rig.audio.path.clear();
    view.setRecords(continued, rows);
    QVERIFY(rig.audio.path.isEmpty());
    QCOMPARE(view.player()->currentTime(), 20.0);
}

void TestHistoryDetail::longTitleEndsInAnEllipsis_data()
{
    QTest::addColumn<bool>("english");
    QTest::addColumn<TextScale>("scale");
    QTest::newRow("ja, largest") << false << TextScale::XLarge;
    QTest::newRow("en, largest") << true << TextScale::XLarge;
    QTest::newRow("ja, default") << false << TextScale::Standard;
}

// A title longer than its field, in the pane of the smallest window at the largest text, ends in
// an ellipsis short of the field's edge: no glyph is cut there.
void TestHistoryDetail::longTitleEndsInAnEllipsis()
{
    QFETCH(bool, english);
    QFETCH(TextScale, scale);
    QVERIFY(Catalogue::setEnglish(english));
    SessionViewRig rig;
    rig.settings.setTextScale(scale);
    // Blocks, whose ink fills their advance: a glyph cut at the edge leaves ink there.
    const QString title = QStringLiteral("週次定例") + QString(60, QChar(0x25A0));
    TranscriptSession s = sessionAt(80, title, tokyo(2026, 12, 14, 10));
    store({s});
    QWidget pane;
    pane.resize(paneAtMinimum);
    const QList<SessionIndexRow> rows = rowsOf({s});
    HistoryDetailView view(rig.deps(), s, rows, {}, {}, std::nullopt, &pane);
    view.setGeometry(pane.rect());
    pane.show();
    QVERIFY(QTest::qWaitForWindowExposed(&pane));
    QApplication::processEvents();
    // The view has its texts by now. Put back here, the language is right for the next test even
    // if a check further down ends this one.
    QVERIFY(Catalogue::setEnglish(false));
    QLineEdit *field = view.titleField();
    QCOMPARE(field->text(), title);
    // A precondition: in a title that fits there would be nothing to shorten, and the check at the
    // edge would pass for no reason.
    QVERIFY(field->fontMetrics().horizontalAdvance(title) > field->width());
    // Asks the style for the part of the field that holds the text. The line width of zero
    // describes a field without a frame; the field's own text margins are taken off afterwards.
    QStyleOptionFrame option;
    option.initFrom(field);
    option.lineWidth = 0;
    const QRect contents = field->style()
                               ->subElementRect(QStyle::SE_LineEditContents, &option, field)
                               .marginsRemoved(field->textMargins());
    const QImage painted = field->grab().toImage();
    const QRgb background = painted.pixel(contents.right(), contents.bottom()); // under the blocks' baseline
    // Counts the pixels between two columns, both included, that differ from the background. The
    // positions in the widget are used as pixels of the picture, which agree at a pixel ratio of
    // 1.
    const auto inkIn = [&](int from, int to) {
        int ink = 0;
        for (int x = from; x <= to; ++x) {
            for (int y = contents.top(); y <= contents.bottom(); ++y)
                ink += painted.pixel(x, y) != background ? 1 : 0;
        }
        return ink;
    };
    // Some text has to be there, or a field painted empty would pass the next check.
    QVERIFY(inkIn(contents.left(), contents.left() + contents.width() / 2) > 0);
    // The last three columns have to be free. The title is shortened by whole characters, so a gap
    // remains, while a block cut off would fill them.
    QVERIFY2(inkIn(contents.right() - 2, contents.right()) == 0, "a glyph is cut at the field's edge");
    QVERIFY(saveShots(pane,
                      QStringLiteral("history-detail-long-title-%1-%2")
                          .arg(english ? u"en" : u"ja", scale == TextScale::Standard ? u"default" : u"largest")));
}

void TestHistoryDetail::continuedSessionTimesRunOn()
{
    // A session continued later: the engine's times of the second recording start at zero again,
    // its positions in the session's recording run on.
    SessionViewRig rig;
    TranscriptSession s = sessionAt(77, QStringLiteral("続きのある会議"), tokyo(2026, 12, 14, 10));
    s.segments = {line(1, QStringLiteral("前半の最後"), 0), line(2, QStringLiteral("後半の最初"), 0)};
    // The engine's time falls from 54 to 1 between the lines, but the positions in the recording
    // go on from 54.2 to 61.5. Where those are known they are taken as they are.
    s.segments[0].start = 54;
    s.segments[0].audioStart = 54.2;
    s.segments[1].start = 1;
    s.segments[1].audioStart = 61.5;
    store({s});
    const QList<SessionIndexRow> rows = rowsOf({s});
    HistoryDetailView view(rig.deps(), s, rows, {}, {}, std::nullopt);
    const TimelineModel &model = view.timeline()->model();
    // With -1 for a missing time the comparison fails instead of reading an empty optional.
    QCOMPARE(model.sessionTimeAt(0).value_or(-1), 54.2);
    QCOMPARE(model.sessionTimeAt(1).value_or(-1), 61.5);
    // Without the recording's positions the second recording starts when its first line was
    // written, counted from the session's start, less its engine time.
    s.segments[0].audioStart.reset();
    s.segments[1].audioStart.reset();
    // The first line keeps its engine time, 54, not the 56 at which it was written. The second
    // recording began at 3605 − 1 = 3604, and its line lies 1 s into it, at 3605.
    s.segments[0].createdAt = s.startedAt.addSecs(56);
    s.segments[1].createdAt = s.startedAt.addSecs(3605);
    view.setSession(s);
    QCOMPARE(model.sessionTimeAt(0).value_or(-1), 54.0);
    QCOMPARE(model.sessionTimeAt(1).value_or(-1), 3605.0);
}

// Pictures of the pane with its parts filled in, at two sizes, and of a wrap-up. The checks before
// the pictures make sure that the parts to be seen are there.
void TestHistoryDetail::shots()
{
    SessionViewRig rig;
    rig.settings.setTextScale(TextScale::Standard);
    TranscriptSession s = sessionAt(70, QStringLiteral("セッション"), tokyo(2026, 12, 14, 10));
    s.eventId = QStringLiteral("ev");
    s.eventTitle = QStringLiteral("プロダクト週次定例");
    s.attendees = QStringList{QStringLiteral("佐藤"), QStringLiteral("鈴木"), QStringLiteral("Alex Johnson")};
    s.recurringEventId = QStringLiteral("series");
    s.segments = {line(1, QStringLiteral("それでは今週の進捗から始めます。"), 0),
                  line(2, QStringLiteral("ログイン画面の改修はレビュー待ちです。"), 1),
                  line(3, QStringLiteral("リリースは来週の水曜日を予定しています。"), 0)};
    s.speakerNames = names({{"0", "佐藤"}});
    s.audioFileName = uuidText(s.id) + QStringLiteral(".m4a");
    QFile audio(QDir(SessionPersistence::audioDirectory()).filePath(*s.audioFileName));
    QVERIFY(audio.open(QIODevice::WriteOnly));
    audio.write(QByteArray(4096, '\0'));
    audio.close();
    // In the same series as the shown session, so it appears in the related strip; the session at
    // 9:00 the same morning is the one the merge button offers.
    TranscriptSession past = sessionAt(71, QStringLiteral("セッション"), tokyo(2026, 12, 7, 10));
    past.eventTitle = QStringLiteral("プロダクト週次定例");
    past.recurringEventId = QStringLiteral("series");
    TranscriptSession earlier = sessionAt(72, QStringLiteral("朝会"), tokyo(2026, 12, 14, 9));
    store({s, past, earlier});
    const QList<TranscriptSession> all{s, earlier, past};

    const QList<SessionIndexRow> rows = rowsOf(all);
    HistoryDetailView view(rig.deps(), s, rows, {}, {}, std::nullopt);
    view.resize(760, 560);
    view.show();
    QVERIFY(view.playerView());
    QVERIFY(!view.relatedStrip()->isHidden());
    QVERIFY(!view.mergeButton()->isHidden());
    QVERIFY(saveShots(view, QStringLiteral("history-detail")));
    // The same view made smaller, so the picture also shows how it lays itself out again.
    view.resize(560, 480);
    QVERIFY(saveShots(view, QStringLiteral("history-detail-narrow")));

    TranscriptSession wrap = sessionAt(73, QStringLiteral("12/14(日) のまとめ"), tokyo(2026, 12, 14, 23, 55));
    wrap.isWrapUp = true;
    // Holds a heading, bold text, a list and code, so the picture shows how each kind of Markdown
    // is drawn.
    wrap.summary = QStringLiteral("## 今日のまとめ\n- **週次定例**: リリースは来週水曜\n- 朝会: 体制の確認\n\n"
                                  "次回までに `release-notes` を更新する。");
    const QList<SessionIndexRow> wrapViewRows = rowsOf({wrap, s});
    HistoryDetailView wrapView(rig.deps(), wrap, wrapViewRows, {}, {}, std::nullopt);
    wrapView.resize(760, 420);
    wrapView.show();
    QVERIFY(saveShots(wrapView, QStringLiteral("history-wrapup")));
}

// Makes the main function with an application object and runs the slots. As the class with
// Q_OBJECT is defined in a source file, its generated code has to be included at the end.
QTEST_MAIN(TestHistoryDetail)
#include "tst_historydetail.moc"
