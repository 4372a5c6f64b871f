#include "platform/terminationsignals.h"

#include "core/text/debuglog.h"
#include "platform/logindlock.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QGuiApplication>
#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <iterator>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tovra {

namespace {

// The pipe from the signal handler to the main thread: [0] is read there, [1] written by the
// handler. Held by at most one TerminationSignals at a time.
int g_pipe[2] = {-1, -1};
std::atomic<bool> g_installed{false};
// The signals that end the process by default and are watched, with their earlier dispositions.
constexpr int kWatched[] = {SIGTERM, SIGINT, SIGHUP};
struct sigaction g_previous[std::size(kWatched)];

QString signalName(int number)
{
    switch (number) {
    case SIGINT:
        return QStringLiteral("SIGINT");
    case SIGHUP:
        return QStringLiteral("SIGHUP");
    default:
        return QStringLiteral("SIGTERM");
    }
}

extern "C" void onTerminationSignal(int number)
{
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    // write(2) is async-signal-safe; a full pipe means a byte is already waiting.
    [[maybe_unused]] const ssize_t written = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}

} // namespace

struct TerminationSignals::Inhibitor
{
    QDBusUnixFileDescriptor fd; // closing it releases the lock
};

TerminationSignals::TerminationSignals(QDBusConnection bus, QObject *parent)
    : QObject(parent)
    , m_bus(std::move(bus))
    , m_inhibitor(std::make_unique<Inhibitor>())
{
    installSignalHandlers();
    watchLogind();
    watchApplication();
}

TerminationSignals::~TerminationSignals()
{
    if (m_ownsHandlers) {
        for (std::size_t i = 0; i < std::size(kWatched); ++i)
            ::sigaction(kWatched[i], &g_previous[i], nullptr);
        delete m_notifier;
        ::close(g_pipe[0]);
        ::close(g_pipe[1]);
        g_pipe[0] = g_pipe[1] = -1;
        g_installed.store(false);
    }
}

bool TerminationSignals::holdsInhibitor() const
{
    return m_inhibitor->fd.isValid();
}

void TerminationSignals::installSignalHandlers()
{
    bool expected = false;
    if (!g_installed.compare_exchange_strong(expected, true))
        return; // another object holds them
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_pipe) != 0) {
        DebugLog::log(QStringLiteral("termination: no signal pipe (%1)").arg(QString::fromLocal8Bit(strerror(errno))));
        g_installed.store(false);
        return;
    }
    struct sigaction action = {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(kWatched); ++i)
        ::sigaction(kWatched[i], &action, &g_previous[i]);
    m_notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &TerminationSignals::readSignalPipe);
    m_ownsHandlers = true;
}

void TerminationSignals::readSignalPipe()
{
    unsigned char byte = 0;
    int number = 0;
    while (::read(g_pipe[0], &byte, 1) == 1)
        number = number ? number : byte;
    if (number == 0)
        return;
    // A second signal takes the default action: ends the process at once.
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    for (const int watched : kWatched)
        ::sigaction(watched, &fallback, nullptr);
    fire(signalName(number), true);
}

void TerminationSignals::watchLogind()
{
    if (!m_bus.isConnected())
        return;
    const QString service = QString::fromLatin1(loginService);
    const QString path = QString::fromLatin1(loginPath);
    const QString manager = QString::fromLatin1(loginManager);
    m_bus.connect(service, path, manager, QStringLiteral("PrepareForShutdown"), this, SLOT(prepareForShutdown(bool)));
    m_sessionID = qEnvironmentVariable("XDG_SESSION_ID");
    if (!m_sessionID.isEmpty())
        m_bus.connect(service, path, manager, QStringLiteral("SessionRemoved"), this,
                      SLOT(sessionRemoved(QDBusMessage)));

    // A delay lock: logind waits for us (a few seconds at most) before it shuts down.
    Logind::requestDelayLock(m_bus, QStringLiteral("shutdown"), QStringLiteral("Saving the live session"), this,
                             [this](const QDBusUnixFileDescriptor &lock, const QString &error) {
                                 if (!lock.isValid()) {
                                     DebugLog::log(
                                         QStringLiteral("termination: no shutdown inhibitor (%1)").arg(error));
                                     return;
                                 }
                                 if (!m_fired)
                                     m_inhibitor->fd = lock;
                             });
}

void TerminationSignals::watchApplication()
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app)
        return;
    connect(app, &QCoreApplication::aboutToQuit, this, [this] { fire(QStringLiteral("quit"), false); });
    if (auto *gui = qobject_cast<QGuiApplication *>(app)) {
        // The session manager ends the desktop session: the last chance to save.
        connect(gui, &QGuiApplication::commitDataRequest, this,
                [this](QSessionManager &) { fire(QStringLiteral("commit-data"), false); });
    }
}

void TerminationSignals::prepareForShutdown(bool start)
{
    if (start)
        fire(QStringLiteral("shutdown"), true);
}

void TerminationSignals::sessionRemoved(const QDBusMessage &message)
{
    // SessionRemoved(s id, o path)
    const QVariantList args = message.arguments();
    if (!args.isEmpty() && args.first().toString() == m_sessionID)
        fire(QStringLiteral("session-removed"), true);
}

void TerminationSignals::fire(const QString &reason, bool quit)
{
    if (m_fired)
        return;
    m_fired = true;
    m_quitRequested = quit;
    DebugLog::log(QStringLiteral("termination: ") + reason);
    Q_EMIT terminating(reason);
    // The last work is done: logind may go on.
    m_inhibitor->fd = QDBusUnixFileDescriptor();
}

} // namespace tovra
