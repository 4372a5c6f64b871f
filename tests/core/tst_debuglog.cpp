/*
 * Exercises DebugLog and SystemLog: the stamped entries in the log file, their copy to the system
 * log, the choice of the file's path and the things that must be refused there. Some tests write
 * through DebugLog::log to the process's one log file in m_runtimeDir, while a sink catches the
 * system log's lines under m_systemMutex. As they share that file, they flush before reading and
 * look at what was added. Others call the detail functions with temporary folders of their own and
 * leave the process's log alone. Order matters, since the log path is fixed by the first entry.
 */
#include "core/text/debuglog.h"
#include "core/text/systemlog.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace tovra;

namespace {

// The time is capture group 1, so a pattern that adds groups of its own numbers them from 2. The
// space after the bracket belongs to the stamp.
const QString stampPattern = QStringLiteral(R"(\[(\d\d:\d\d:\d\d\.\d\d\d)\] )");

// A file that cannot be opened reads as empty, so a missing log file counts as size 0.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

// A short write counts as failure. The file is closed when the function returns, so its content is
// there for the code under test.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// Permission bits of path itself (a link is not followed); -1 when there is nothing there.
int modeOf(const QString &path)
{
    // The keyword struct is needed because a function has the same name as the type.
    struct stat info;
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    // The mask drops the file type and keeps the permission, set-id and sticky bits, so comparing
    // with 0600 also rules out stray special bits.
    return static_cast<int>(info.st_mode & 07777);
}

// The entry "[HH:mm:ss.SSS] message\n" exactly, stamp included.
QRegularExpression entryOf(const QString &message)
{
    // The message is escaped so that brackets, percent signs and dots in it stand for themselves.
    // The stamp must come first, with nothing ahead of it.
    return QRegularExpression(u'^' + stampPattern + QRegularExpression::escape(message) + QStringLiteral("\n$"));
}

bool isEntry(const QString &text, const QString &message)
{
    return entryOf(message).match(text).hasMatch();
}

// What appendRefuses sets up at the log path. In each case the append must report failure and
// leave its surroundings as they were.
enum class Obstacle {
    SymlinkToFile,
    DanglingSymlink,
    Directory,
    FIFO,
    FIFOWithReader,
    MissingFolder,
    NoPath,
};
// The states of the runtime folder that chooseLogFilePath tries. Existing is the one that may be
// used; the others must lead to the cache folder.
enum class RuntimeDir { Unset, Existing, Missing, RegularFile, Relative };

// A local socket of that type bound at path (a stream one listening), as a logging daemon keeps
// it; -1 when it cannot be made.
int daemonSocket(const QByteArray &path, int type)
{
    // Zeroed, so that the path copied in below ends with a zero byte.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Refuses a path that would fill the array, as the terminating zero needs a byte too. A deep
    // temporary folder can make the path too long.
    if (size_t(path.size()) >= sizeof address.sun_path)
        return -1;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // bind creates the socket's file. A stream socket must also listen before anyone can connect
    // to it, while a datagram socket is ready once bound. The descriptor passes to the caller,
    // except on failure, when it is closed here.
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0
        || (type == SOCK_STREAM && ::listen(fd, 4) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

Q_DECLARE_METATYPE(Obstacle)
Q_DECLARE_METATYPE(RuntimeDir)

class TestDebugLog : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs the slots in this order, which is what keeps
    // firstEntryCreatesTheFileAndLaterOnesAppend ahead of the other tests that log.
    void initTestCase();
    void cleanupTestCase();
    void firstEntryCreatesTheFileAndLaterOnesAppend();
    void messagesArriveUnchanged_data();
    void messagesArriveUnchanged();
    void symbolicLinkAtTheLogPathIsNotFollowed();
    void manyThreadsAtOnce();
    void pathIsDecidedOnce();
    void appendToLogFile_data();
    void appendToLogFile();
    void appendRefuses_data();
    void appendRefuses();
    void chooseLogFilePath_data();
    void chooseLogFilePath();
    void fallbackFolderFromTheEnvironment();
    void noLogFilePath_data();
    void noLogFilePath();
    void systemLogSocketIsLookedAtOncePerInterval_data();
    void systemLogSocketIsLookedAtOncePerInterval();

private:
    // Lines received by the system log since the last take.
    QStringList takeSystemLines();

    // Stands in for the session's runtime folder and is removed, with the log in it, when the test
    // object goes.
    QTemporaryDir m_runtimeDir;
    // Put together in initTestCase instead of being asked from DebugLog, so that
    // DebugLog::filePath() can be checked against it.
    QString m_logPath;
    std::mutex m_systemMutex;
    QStringList m_systemLines; // guarded by m_systemMutex
    // Noted in the sink and checked in cleanupTestCase, because a QVERIFY inside the sink would
    // merely return from the lambda.
    bool m_systemLevelsAllInfo = true; // guarded by m_systemMutex
};

// Takes the lines and empties the list under one lock, so a line arriving meanwhile is neither
// lost nor handed out twice. Tests also call it just to drop what earlier entries left behind.
QStringList TestDebugLog::takeSystemLines()
{
    std::lock_guard lock(m_systemMutex);
    return std::exchange(m_systemLines, {});
}

void TestDebugLog::initTestCase()
{
    QVERIFY(m_runtimeDir.isValid());
    // A local time away from UTC, so that a stamp taken in the wrong zone is seen.
    tovra::test::setEnv("TZ", QStringLiteral("Asia/Tokyo"));
    // Has to be set before the first entry, which fixes the path for the rest of the process.
    tovra::test::setEnv("XDG_RUNTIME_DIR", m_runtimeDir.path());
    m_logPath = m_runtimeDir.filePath(QStringLiteral("tovra.log"));
    // The sink captures this, so it must be taken away before the test object is destroyed;
    // cleanupTestCase does that.
    SystemLog::setSinkForTesting([this](SystemLog::Level level, const QString &message) {
        std::lock_guard lock(m_systemMutex);
        m_systemLines.append(message);
        if (level != SystemLog::Level::Info)
            m_systemLevelsAllInfo = false;
    });
}

void TestDebugLog::cleanupTestCase()
{
    // Entries still under way must reach the sink before it is removed, or their levels would
    // escape the check below.
    DebugLog::flush();
    SystemLog::setSinkForTesting({});
    std::lock_guard lock(m_systemMutex);
    QVERIFY(m_systemLevelsAllInfo);
}

// Must stay the first test to log: the process's log path is decided on first use.
void TestDebugLog::firstEntryCreatesTheFileAndLaterOnesAppend()
{
    // Shows that nothing has been logged yet and that the file found later was made by the entry.
    QVERIFY(!QFileInfo::exists(m_logPath));

    const QDateTime before = QDateTime::currentDateTime();
    DebugLog::log(QStringLiteral("first entry"));
    DebugLog::flush();
    const QDateTime after = QDateTime::currentDateTime();

    QCOMPARE(DebugLog::filePath(), m_logPath);
    const QString first = QString::fromUtf8(readFile(m_logPath));
    const QRegularExpressionMatch match = entryOf(QStringLiteral("first entry")).match(first);
    QVERIFY2(match.hasMatch(), qPrintable(first));
    QCOMPARE(modeOf(m_logPath), 0600);
    // The stamp has no date, so the comparison works within one day only. An entry at 23:59:59.900
    // followed by an end time of 00:00:00.100 would look out of order.
    if (before.date() == after.date()) {
        // The stamp is the local wall-clock time of the call.
        const QTime stamp = QTime::fromString(match.captured(1), QStringLiteral("HH:mm:ss.zzz"));
        QVERIFY2(stamp >= before.time() && stamp <= after.time(), qPrintable(match.captured(1)));
    }

    DebugLog::log(QStringLiteral("second entry"));
    DebugLog::flush();
    const QString both = QString::fromUtf8(readFile(m_logPath));
    // The first entry must still be there byte for byte, which rules out a file that is truncated
    // or rewritten for the second one.
    QVERIFY(both.startsWith(first));
    const QString added = both.mid(first.size());
    QVERIFY2(isEntry(added, QStringLiteral("second entry")), qPrintable(added));

    // The system log's copy has the OVDBG prefix and no stamp of ours.
    QCOMPARE(takeSystemLines(),
             (QStringList{QStringLiteral("OVDBG first entry"), QStringLiteral("OVDBG second entry")}));
}

// continuationLines lists the physical lines after the stamped one, without the empty piece that
// splitting leaves behind the entry's final line feed.
void TestDebugLog::messagesArriveUnchanged_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QStringList>("continuationLines");

    QTest::newRow("format sequences") << QStringLiteral("%s %d %@ %n %%") << QStringList();
    QTest::newRow("line feed") << QStringLiteral("first line\nsecond line")
                               << QStringList{QStringLiteral("second line")};
    // The message's own line feed is followed by the entry's, so the file gains "ends here", an
    // empty line and the end: one empty continuation line.
    QTest::newRow("trailing line feed") << QStringLiteral("ends here\n") << QStringList{QString()};
    // An empty message is not dropped: the file still gains a stamp and a line feed, and the
    // system log the bare prefix.
    QTest::newRow("empty") << QString() << QStringList();
    QTest::newRow("non-ASCII") << QStringLiteral("議事録: 田中さん — café 🎤") << QStringList();
    // The message begins with something shaped like a stamp, and the real stamp must still be put
    // in front of it.
    QTest::newRow("looks like an entry") << QStringLiteral("[00:00:00.000] not a stamp") << QStringList();
}

void TestDebugLog::messagesArriveUnchanged()
{
    QFETCH(QString, message);
    QFETCH(QStringList, continuationLines);

    // Finishes earlier entries before the size is measured and the caught lines are dropped, so
    // that what is found afterwards comes from this message alone.
    DebugLog::flush();
    takeSystemLines();
    const qsizetype sizeBefore = readFile(m_logPath).size();
    DebugLog::log(message);
    DebugLog::flush();

    const QByteArray addedBytes = readFile(m_logPath).mid(sizeBefore);
    const QString added = QString::fromUtf8(addedBytes);
    // fromUtf8 turns broken sequences into replacement characters, so bytes cut in the middle of a
    // character would not survive the way there and back.
    QCOMPARE(added.toUtf8(), addedBytes); // valid UTF-8
    QVERIFY2(isEntry(added, message), qPrintable(added));
    // Only the first physical line carries a stamp; what follows a line feed is the message's.
    QStringList lines = added.split(u'\n');
    // The entry ends in a line feed, so the last piece of the split is empty. It is taken off
    // here, then the stamped line, and what remains are the continuation lines.
    QCOMPARE(lines.takeLast(), QString());
    QVERIFY(QRegularExpression(u'^' + stampPattern).match(lines.takeFirst()).hasMatch());
    QCOMPARE(lines, continuationLines);

    QCOMPARE(takeSystemLines(), QStringList{QStringLiteral("OVDBG ") + message});
}

void TestDebugLog::symbolicLinkAtTheLogPathIsNotFollowed()
{
    DebugLog::flush();
    QTemporaryDir elsewhere;
    QVERIFY(elsewhere.isValid());
    const QString target = elsewhere.filePath(QStringLiteral("target.txt"));
    QVERIFY(writeFile(target, "untouched\n"));
    // Relies on the log file that the earlier tests left, as remove fails when there is none.
    QVERIFY(QFile::remove(m_logPath));
    QVERIFY(QFile::link(target, m_logPath));
    takeSystemLines();

    DebugLog::log(QStringLiteral("must not reach the target"));
    DebugLog::flush();

    QCOMPARE(readFile(target), QByteArray("untouched\n"));
    // The link must still be there too: writing is refused without removing or replacing what
    // stands at the path.
    QVERIFY(QFileInfo(m_logPath).isSymLink());
    // The system log still has it.
    QCOMPARE(takeSystemLines(), QStringList{QStringLiteral("OVDBG must not reach the target")});

    // Once the link is gone the next entry starts a new file.
    QVERIFY(QFile::remove(m_logPath));
    DebugLog::log(QStringLiteral("after the link"));
    DebugLog::flush();
    const QString content = QString::fromUtf8(readFile(m_logPath));
    QVERIFY2(isEntry(content, QStringLiteral("after the link")), qPrintable(content));
    QCOMPARE(modeOf(m_logPath), 0600);
    takeSystemLines();
}

void TestDebugLog::manyThreadsAtOnce()
{
    constexpr int threadCount = 8;
    constexpr int perThread = 250;
    DebugLog::flush();
    takeSystemLines();
    const qsizetype sizeBefore = readFile(m_logPath).size();

    // Long messages, so that entries torn apart or mixed within a line would show.
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([t] {
            // Each thread pads with its own letter, from a for thread 0 to h for thread 7, so a
            // piece of another thread's entry within a line does not fit the number at its start.
            const QString padding(300, QChar(u'a' + t));
            for (int i = 0; i < perThread; ++i)
                DebugLog::log(QStringLiteral("thread %1 entry %2 %3").arg(t).arg(i).arg(padding));
        });
    }
    for (auto &thread : threads)
        thread.join();
    DebugLog::flush();

    // Groups: 1 is the stamp, 2 the thread, 3 the entry's number and 4 the padding.
    const QRegularExpression line(u'^' + stampPattern + QStringLiteral(R"(thread (\d) entry (\d+) ([a-z]{300})$)"));
    QStringList lines = QString::fromUtf8(readFile(m_logPath).mid(sizeBefore)).split(u'\n');
    QCOMPARE(lines.takeLast(), QString());
    // 8 threads with 250 entries each make 2,000 lines. Together with the gapless numbering
    // checked below, this rules out lost and doubled entries.
    QCOMPARE(lines.size(), threadCount * perThread);
    std::map<int, int> next;
    for (const QString &text : std::as_const(lines)) {
        const QRegularExpressionMatch m = line.match(text);
        QVERIFY2(m.hasMatch(), qPrintable(text.left(80)));
        // Group 1 is the stamp.
        const int t = m.captured(2).toInt();
        QCOMPARE(m.captured(4), QString(300, QChar(u'a' + t)));
        // The map starts each thread at 0, so its entries must appear as 0, 1, 2 and so on, while
        // lines of different threads may mix in any order.
        QCOMPARE(m.captured(3).toInt(), next[t]++); // each thread's entries in its own order
    }

    const QStringList system = takeSystemLines();
    QCOMPARE(system.size(), threadCount * perThread);
    std::map<int, int> nextSystem;
    // There is no stamp in the system log's copy, so the thread is group 1 and the number group 2
    // here.
    const QRegularExpression systemLine(QStringLiteral(R"(^OVDBG thread (\d) entry (\d+) [a-z]{300}$)"));
    for (const QString &text : system) {
        const QRegularExpressionMatch m = systemLine.match(text);
        QVERIFY2(m.hasMatch(), qPrintable(text.left(80)));
        QCOMPARE(m.captured(2).toInt(), nextSystem[m.captured(1).toInt()]++);
    }
}

void TestDebugLog::pathIsDecidedOnce()
{
    QTemporaryDir other;
    QVERIFY(other.isValid());
    // A path worked out anew for each entry would now lead to the other folder.
    tovra::test::setEnv("XDG_RUNTIME_DIR", other.path());
    DebugLog::flush();
    const qsizetype sizeBefore = readFile(m_logPath).size();
    DebugLog::log(QStringLiteral("still the first file"));
    DebugLog::flush();
    // Put back before the checks, so that a failure does not leave the later tests with a folder
    // that is about to be deleted.
    tovra::test::setEnv("XDG_RUNTIME_DIR", m_runtimeDir.path());

    QCOMPARE(DebugLog::filePath(), m_logPath);
    // No log may have been started in the new folder, not even an empty file.
    QVERIFY(QDir(other.path()).isEmpty());
    const QString added = QString::fromUtf8(readFile(m_logPath).mid(sizeBefore));
    QVERIFY2(isEntry(added, QStringLiteral("still the first file")), qPrintable(added));
    takeSystemLines();
}

void TestDebugLog::appendToLogFile_data()
{
    QTest::addColumn<bool>("existing");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("new file") << false << QByteArray("entry\n");
    QTest::newRow("file of an earlier launch") << true << QByteArray("earlier launch\nentry\n");
}

void TestDebugLog::appendToLogFile()
{
    QFETCH(bool, existing);
    QFETCH(QByteArray, expected);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("tovra.log"));
    if (existing)
        QVERIFY(writeFile(path, "earlier launch\n"));
    // This is -1 when the file does not exist yet, a value that the comparison below then does not
    // use.
    const int modeBefore = modeOf(path);

    QVERIFY(DebugLog::detail::appendToLogFile(path, "entry\n"));
    QCOMPARE(readFile(path), expected);
    // The mode 0600 belongs to creation. A file that is already there keeps the mode it had.
    QCOMPARE(modeOf(path), existing ? modeBefore : 0600);

    // Appending nothing succeeds and adds nothing, as the content after the next append shows.
    QVERIFY(DebugLog::detail::appendToLogFile(path, QByteArray()));
    QVERIFY(DebugLog::detail::appendToLogFile(path, "more\n"));
    QCOMPARE(readFile(path), expected + "more\n");
}

void TestDebugLog::appendRefuses_data()
{
    QTest::addColumn<Obstacle>("obstacle");

    QTest::newRow("link to a file") << Obstacle::SymlinkToFile;
    QTest::newRow("link to nothing") << Obstacle::DanglingSymlink;
    QTest::newRow("folder") << Obstacle::Directory;
    QTest::newRow("FIFO without a reader") << Obstacle::FIFO;
    QTest::newRow("FIFO with a reader") << Obstacle::FIFOWithReader;
    QTest::newRow("missing folder") << Obstacle::MissingFolder;
    QTest::newRow("no path") << Obstacle::NoPath;
}

void TestDebugLog::appendRefuses()
{
    QFETCH(Obstacle, obstacle);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QString path = dir.filePath(QStringLiteral("tovra.log"));
    const QString target = dir.filePath(QStringLiteral("target"));
    // Stays -1 except in the case with a reader, which tells the guard below whether there is a
    // descriptor to close. The guard is needed because a failing QVERIFY leaves the function
    // early.
    int reader = -1;
    const auto closeReader = qScopeGuard([&reader] {
        if (reader >= 0)
            ::close(reader);
    });
    switch (obstacle) {
    case Obstacle::SymlinkToFile:
        QVERIFY(writeFile(target, "untouched\n"));
        QVERIFY(QFile::link(target, path));
        break;
    // Opening for creation through such a link would make the target, so the test later checks
    // that the target does not exist.
    case Obstacle::DanglingSymlink:
        QVERIFY(QFile::link(target, path));
        break;
    case Obstacle::Directory:
        QVERIFY(QDir().mkdir(path));
        break;
    // A plain open for writing waits here until a reader comes. Logging must fail at once instead,
    // otherwise this row would hang.
    case Obstacle::FIFO:
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        break;
    case Obstacle::FIFOWithReader:
        // With a reader the open succeeds; only the check of the file's type stops the write.
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        // O_NONBLOCK lets the open return although no writer exists yet, and later lets the read
        // return without waiting for data.
        reader = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        QVERIFY(reader >= 0);
        break;
    // The folder is not created for the log: the listing taken before and after has to stay the
    // same.
    case Obstacle::MissingFolder:
        path = dir.filePath(QStringLiteral("missing/tovra.log"));
        break;
    case Obstacle::NoPath:
        path.clear();
        break;
    }
    // QDir::System brings in FIFOs and broken links, which an ordinary listing leaves out. The
    // same function serves both listings, so they can be compared directly.
    const auto entries = [&dir] {
        return QDir(dir.path()).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    };
    const QStringList entriesBefore = entries();

    QVERIFY(!DebugLog::detail::appendToLogFile(path, "entry\n"));

    QCOMPARE(entries(), entriesBefore); // nothing created beside the obstacle
    switch (obstacle) {
    case Obstacle::SymlinkToFile:
        QCOMPARE(readFile(target), QByteArray("untouched\n"));
        QVERIFY(QFileInfo(path).isSymLink());
        break;
    case Obstacle::DanglingSymlink:
        QVERIFY(!QFileInfo::exists(target));
        QVERIFY(QFileInfo(path).isSymLink());
        break;
    case Obstacle::Directory:
        QVERIFY(QDir(path).isEmpty());
        break;
    case Obstacle::FIFOWithReader: {
        char buffer[16];
        // With nothing in the FIFO, read gives 0 when no writer is left and -1 when one still has
        // it open. A positive result would mean that the entry got through.
        QVERIFY(::read(reader, buffer, sizeof buffer) <= 0);
        break;
    }
    // For these the refusal and the unchanged listing above are the whole check.
    case Obstacle::FIFO:
    case Obstacle::MissingFolder:
    case Obstacle::NoPath:
        break;
    }
}

void TestDebugLog::chooseLogFilePath_data()
{
    QTest::addColumn<RuntimeDir>("runtimeDir");
    QTest::addColumn<bool>("usesRuntimeDir");

    QTest::newRow("runtime folder") << RuntimeDir::Existing << true;
    QTest::newRow("unset") << RuntimeDir::Unset << false;
    QTest::newRow("missing runtime folder") << RuntimeDir::Missing << false;
    QTest::newRow("runtime path is a file") << RuntimeDir::RegularFile << false;
    QTest::newRow("relative runtime path") << RuntimeDir::Relative << false;
}

void TestDebugLog::chooseLogFilePath()
{
    QFETCH(RuntimeDir, runtimeDir);
    QFETCH(bool, usesRuntimeDir);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The working directory belongs to the process, so the guard below puts it back even after a
    // failed check. The guard is declared after dir and so runs first, leaving the temporary
    // folder before it is deleted.
    const QString workingDir = QDir::currentPath();
    bool restoreWorkingDir = false;
    const auto restore = qScopeGuard([&] {
        if (restoreWorkingDir)
            QDir::setCurrent(workingDir);
    });
    DebugLog::detail::LogEnvironment environment;
    // The cache folder may not exist yet on a fresh account.
    environment.cacheDir = dir.filePath(QStringLiteral("home/.cache"));
    switch (runtimeDir) {
    case RuntimeDir::Unset:
        break;
    case RuntimeDir::Existing:
        environment.runtimeDir = dir.filePath(QStringLiteral("run"));
        QVERIFY(QDir().mkdir(environment.runtimeDir));
        break;
    // The folder is named but not made. It must not be created on demand, and the cache folder is
    // used instead.
    case RuntimeDir::Missing:
        environment.runtimeDir = dir.filePath(QStringLiteral("run"));
        break;
    case RuntimeDir::RegularFile:
        environment.runtimeDir = dir.filePath(QStringLiteral("run"));
        QVERIFY(writeFile(environment.runtimeDir, "not a folder"));
        break;
    case RuntimeDir::Relative:
        // Relative to the working directory, where such a folder does exist.
        QVERIFY(QDir::setCurrent(dir.path()));
        // Set just after the change has succeeded, so the guard does nothing in the other cases.
        restoreWorkingDir = true;
        QVERIFY(QDir().mkdir(QStringLiteral("run")));
        environment.runtimeDir = QStringLiteral("run");
        break;
    }

    const QString path = DebugLog::detail::chooseLogFilePath(environment);
    const QString folder = environment.cacheDir + QStringLiteral("/Tovra");
    // The runtime folder holds the log directly, and then nothing is made under the cache folder.
    // Otherwise the Tovra folder is created, including the missing home/.cache above it, and is
    // open to its owner alone.
    if (usesRuntimeDir) {
        QCOMPARE(path, environment.runtimeDir + QStringLiteral("/tovra.log"));
        QVERIFY(!QFileInfo::exists(folder));
    } else {
        QCOMPARE(path, folder + QStringLiteral("/tovra.log"));
        QVERIFY(QFileInfo(folder).isDir());
        QCOMPARE(modeOf(folder), 0700);
    }
    QVERIFY(!QFileInfo::exists(path)); // choosing creates no file
}

void TestDebugLog::fallbackFolderFromTheEnvironment()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());

    // A session without XDG_RUNTIME_DIR, with its cache folder moved by XDG_CACHE_HOME.
    const QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR");
    const QByteArray savedCache = qgetenv("XDG_CACHE_HOME");
    // qgetenv gives a null array for a variable that was not set, and such a variable is removed
    // again rather than set to an empty value. XDG_RUNTIME_DIR needs no such case, since
    // initTestCase has set it.
    const auto restore = qScopeGuard([&] {
        qputenv("XDG_RUNTIME_DIR", savedRuntime);
        if (savedCache.isNull())
            qunsetenv("XDG_CACHE_HOME");
        else
            qputenv("XDG_CACHE_HOME", savedCache);
    });
    qunsetenv("XDG_RUNTIME_DIR");
    tovra::test::setEnv("XDG_CACHE_HOME", dir.path());

    // Reads the environment as it is now. DebugLog's own path was fixed earlier, so this change is
    // visible through the detail functions only.
    const DebugLog::detail::LogEnvironment current = DebugLog::detail::LogEnvironment::current();
    QCOMPARE(current.runtimeDir, QString());
    QCOMPARE(current.cacheDir, dir.path());
    QCOMPARE(DebugLog::detail::chooseLogFilePath(current), dir.filePath(QStringLiteral("Tovra/tovra.log")));
    QCOMPARE(modeOf(dir.filePath(QStringLiteral("Tovra"))), 0700);
}

// fileInTheWay is a regular file placed where a folder would be needed, either at Tovra itself or
// at the parent of the cache folder. The first row has no cache folder to try at all.
void TestDebugLog::noLogFilePath_data()
{
    QTest::addColumn<QString>("cacheDir");
    QTest::addColumn<QString>("fileInTheWay");

    QTest::newRow("no cache folder") << QString() << QString();
    QTest::newRow("Tovra is a file") << QStringLiteral("cache") << QStringLiteral("cache/Tovra");
    QTest::newRow("cache folder cannot be made") << QStringLiteral("file/cache") << QStringLiteral("file");
}

void TestDebugLog::noLogFilePath()
{
    QFETCH(QString, cacheDir);
    QFETCH(QString, fileInTheWay);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    DebugLog::detail::LogEnvironment environment;
    if (!cacheDir.isEmpty())
        environment.cacheDir = dir.filePath(cacheDir);
    if (!fileInTheWay.isEmpty()) {
        // Makes the parent first: for cache/Tovra that is the cache folder, for file it is the
        // temporary folder, which already exists and which mkpath accepts.
        QVERIFY(QDir().mkpath(QFileInfo(dir.filePath(fileInTheWay)).path()));
        QVERIFY(writeFile(dir.filePath(fileInTheWay), "a file, not a folder"));
    }

    // Without a private folder there is no file; entries then reach only the system log.
    QCOMPARE(DebugLog::detail::chooseLogFilePath(environment), QString());
}

// Both socket types are tried because finding a listener must work whichever of the two a daemon
// uses.
void TestDebugLog::systemLogSocketIsLookedAtOncePerInterval_data()
{
    QTest::addColumn<int>("type");
    QTest::newRow("datagram socket") << int(SOCK_DGRAM);
    QTest::newRow("stream socket") << int(SOCK_STREAM);
}

void TestDebugLog::systemLogSocketIsLookedAtOncePerInterval()
{
    // Without a daemon the copy to the system log must not try to connect for every message, and
    // a daemon that comes or goes is found within the interval.
    QFETCH(int, type);
    using std::chrono::seconds;
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("log")));
    // The watch is asked with times given by the test, so the thirty seconds below pass without
    // any waiting.
    SystemLog::detail::SocketWatch watch(path, seconds(10));
    const SystemLog::detail::SocketWatch::Clock::time_point start{std::chrono::hours(1)};

    QVERIFY(!watch.listening(start)); // nothing at the path
    int daemon = daemonSocket(path, type);
    QVERIFY(daemon >= 0);
    // Follows the variable and not its present value, so it closes whichever daemon is open at the
    // end. The first one is swapped for -1 when closed, which avoids closing it twice.
    const auto closeDaemon = qScopeGuard([&daemon] {
        if (daemon >= 0)
            ::close(daemon);
    });
    // The last look was at 0 seconds, so at 9 the answer is still the old "no" although the daemon
    // is there. At 10 the interval is over and the path is looked at again.
    QVERIFY(!watch.listening(start + seconds(9))); // not looked at again yet
    QVERIFY(watch.listening(start + seconds(10)));
    ::close(std::exchange(daemon, -1)); // the socket's file stays, nobody takes connections
    // Still the answer from second 10, although the daemon has gone in the meantime.
    QVERIFY(watch.listening(start + seconds(19)));
    // The socket's file exists but nobody is behind it, so a look that merely checked for the file
    // would wrongly say yes.
    QVERIFY(!watch.listening(start + seconds(20)));
    // bind refuses a path that exists, so the old socket's file has to go before a new daemon can
    // take its place.
    QCOMPARE(::unlink(path.constData()), 0);
    daemon = daemonSocket(path, type);
    QVERIFY(daemon >= 0);
    // The look at 20 seconds holds until 30, so the new daemon is not seen yet: a "no" is kept as
    // long as a "yes".
    QVERIFY(!watch.listening(start + seconds(29)));
    QVERIFY(watch.listening(start + seconds(30)));
}

// Needs no display, as it runs on a QCoreApplication. The include below brings in the moc code for
// the class defined in this source file.
QTEST_GUILESS_MAIN(TestDebugLog)
#include "tst_debuglog.moc"
