#include "audio/audiosourceclassifier.h"
#include "audio/audiosourceprobe.h"
#include "core/text/debuglog.h"
#include "testsupport.h"

#include <QHash>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>

#include <mutex>

using namespace tovra;

namespace {

using Kind = AudioSourceKind;

OutputApp app(qint64 pid, std::optional<QString> appID, std::optional<QString> name = std::nullopt,
              std::optional<QString> binary = std::nullopt)
{
    OutputApp result;
    result.pid = pid;
    result.processIDs = {pid};
    result.appID = std::move(appID);
    result.name = std::move(name);
    result.binary = std::move(binary);
    return result;
}

AudioSourceObservation observation(std::optional<QString> appID, std::optional<QString> name, Kind kind, qint64 samples,
                                   std::optional<QString> pageTitle = std::nullopt)
{
    AudioSourceObservation result;
    result.appID = std::move(appID);
    result.name = std::move(name);
    result.kind = kind;
    result.samples = samples;
    result.pageTitle = std::move(pageTitle);
    return result;
}

// What the listers say at one poll.
struct Poll
{
    QList<OutputApp> apps;
    QHash<qint64, QString> titles; // process → its front window's title
    bool fails = false;
};

// The sound server's side: the applications set by the test, or a failure. A test may hold the
// call (hold()) to see what happens while a poll waits for the server.
class FakeOutputApps final : public OutputAppLister
{
public:
    Result<QList<OutputApp>> currentOutputApps() override
    {
        const int inside = ++m_inside;
        int most = m_mostInside.load();
        while (inside > most && !m_mostInside.compare_exchange_weak(most, inside)) {}
        m_entered.release();
        if (m_holding)
            m_release.acquire();
        --m_inside;
        std::lock_guard lock(m_mutex);
        ++m_calls;
        if (m_poll.fails)
            return Error{QStringLiteral("server gone"), 1};
        return m_poll.apps;
    }

    void set(const Poll &poll)
    {
        std::lock_guard lock(m_mutex);
        m_poll = poll;
    }
    int calls()
    {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }
    // The most calls that were ever running at once.
    int mostAtOnce() const { return m_mostInside.load(); }
    // Calls from now on wait for release(); waitForCall() returns once one has begun.
    void hold() { m_holding = true; }
    void waitForCall() { m_entered.acquire(); }
    void release()
    {
        m_holding = false;
        m_release.release();
    }

private:
    std::mutex m_mutex;
    Poll m_poll;
    int m_calls = 0;
    std::atomic<bool> m_holding{false};
    std::atomic<int> m_inside{0};
    std::atomic<int> m_mostInside{0};
    QSemaphore m_entered;
    QSemaphore m_release;
};

class FakeWindows final : public WindowTitleLister
{
public:
    std::optional<QString> frontWindowTitle(const QList<qint64> &processIDs) override
    {
        std::lock_guard lock(m_mutex);
        m_asked.append(processIDs);
        for (const qint64 pid : processIDs) {
            if (m_titles.contains(pid))
                return m_titles.value(pid);
        }
        return std::nullopt;
    }

    void set(const QHash<qint64, QString> &titles)
    {
        std::lock_guard lock(m_mutex);
        m_titles = titles;
    }
    QList<QList<qint64>> asked()
    {
        std::lock_guard lock(m_mutex);
        return m_asked;
    }

private:
    std::mutex m_mutex;
    QHash<qint64, QString> m_titles;
    QList<QList<qint64>> m_asked;
};

} // namespace

Q_DECLARE_METATYPE(std::optional<QString>)
Q_DECLARE_METATYPE(AudioSourceKind)
Q_DECLARE_METATYPE(std::optional<AudioSourceKind>)
Q_DECLARE_METATYPE(QList<Poll>)
Q_DECLARE_METATYPE(AudioSourceObservation)

namespace QTest {

template<>
char *toString(const std::optional<QString> &value)
{
    return value ? toString(QStringLiteral("\"%1\"").arg(*value)) : qstrdup("none");
}

template<>
char *toString(const AudioSourceObservation &o)
{
    return toString(QStringLiteral("{%1, %2, %3, %4, %5}")
                        .arg(o.appID.value_or(QStringLiteral("(none)")), o.name.value_or(QStringLiteral("(none)")),
                             audioSourceKindText(o.kind), QString::number(o.samples),
                             o.pageTitle.value_or(QStringLiteral("(none)"))));
}

} // namespace QTest

class TestAudioSources : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void kindForAppID_data();
    void kindForAppID();
    void everyTableEntryMatches();
    void kindForWindowTitle_data();
    void kindForWindowTitle();
    void linuxIdentifiers_data();
    void linuxIdentifiers();
    void appName_data();
    void appName();

    void polls_data();
    void polls();
    void startWhileSamplingKeepsTheTally();
    void stopKeepsTheTallyAndStartEmptiesIt();
    void pollWaitingForTheServer();
    void destroyedWhileAPollWaits();
    void dominant_data();
    void dominant();

private:
    // Starts (the first poll) or moves the clock on to the next poll, and waits until it is in.
    bool nextPoll(AudioSourceProbe &probe, VirtualClock &clock);
    // The probe's own debug-log lines, without the mark ("AudioSrc: ...").
    QStringList takeLogLines() { return m_log.takeDebugMessages(u"AudioSrc: "); }

    QTemporaryDir m_runtimeDir;
    test::SystemLogCapture m_log;
};

void TestAudioSources::initTestCase()
{
    // The debug log goes to a folder of the test's own, and its lines are taken from the system
    // log's copy.
    QVERIFY(m_runtimeDir.isValid());
    test::setEnv("XDG_RUNTIME_DIR", m_runtimeDir.path());
}

void TestAudioSources::cleanupTestCase()
{
    DebugLog::flush();
}

void TestAudioSources::init()
{
    takeLogLines();
}

bool TestAudioSources::nextPoll(AudioSourceProbe &probe, VirtualClock &clock)
{
    QSignalSpy polled(&probe, &AudioSourceProbe::polled);
    if (probe.isSampling())
        clock.advanceSeconds(3);
    else
        probe.start(3);
    return test::spinUntil([&] { return polled.count() > 0; }) && polled.count() == 1;
}

// ---- Classifier -----------------------------------------------------------------------------

void TestAudioSources::kindForAppID_data()
{
    QTest::addColumn<std::optional<QString>>("id");
    QTest::addColumn<AudioSourceKind>("kind");

    QTest::newRow("none") << std::optional<QString>() << Kind::Other;
    QTest::newRow("empty") << std::optional<QString>(QString()) << Kind::Other;
    QTest::newRow("Chrome") << std::optional<QString>(QStringLiteral("com.google.Chrome")) << Kind::Browser;
    QTest::newRow("Teams 2") << std::optional<QString>(QStringLiteral("com.microsoft.teams2")) << Kind::Conferencing;
    QTest::newRow("Zoom, by prefix") << std::optional<QString>(QStringLiteral("us.zoom.xos.extra"))
                                     << Kind::Conferencing;
    QTest::newRow("Zoom's name continued") << std::optional<QString>(QStringLiteral("us.zoom.xosx")) << Kind::Other;
    QTest::newRow("upper case") << std::optional<QString>(QStringLiteral("COM.SPOTIFY.CLIENT")) << Kind::Media;
    QTest::newRow("WebKit process") << std::optional<QString>(QStringLiteral("com.apple.WebKit.GPU")) << Kind::Browser;
    QTest::newRow("Discord") << std::optional<QString>(QStringLiteral("com.hnc.Discord")) << Kind::Conferencing;
    QTest::newRow("unknown") << std::optional<QString>(QStringLiteral("org.gnome.Totem")) << Kind::Other;
    QTest::newRow("a table's prefix alone") << std::optional<QString>(QStringLiteral("com.apple")) << Kind::Other;
}

void TestAudioSources::kindForAppID()
{
    QFETCH(std::optional<QString>, id);
    QFETCH(AudioSourceKind, kind);
    QCOMPARE(AudioSourceClassifier::kindForAppID(id), kind);
}

void TestAudioSources::everyTableEntryMatches()
{
    const std::pair<std::span<const QStringView>, Kind> tables[] = {
        {AudioSourceClassifier::conferencingIDs(), Kind::Conferencing},
        {AudioSourceClassifier::browserIDs(), Kind::Browser},
        {AudioSourceClassifier::mediaIDs(), Kind::Media},
    };
    for (const auto &[table, kind] : tables) {
        for (const QStringView entry : table) {
            const QString id = entry.toString();
            QCOMPARE(id, id.toLower());
            QCOMPARE(AudioSourceClassifier::kindForAppID(id), kind);
            QCOMPARE(AudioSourceClassifier::kindForAppID(id.toUpper()), kind);
            QCOMPARE(AudioSourceClassifier::kindForAppID(id + QStringLiteral(".sub")), kind);
        }
    }
    for (const QStringView hint : AudioSourceClassifier::mediaTitleHints()) {
        QCOMPARE(hint.toString(), hint.toString().toLower());
        QCOMPARE(AudioSourceClassifier::kindForWindowTitle(QStringLiteral("x ") + hint.toString().toUpper()),
                 std::optional(Kind::Media));
    }
    for (const QStringView hint : AudioSourceClassifier::conferencingTitleHints()) {
        QCOMPARE(AudioSourceClassifier::kindForWindowTitle(hint.toString() + QStringLiteral(" YouTube")),
                 std::optional(Kind::Conferencing));
    }
}

void TestAudioSources::kindForWindowTitle_data()
{
    QTest::addColumn<QString>("title");
    QTest::addColumn<std::optional<AudioSourceKind>>("kind");

    const std::optional<Kind> none;
    const std::optional<Kind> conferencing = Kind::Conferencing;
    const std::optional<Kind> media = Kind::Media;
    QTest::newRow("Meet") << QStringLiteral("Standup - Google Meet - Google Chrome") << conferencing;
    QTest::newRow("Meet in capitals") << QStringLiteral("GOOGLE MEET") << conferencing;
    QTest::newRow("Meet's code title") << QStringLiteral("Meet - abc-defg-hij") << conferencing;
    QTest::newRow("Teams in a browser") << QStringLiteral("Chat | Teams") << conferencing;
    QTest::newRow("Zoom web client") << QStringLiteral("Zoom Meeting") << conferencing;
    QTest::newRow("meeting wins over a video site") << QStringLiteral("YouTube - Jitsi Meet") << conferencing;
    QTest::newRow("YouTube") << QStringLiteral("Lo-fi beats - YouTube — Mozilla Firefox") << media;
    QTest::newRow("Japanese site") << QStringLiteral("ニコニコ動画") << media;
    QTest::newRow("hint with a sign") << QStringLiteral("Disney+ | Home") << media;
    QTest::newRow("hint in two scripts") << QStringLiteral("dアニメストア") << media;
    QTest::newRow("a word that only starts like one") << QStringLiteral("Meeting notes - Google Docs") << none;
    QTest::newRow("empty") << QString() << none;
}

void TestAudioSources::kindForWindowTitle()
{
    QFETCH(QString, title);
    QFETCH(std::optional<AudioSourceKind>, kind);
    QCOMPARE(AudioSourceClassifier::kindForWindowTitle(title), kind);
}

void TestAudioSources::linuxIdentifiers_data()
{
    QTest::addColumn<std::optional<QString>>("appID");
    QTest::addColumn<std::optional<QString>>("binary");
    QTest::addColumn<std::optional<QString>>("expected"); // normalized
    QTest::addColumn<AudioSourceKind>("kind");

    using Id = std::optional<QString>;
    const Id none;
    const std::pair<const char *, const char *> programs[] = {
        {"firefox", "org.mozilla.firefox"},
        {"firefox-esr", "org.mozilla.firefox"},
        {"chromium", "com.google.Chrome"},
        {"chromium-browser", "com.google.Chrome"},
        {"chrome", "com.google.Chrome"},
        {"google-chrome", "com.google.Chrome"},
        {"google-chrome-stable", "com.google.Chrome"},
        {"brave", "com.brave.Browser"},
        {"brave-browser", "com.brave.Browser"},
        {"microsoft-edge", "com.microsoft.edgemac"},
        {"opera", "com.operasoftware.Opera"},
        {"vivaldi", "com.vivaldi.Vivaldi"},
        {"zoom", "us.zoom.xos"},
        {"ZoomLauncher", "us.zoom.xos"},
        {"teams", "com.microsoft.teams"},
        {"teams-for-linux", "com.microsoft.teams"},
        {"slack", "com.tinyspeck.slackmacgap"},
        {"discord", "com.hnc.Discord"},
        {"spotify", "com.spotify.client"},
        {"vlc", "org.videolan.vlc"},
        {"webex", "com.cisco.webexmeetingsapp"},
    };
    for (const auto &[program, id] : programs) {
        const QString appID = QString::fromLatin1(id);
        QTest::addRow("program %s", program)
            << none << Id(QString::fromLatin1(program)) << Id(appID) << AudioSourceClassifier::kindForAppID(appID);
        QVERIFY(AudioSourceClassifier::kindForAppID(appID) != Kind::Other);
    }
    QTest::newRow("program by path") << none << Id(QStringLiteral("/usr/lib/firefox/firefox"))
                                     << Id(QStringLiteral("org.mozilla.firefox")) << Kind::Browser;
    QTest::newRow("Flatpak id wins over the program")
        << Id(QStringLiteral("com.spotify.Client")) << Id(QStringLiteral("spotify"))
        << Id(QStringLiteral("com.spotify.Client")) << Kind::Media;
    QTest::newRow("Flatpak id of another build")
        << Id(QStringLiteral("org.chromium.Chromium")) << Id(QStringLiteral("chrome"))
        << Id(QStringLiteral("com.google.Chrome")) << Kind::Browser;
    QTest::newRow("helper under its application") << Id(QStringLiteral("com.google.Chrome.helper")) << none
                                                  << Id(QStringLiteral("com.google.Chrome")) << Kind::Browser;
    QTest::newRow("helper in any case, the rest kept") << Id(QStringLiteral("com.Example.Player.HELPER.GPU")) << none
                                                       << Id(QStringLiteral("com.Example.Player")) << Kind::Other;
    QTest::newRow("bare identifier of a known program")
        << Id(QStringLiteral("firefox")) << none << Id(QStringLiteral("org.mozilla.firefox")) << Kind::Browser;
    QTest::newRow("bare identifier of another program")
        << Id(QStringLiteral("mpv")) << Id(QStringLiteral("mpv")) << Id(QStringLiteral("mpv")) << Kind::Other;
    QTest::newRow("empty identifier, known program")
        << Id(QString()) << Id(QStringLiteral("vlc")) << Id(QStringLiteral("org.videolan.vlc")) << Kind::Media;
    QTest::newRow("unknown program") << none << Id(QStringLiteral("mpv")) << none << Kind::Other;
    QTest::newRow("nothing known") << none << none << none << Kind::Other;
}

void TestAudioSources::linuxIdentifiers()
{
    QFETCH(std::optional<QString>, appID);
    QFETCH(std::optional<QString>, binary);
    QFETCH(std::optional<QString>, expected);
    QFETCH(AudioSourceKind, kind);

    std::optional<QString> id = AudioSourceClassifier::resolvedAppID(appID, binary);
    if (id)
        id = AudioSourceClassifier::normalizedAppID(*id);
    QCOMPARE(id, expected);
    QCOMPARE(AudioSourceClassifier::kindForAppID(id), kind);
}

void TestAudioSources::appName_data()
{
    QTest::addColumn<std::optional<QString>>("listed");
    QTest::addColumn<std::optional<QString>>("binary");
    QTest::addColumn<std::optional<QString>>("name");

    using Name = std::optional<QString>;
    QTest::newRow("listed name") << Name(QStringLiteral("Firefox")) << Name(QStringLiteral("firefox"))
                                 << Name(QStringLiteral("Firefox"));
    QTest::newRow("program instead") << Name() << Name(QStringLiteral("firefox")) << Name(QStringLiteral("firefox"));
    QTest::newRow("empty name, program path")
        << Name(QString()) << Name(QStringLiteral("/usr/bin/vlc")) << Name(QStringLiteral("vlc"));
    QTest::newRow("neither") << Name() << Name(QString()) << Name();
}

void TestAudioSources::appName()
{
    QFETCH(std::optional<QString>, listed);
    QFETCH(std::optional<QString>, binary);
    QFETCH(std::optional<QString>, name);
    QCOMPARE(AudioSourceClassifier::appName(listed, binary), name);
}

// ---- Probe ----------------------------------------------------------------------------------

void TestAudioSources::polls_data()
{
    QTest::addColumn<QList<Poll>>("polls");
    QTest::addColumn<QList<AudioSourceObservation>>("observations");
    QTest::addColumn<QStringList>("log");

    using Id = std::optional<QString>;
    const Id none;
    const OutputApp vlc = app(10, QStringLiteral("org.videolan.vlc"), QStringLiteral("VLC"));
    const OutputApp spotify = app(11, none, QStringLiteral("Spotify"), QStringLiteral("spotify"));
    const OutputApp chrome = app(20, QStringLiteral("com.google.Chrome.helper"), QStringLiteral("Google Chrome"));

    QTest::newRow("three polls of one application")
        << QList<Poll>{{{vlc}}, {{vlc}}, {{vlc}}}
        << QList<AudioSourceObservation>{observation(QStringLiteral("org.videolan.vlc"), QStringLiteral("VLC"),
                                                     Kind::Media, 3)}
        << QStringList(3, QStringLiteral("AudioSrc: 出力中=1 [VLC[media]]"));

    // A title seen at the second poll stays when the third sees none; the kind follows each poll.
    const QString meet = QStringLiteral("Standup - GOOGLE MEET");
    QTest::newRow("browser helper, then a meeting in its window")
        << QList<Poll>{{{chrome}}, {{chrome}, {{20, meet}}}, {{chrome}}}
        << QList<AudioSourceObservation>{observation(QStringLiteral("com.google.Chrome"),
                                                     QStringLiteral("Google Chrome"), Kind::Browser, 3, meet)}
        << QStringList{QStringLiteral("AudioSrc: 出力中=1 [Google Chrome[browser]]"),
                       QStringLiteral("AudioSrc: 出力中=1 [Google Chrome[conferencing]]"),
                       QStringLiteral("AudioSrc: 出力中=1 [Google Chrome[browser]]")};

    QTest::newRow("browser with a meeting title at the last poll")
        << QList<Poll>{{{chrome}}, {{chrome}, {{20, meet}}}}
        << QList<AudioSourceObservation>{observation(QStringLiteral("com.google.Chrome"),
                                                     QStringLiteral("Google Chrome"), Kind::Conferencing, 2, meet)}
        << QStringList{QStringLiteral("AudioSrc: 出力中=1 [Google Chrome[browser]]"),
                       QStringLiteral("AudioSrc: 出力中=1 [Google Chrome[conferencing]]")};

    // Without an identifier the key is the process; a name turns up later and then stays.
    QTest::newRow("application without an identifier")
        << QList<Poll>{{{app(31, none)}},
                       {{app(31, none, QStringLiteral("mystery"))}},
                       {{app(31, none, QStringLiteral("renamed"))}}}
        << QList<AudioSourceObservation>{observation(none, QStringLiteral("mystery"), Kind::Other, 3)}
        << QStringList{QStringLiteral("AudioSrc: 出力中=1 [pid:31[other]]"),
                       QStringLiteral("AudioSrc: 出力中=1 [mystery[other]]"),
                       QStringLiteral("AudioSrc: 出力中=1 [renamed[other]]")};

    QTest::newRow("an identifier that normalizes to nothing has the empty key")
        << QList<Poll>{{{app(40, QStringLiteral(".helper")), app(41, QStringLiteral(".Helper.x"))}}}
        << QList<AudioSourceObservation>{observation(QString(), none, Kind::Other, 1)}
        << QStringList{QStringLiteral("AudioSrc: 出力中=1 [pid:40[other]]")};

    // Two processes of one browser: one sample, and the windows of both are looked at.
    QTest::newRow("streams of one application count once per poll")
        << QList<Poll>{{{app(50, none, QStringLiteral("Firefox"), QStringLiteral("firefox")),
                         app(51, none, none, QStringLiteral("firefox-esr"))},
                        {{51, QStringLiteral("Song - YouTube — Mozilla Firefox")}}}}
        << QList<AudioSourceObservation>{observation(QStringLiteral("org.mozilla.firefox"), QStringLiteral("Firefox"),
                                                     Kind::Media, 1,
                                                     QStringLiteral("Song - YouTube — Mozilla Firefox"))}
        << QStringList{QStringLiteral("AudioSrc: 出力中=1 [Firefox[media]]")};

    // Equal counts keep the order of first appearance; more samples go first.
    QTest::newRow("most samples first")
        << QList<Poll>{{{vlc}}, {{spotify, vlc}}, {{spotify, vlc}}, {{spotify}}, {{chrome, spotify}}}
        << QList<AudioSourceObservation>{observation(QStringLiteral("com.spotify.client"), QStringLiteral("Spotify"),
                                                     Kind::Media, 4),
                                         observation(QStringLiteral("org.videolan.vlc"), QStringLiteral("VLC"),
                                                     Kind::Media, 3),
                                         observation(QStringLiteral("com.google.Chrome"),
                                                     QStringLiteral("Google Chrome"), Kind::Browser, 1)}
        << QStringList{QStringLiteral("AudioSrc: 出力中=1 [VLC[media]]"),
                       QStringLiteral("AudioSrc: 出力中=2 [Spotify[media], VLC[media]]"),
                       QStringLiteral("AudioSrc: 出力中=2 [Spotify[media], VLC[media]]"),
                       QStringLiteral("AudioSrc: 出力中=1 [Spotify[media]]"),
                       QStringLiteral("AudioSrc: 出力中=2 [Google Chrome[browser], Spotify[media]]")};

    QTest::newRow("nothing playing") << QList<Poll>{{}} << QList<AudioSourceObservation>{}
                                     << QStringList{QStringLiteral("AudioSrc: 出力中=0 []")};

    // A failing server is reported once per run of failures; every poll still writes its line.
    Poll failing;
    failing.fails = true;
    QTest::newRow("server failing, then answering")
        << QList<Poll>{failing, failing, {{vlc}}, failing}
        << QList<AudioSourceObservation>{observation(QStringLiteral("org.videolan.vlc"), QStringLiteral("VLC"),
                                                     Kind::Media, 1)}
        << QStringList{QStringLiteral("AudioSrc: 出力中のアプリを取得できません: server gone"),
                       QStringLiteral("AudioSrc: 出力中=0 []"),
                       QStringLiteral("AudioSrc: 出力中=0 []"),
                       QStringLiteral("AudioSrc: 出力中=1 [VLC[media]]"),
                       QStringLiteral("AudioSrc: 出力中のアプリを取得できません: server gone"),
                       QStringLiteral("AudioSrc: 出力中=0 []")};
}

void TestAudioSources::polls()
{
    QFETCH(QList<Poll>, polls);
    QFETCH(QList<AudioSourceObservation>, observations);
    QFETCH(QStringList, log);

    auto apps = std::make_shared<FakeOutputApps>();
    auto windows = std::make_shared<FakeWindows>();
    VirtualClock clock;
    AudioSourceProbe probe(apps, windows, clock);

    for (int i = 0; i < polls.size(); ++i) {
        apps->set(polls.at(i));
        windows->set(polls.at(i).titles);
        QVERIFY2(nextPoll(probe, clock), qPrintable(QStringLiteral("poll %1").arg(i)));
    }

    QCOMPARE(apps->calls(), polls.size());
    QCOMPARE(probe.observations(), observations);
    QCOMPARE(takeLogLines(), log);
    // Only browsers are looked up by window, each with all of its processes.
    for (const QList<qint64> &asked : windows->asked())
        QVERIFY(asked == QList<qint64>{20} || asked == (QList<qint64>{50, 51}));
}

void TestAudioSources::startWhileSamplingKeepsTheTally()
{
    auto apps = std::make_shared<FakeOutputApps>();
    VirtualClock clock;
    AudioSourceProbe probe(apps, std::make_shared<FakeWindows>(), clock);
    apps->set({{app(10, QStringLiteral("org.videolan.vlc"))}});
    QVERIFY(nextPoll(probe, clock));
    QVERIFY(nextPoll(probe, clock));

    probe.start(3);
    // Whatever a second start might have begun would be in by now.
    clock.settle();
    QThreadPool::globalInstance()->waitForDone();
    mainthread::drain();
    QCOMPARE(apps->calls(), 2);
    QCOMPARE(probe.observations().value(0).samples, 2);

    QVERIFY(nextPoll(probe, clock));
    QCOMPARE(probe.observations().value(0).samples, 3);
    QCOMPARE(apps->calls(), 3);
}

void TestAudioSources::stopKeepsTheTallyAndStartEmptiesIt()
{
    auto apps = std::make_shared<FakeOutputApps>();
    VirtualClock clock;
    AudioSourceProbe probe(apps, std::make_shared<FakeWindows>(), clock);
    apps->set({{app(10, QStringLiteral("org.videolan.vlc"))}});
    QVERIFY(nextPoll(probe, clock));
    QVERIFY(nextPoll(probe, clock));

    probe.stop();
    QVERIFY(!probe.isSampling());
    QCOMPARE(clock.pendingTimers(), 0);
    clock.advanceSeconds(30);
    QThreadPool::globalInstance()->waitForDone();
    mainthread::drain();
    QCOMPARE(apps->calls(), 2);
    QCOMPARE(probe.observations().value(0).samples, 2);

    apps->set({{app(11, QStringLiteral("com.spotify.Client"))}});
    QVERIFY(nextPoll(probe, clock));
    QCOMPARE(
        probe.observations(),
        QList<AudioSourceObservation>{observation(QStringLiteral("com.spotify.Client"), std::nullopt, Kind::Media, 1)});

    probe.reset();
    QCOMPARE(probe.observations(), QList<AudioSourceObservation>{});
    QVERIFY(probe.isSampling());
}

void TestAudioSources::pollWaitingForTheServer()
{
    auto apps = std::make_shared<FakeOutputApps>();
    VirtualClock clock;
    AudioSourceProbe probe(apps, std::make_shared<FakeWindows>(), clock);
    QSignalSpy polled(&probe, &AudioSourceProbe::polled);
    apps->set({{app(10, QStringLiteral("org.videolan.vlc"))}});
    apps->hold();
    probe.start(3);
    clock.settle();
    apps->waitForCall();

    // Polls that fall due while one waits are skipped, not queued behind it.
    clock.advanceSeconds(3);
    clock.advanceSeconds(3);
    apps->release();
    QVERIFY(test::spinUntil([&] { return polled.count() == 1; }));
    QCOMPARE(probe.observations().value(0).samples, 1);
    QCOMPARE(apps->calls(), 1);

    // A poll dropped by stop() is not counted, even when its answer comes after a new start;
    // the new start's own poll waits for it and then counts.
    QThreadPool::globalInstance()->waitForDone();
    apps->hold();
    clock.advanceSeconds(3);
    apps->waitForCall();
    probe.stop();
    probe.start(3);
    mainthread::drain();
    // The new poll waits for the dropped one before it starts a job of its own. A second job
    // would wait in the held lister, so the count would stay above one; a pool thread that has
    // just ended its job may still be counted for a moment on a loaded machine.
    const bool oneJob = test::spinUntil([] { return QThreadPool::globalInstance()->activeThreadCount() == 1; }, 2000);
    if (!oneJob)
        apps->release(); // let the held calls end, so that a failure ends the test too
    QVERIFY(oneJob);
    QCOMPARE(QThreadPool::globalInstance()->activeThreadCount(), 1);
    apps->release();
    QVERIFY(test::spinUntil([&] { return polled.count() == 2; }));
    QThreadPool::globalInstance()->waitForDone();
    mainthread::drain();
    QCOMPARE(polled.count(), 2);
    QCOMPARE(apps->calls(), 3);
    QCOMPARE(apps->mostAtOnce(), 1);
    QCOMPARE(probe.observations().value(0).samples, 1);
}

void TestAudioSources::destroyedWhileAPollWaits()
{
    auto apps = std::make_shared<FakeOutputApps>();
    VirtualClock clock;
    auto probe = std::make_unique<AudioSourceProbe>(apps, std::make_shared<FakeWindows>(), clock);
    apps->set({{app(10, QStringLiteral("org.videolan.vlc"))}});
    apps->hold();
    probe->start(3);
    clock.settle();
    apps->waitForCall();

    probe.reset();
    QCOMPARE(clock.pendingTimers(), 0);
    apps->release();
    // The answer arrives for a probe that is gone; the sanitizer build sees any use of it.
    QThreadPool::globalInstance()->waitForDone();
    mainthread::drain();
    QCOMPARE(apps->calls(), 1);
    QCOMPARE(takeLogLines(), QStringList());
}

void TestAudioSources::dominant_data()
{
    QTest::addColumn<QList<AudioSourceObservation>>("list");
    QTest::addColumn<int>("expected"); // index into list; -1: none

    const auto named = [](const char *name, qint64 samples) {
        return observation(QString::fromLatin1(name), std::nullopt, Kind::Other, samples);
    };
    QTest::newRow("first of the largest") << QList{named("A", 5), named("B", 7), named("C", 7)} << 1;
    QTest::newRow("largest last") << QList{named("A", 1), named("B", 2), named("C", 3)} << 2;
    QTest::newRow("all equal") << QList{named("A", 0), named("B", 0)} << 0;
    QTest::newRow("empty") << QList<AudioSourceObservation>{} << -1;
}

void TestAudioSources::dominant()
{
    QFETCH(QList<AudioSourceObservation>, list);
    QFETCH(int, expected);
    const std::optional<AudioSourceObservation> found = AudioSourceProbe::dominant(list);
    if (expected < 0)
        QVERIFY(!found);
    else
        QCOMPARE(found, std::optional(list.at(expected)));
}

QTEST_GUILESS_MAIN(TestAudioSources)
#include "tst_audiosources.moc"
