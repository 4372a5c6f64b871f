/*
 * Turns lines from standard input into actions on the application's widgets and writes a JSON
 * answer for each to standard output. readCommands() cuts the input into lines and queues them,
 * and answerCommands() takes them off the queue one at a time, passing each to the coroutine
 * state() or to the synchronous run(). Only one answering task runs at a time, so answers keep the
 * order of the commands even while state() is suspended. Code that resumes after a wait checks its
 * lifetime watch before it touches a member again.
 */
#include "shell/testdriver.h"

#include "core/settings/appsettings.h"
#include "session/historystore.h"
#include "session/transcriptstore.h"
#include "shell/appstate.h"
#include "shell/appwindows.h"
#include "shell/historysearchpanel.h"
#include "shell/mainwindow.h"
#include "shell/statusitem.h"
#include "views/audioplayer.h"
#include "views/historydetailview.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSocketNotifier>
#include <QTextEdit>
#include <QToolButton>

#include <unistd.h>

namespace tovra {

namespace {

// A button's text keeps its "&" mnemonic here, whereas findVisible() strips it: a button listed as
// "&Save" is clicked as "Save". A widget of another kind gives an empty string.
QString widgetText(QWidget *widget)
{
    if (auto *button = qobject_cast<QAbstractButton *>(widget))
        return button->text();
    if (auto *line = qobject_cast<QLineEdit *>(widget))
        return line->text();
    if (auto *plain = qobject_cast<QPlainTextEdit *>(widget))
        return plain->toPlainText();
    if (auto *rich = qobject_cast<QTextEdit *>(widget))
        return rich->toPlainText();
    return {};
}

// The visible widget with the object name (or, for a button, the text).
QWidget *findVisible(const QString &name)
{
    // Three full passes rather than one with three tests: an object name anywhere in the
    // application must win over a button text or class name that happens to come earlier in the
    // list.
    for (QWidget *widget : QApplication::allWidgets()) {
        if (!widget->isVisible() || !widget->isEnabled())
            continue;
        if (widget->objectName() == name)
            return widget;
    }
    for (QWidget *widget : QApplication::allWidgets()) {
        if (!widget->isVisible() || !widget->isEnabled())
            continue;
        auto *button = qobject_cast<QAbstractButton *>(widget);
        // text() returns a copy, so stripping the "&" leaves the button itself unchanged.
        if ((button && button->text().remove(u'&') == name) || widget->accessibleName() == name)
            return widget;
    }
    // The meta-object's class name includes the namespace, as in "tovra::UpdateRequiredView". With
    // several widgets of one class, the first in the list is taken.
    for (QWidget *widget : QApplication::allWidgets()) {
        if (widget->isVisible() && widget->isEnabled()
            && QString::fromLatin1(widget->metaObject()->className()) == name)
            return widget;
    }
    return nullptr;
}

// The player of the saved session on screen: its length, position and whether it plays.
QJsonObject visiblePlayer()
{
    // The first visible detail view that has a player decides; without one the object stays empty,
    // and state() reports "player" as {}.
    for (QWidget *widget : QApplication::allWidgets()) {
        auto *view = qobject_cast<HistoryDetailView *>(widget);
        if (!view || !view->isVisible() || !view->player())
            continue;
        const AudioPlayerModel *player = view->player();
        return {{QStringLiteral("loaded"), player->hasPlayer()},
                {QStringLiteral("duration"), player->duration()},
                {QStringLiteral("position"), player->currentTime()},
                {QStringLiteral("playing"), player->isPlaying()}};
    }
    return {};
}

// Compact JSON has no line breaks of its own, and breaks inside strings are escaped, so an answer
// always fits on the single line the reader expects.
QString answer(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QString failure(const QString &why)
{
    return answer({{QStringLiteral("ok"), false}, {QStringLiteral("error"), why}});
}

} // namespace

TestDriver::TestDriver(AppState &state, AppWindows &windows, StatusItem *tray, QObject *parent)
    : QObject(parent)
    , m_state(state)
    , m_windows(windows)
    , m_tray(tray)
    , m_input(new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this))
{
    connect(m_input, &QSocketNotifier::activated, this, &TestDriver::readCommands);
}

TestDriver::~TestDriver() = default;

void TestDriver::readCommands()
{
    // One read per activation: the notifier fires again while input remains, so longer input
    // arrives in several calls without blocking the event loop.
    char buffer[4096];
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    // Zero is the end of the input, a negative value an error. A descriptor at its end stays
    // readable, so the notifier would fire without pause if it were left enabled. Commands already
    // queued are still answered; an unfinished last line is not run.
    if (got <= 0) {
        m_input->setEnabled(false);
        return;
    }
    // A read can end in the middle of a line or of a UTF-8 character, so bytes wait here until
    // their newline arrives and only whole lines are decoded. "rec" followed by "ord\nstate\n"
    // yields "record" and "state".
    m_pending.append(buffer, got);
    qsizetype end = -1;
    while ((end = m_pending.indexOf('\n')) >= 0) {
        const QString line = QString::fromUtf8(m_pending.left(end)).trimmed();
        m_pending.remove(0, end + 1);
        if (!line.isEmpty())
            m_commands.append(line);
    }
    // A task still at work finds the new lines by itself, since it loops until the queue is empty.
    // Starting a second one would let its answers overtake a pending state().
    if (!m_commands.isEmpty() && (!m_answering.isValid() || m_answering.isFinished()))
        m_answering = spawn(answerCommands(m_guard.watch()), m_state.clock());
}

Task<void> TestDriver::answerCommands(LifetimeGuard::Watch watch)
{
    while (!m_commands.isEmpty()) {
        const QString line = m_commands.takeFirst();
        // The state waits for the saved sessions' files; every other command is answered at once.
        QString reply;
        if (line.section(u' ', 0, 0) == u"state") {
            reply = co_await state();
            // The driver may have been destroyed during the wait; m_commands must not be touched
            // then, so the task ends without an answer.
            if (!watch.alive())
                co_return;
        } else {
            reply = run(line);
        }
        // Written straight to the descriptor, so no stdio buffer holds the answer back from the
        // waiting reader.
        const QByteArray out = "E2E " + reply.toUtf8() + '\n';
        ::write(STDOUT_FILENO, out.constData(), static_cast<size_t>(out.size()));
    }
}

namespace {

// A line with its times and engine, as a test compares them.
QJsonObject lineOf(const TranscriptSegment &segment)
{
    // A missing time becomes JSON null, which a test can tell from a time of 0.
    return QJsonObject{{QStringLiteral("text"), segment.text},
                       {QStringLiteral("start"), segment.start ? QJsonValue(*segment.start) : QJsonValue()},
                       {QStringLiteral("end"), segment.end ? QJsonValue(*segment.end) : QJsonValue()},
                       {QStringLiteral("engine"), segment.engine}};
}

} // namespace

Task<QString> TestDriver::state()
{
    // Only the reads of the saved sessions suspend. Everything gathered after that loop comes from
    // one uninterrupted stretch on the event loop, so the live session, windows and lists agree
    // with each other, though they may be newer than the rows.
    const LifetimeGuard::Watch watch = m_guard.watch();
    // The saved sessions' lines are read from their files by the history, on the pool; the
    // history holds rows.
    const QList<SessionIndexRow> rows = m_state.history().sessions();
    QJsonArray sessions;
    // The rows are this function's own copy, so a history that changes during a read does not
    // disturb the loop.
    for (const SessionIndexRow &row : rows) {
        const Result<TranscriptSession> read = co_await m_state.history().read(row.id);
        // The caller's watch comes from the same guard, so it is dead as well and this empty
        // string is never written.
        if (!watch.alive())
            co_return QString();
        QStringList texts;
        QJsonArray lines;
        // A session whose file cannot be read is still listed, with empty "text" and "lines".
        if (read) {
            for (const TranscriptSegment &segment : read.value().segments) {
                texts << segment.text;
                lines.append(lineOf(segment));
            }
        }
        sessions.append(QJsonObject{{QStringLiteral("id"), row.id.toString(QUuid::WithoutBraces)},
                                    {QStringLiteral("title"), row.title},
                                    {QStringLiteral("text"), texts.join(u'\n')},
                                    {QStringLiteral("lines"), lines},
                                    {QStringLiteral("audio"), row.audioFileName.value_or(QString())}});
    }
    const TranscriptStore &store = m_state.store();
    QJsonArray segments;
    QJsonArray liveLines;
    for (const TranscriptSegment &segment : store.live().segments()) {
        segments.append(segment.text);
        liveLines.append(lineOf(segment));
    }
    QJsonArray chat;
    // The role goes out as the number of its enumerator, so reordering that enumeration changes
    // what a test sees.
    for (const ChatMessage &message : store.live().chat())
        chat.append(QJsonObject{{QStringLiteral("role"), static_cast<int>(message.role)},
                                {QStringLiteral("text"), message.text},
                                {QStringLiteral("streaming"), message.isStreaming}});
    QJsonArray windows;
    for (QWidget *widget : QApplication::topLevelWidgets())
        if (widget->isVisible())
            windows.append(widget->objectName().isEmpty() ? QString::fromLatin1(widget->metaObject()->className())
                                                          : widget->objectName());
    MainWindow *main = m_windows.mainWindow();
    QJsonArray listed;
    // Without a main window "listed" and "results" are empty arrays, not missing keys.
    if (main)
        for (const SessionIndexRow &session : main->sessions())
            listed.append(session.title);
    QJsonArray results;
    if (main)
        for (const HistorySearchPanel::Result &result : main->search().results())
            results.append(result.row->title);
    co_return answer({{QStringLiteral("ok"), true},
                      {QStringLiteral("running"), store.isRunning()},
                      {QStringLiteral("status"), store.statusMessage()},
                      {QStringLiteral("segments"), segments},
                      {QStringLiteral("liveLines"), liveLines},
                      {QStringLiteral("chat"), chat},
                      {QStringLiteral("sessions"), sessions},
                      {QStringLiteral("listed"), listed},
                      {QStringLiteral("results"), results},
                      {QStringLiteral("player"), visiblePlayer()},
                      {QStringLiteral("windows"), windows},
                      {QStringLiteral("onboarded"), m_state.settings().onboardingCompleted()}});
}

QString TestDriver::run(const QString &line)
{
    const QString command = line.section(u' ', 0, 0);
    // Everything after the first space, inner spaces included: "set title My notes" gives "title
    // My notes", which the set command splits again into "title" and "My notes".
    const QString rest = line.section(u' ', 1);
    MainWindow *main = m_windows.mainWindow();
    if (command == u"shot") {
        const QString folder = qEnvironmentVariable("TOVRA_SHOTS", QDir::currentPath());
        QDir().mkpath(folder);
        QJsonArray files;
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            if (!widget->isVisible() || widget->width() < 2)
                continue;
            // The command's argument and the window's name form the file name: "shot start" with a
            // window named "main" saves "e2e-start-main.png".
            const QString name = widget->objectName().isEmpty() ? QStringLiteral("window") : widget->objectName();
            const QString path = QDir(folder).filePath(QStringLiteral("e2e-%1-%2.png").arg(rest, name));
            if (widget->grab().save(path))
                files.append(path);
        }
        // Without a single saved picture the answer has "ok" false and an empty list, but no
        // "error" key.
        return answer({{QStringLiteral("ok"), !files.isEmpty()}, {QStringLiteral("files"), files}});
    }
    if (command == u"click") {
        // The whole rest is the name, so button texts with spaces work. If the first match is not
        // a button the command fails, without looking for a later match.
        auto *button = qobject_cast<QAbstractButton *>(findVisible(rest));
        if (!button)
            return failure(QStringLiteral("no button ") + rest);
        button->click();
        return answer({{QStringLiteral("ok"), true}});
    }
    if (command == u"set") {
        QWidget *widget = findVisible(rest.section(u' ', 0, 0));
        // With no text after the name this is empty and the field is cleared. The name ends at the
        // first space, so a field can be addressed only by a name without spaces.
        const QString text = rest.section(u' ', 1);
        // A cast of a null pointer gives null, so a widget that was not found ends in the same
        // failure as one that is no text field.
        if (auto *field = qobject_cast<QLineEdit *>(widget))
            field->setText(text);
        else if (auto *plain = qobject_cast<QPlainTextEdit *>(widget))
            plain->setPlainText(text);
        else if (auto *rich = qobject_cast<QTextEdit *>(widget))
            rich->setPlainText(text);
        else
            return failure(QStringLiteral("no field ") + rest);
        return answer({{QStringLiteral("ok"), true}});
    }
    if (command == u"enter") {
        QWidget *widget = findVisible(rest);
        if (!widget)
            return failure(QStringLiteral("no widget ") + rest);
        // Sent directly to the widget, which therefore needs no keyboard focus. sendEvent()
        // returns after delivery, so the event can live on the stack.
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QApplication::sendEvent(widget, &press);
        return answer({{QStringLiteral("ok"), true}});
    }
    // This and the other commands that test for the main window or the tray fall through to
    // "unknown command" when it is absent.
    if (command == u"record" && main) {
        main->recordButton()->click();
        return answer({{QStringLiteral("ok"), true}});
    }
    if (command == u"menu" && m_tray) {
        if (rest == u"toggle")
            m_tray->toggleRecording();
        else if (rest == u"window")
            m_tray->openWindow();
        else if (rest == u"settings")
            m_tray->openSettings();
        else if (rest == u"updates")
            m_tray->checkForUpdates();
        else
            return failure(QStringLiteral("no menu item ") + rest);
        return answer({{QStringLiteral("ok"), true}});
    }
    if (command == u"select" && main) {
        // The ids that state() reports, without braces, can be used here as they are.
        main->select(rest == u"live" ? MainWindow::Selection::live()
                                     : MainWindow::Selection::of(QUuid::fromString(rest)));
        return answer({{QStringLiteral("ok"), true}});
    }
    if (command == u"search" && main) {
        main->search().setText(rest);
        return answer({{QStringLiteral("ok"), true}});
    }
    if (command == u"widgets") {
        QJsonArray list;
        // Disabled widgets are listed too and marked "off", although findVisible() would not
        // return them.
        for (QWidget *widget : QApplication::allWidgets()) {
            if (!widget->isVisible())
                continue;
            if (!qobject_cast<QAbstractButton *>(widget) && !qobject_cast<QLineEdit *>(widget)
                && !qobject_cast<QPlainTextEdit *>(widget) && !qobject_cast<QTextEdit *>(widget))
                continue;
            // The texts are filled in by one call, so a "%1" inside a widget's text is not taken
            // for a placeholder.
            list.append(QStringLiteral("%1|%2|%3|%4|%5")
                            .arg(widget->objectName(), QString::fromLatin1(widget->metaObject()->className()),
                                 widgetText(widget).left(60), widget->accessibleName().left(40),
                                 widget->isEnabled() ? QStringLiteral("on") : QStringLiteral("off")));
        }
        return answer({{QStringLiteral("ok"), true}, {QStringLiteral("widgets"), list}});
    }
    if (command == u"quit") {
        // Queued, so that the quit runs only after control is back in the event loop; the answer
        // is written before that.
        QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
        return answer({{QStringLiteral("ok"), true}});
    }
    return failure(QStringLiteral("unknown command ") + command);
}

} // namespace tovra
