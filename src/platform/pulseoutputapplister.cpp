/*
 * Lists the playback streams that are not corked and works out which program each belongs to.
 * currentOutputApps() opens a new connection for the call, and onSinkInput() copies the server's
 * answers into a Collected while the connection waits. Only then does the loop leave out our own
 * streams and complete the others from /proc. One deadline covers connecting and listing, but not
 * the /proc reads. A detail that cannot be found leaves its field unset and does not fail the
 * list.
 */
#include "platform/pulseoutputapplister.h"

#include "platform/pulseconnection.h"

#include <QCoreApplication>
#include <QFile>
#include <QHash>

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/proplist.h>

#include <algorithm>
#include <utility>

namespace tovra {

namespace {

// A process's parent, from /proc/<pid>/stat; -1 when it cannot be read.
qint64 parentOf(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray stat = file.readAll();
    // "pid (name) state ppid …": the name may hold spaces and parentheses, so count from the
    // last ')'.
    const qsizetype close = stat.lastIndexOf(')');
    if (close < 0)
        return -1;
    // For "42 (a) b) S 7 1" the text after the last ')' is " S 7 1"; simplified() drops the
    // leading space, so field 0 is the state "S" and field 1 the parent 7.
    const QList<QByteArray> fields = stat.mid(close + 1).simplified().split(' ');
    if (fields.size() < 2)
        return -1;
    bool ok = false;
    const qint64 parent = fields.at(1).toLongLong(&ok);
    return ok ? parent : -1;
}

QString executableOf(qint64 pid)
{
    // Empty when the link cannot be read, for instance because the process has ended; callers must
    // not take two empty results for the same program.
    return QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid));
}

std::optional<QString> textProperty(const pa_proplist *properties, const char *key)
{
    const char *value = properties ? pa_proplist_gets(properties, key) : nullptr;
    // An empty property counts as missing, so it cannot win over a fallback.
    if (!value || !*value)
        return std::nullopt;
    return QString::fromUtf8(value);
}

qint64 pidProperty(const pa_proplist *properties)
{
    const std::optional<QString> text = textProperty(properties, PA_PROP_APPLICATION_PROCESS_ID);
    bool ok = false;
    const qint64 pid = text ? text->toLongLong(&ok) : -1;
    // Missing text leaves ok false, and "abc", "0" and "-5" are refused too, so a result other
    // than -1 is a positive process id.
    return ok && pid > 0 ? pid : -1;
}

// One playing stream as the server described it; the rest of OutputApp is filled in afterwards,
// outside the server's callback.
struct Stream
{
    qint64 pid = -1;
    std::optional<QString> applicationID;
    std::optional<QString> portalAppID;
    std::optional<QString> name;
    std::optional<QString> binary;
};

// Filled by onSinkInput() through its userdata pointer, so it must outlive the list operation.
struct Collected
{
    QList<Stream> streams;
    bool listFailed = false;
};

void onSinkInput(pa_context *, const pa_sink_input_info *info, int eol, void *userdata)
{
    auto *collected = static_cast<Collected *>(userdata);
    // libpulse calls this once per stream with eol 0, then once with a positive eol, or with a
    // negative one on an error. The operation can still end as done after an error, hence the
    // separate flag.
    if (eol < 0) {
        collected->listFailed = true;
        return;
    }
    // A corked stream is paused and plays nothing.
    if (eol > 0 || !info || info->corked)
        return;
    Stream stream;
    stream.pid = pidProperty(info->proplist);
    stream.applicationID = textProperty(info->proplist, PA_PROP_APPLICATION_ID);
    // PipeWire's server names the Flatpak application it let through its portal.
    stream.portalAppID = textProperty(info->proplist, "pipewire.access.portal.app_id");
    stream.name = textProperty(info->proplist, PA_PROP_APPLICATION_NAME);
    stream.binary = textProperty(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
    collected->streams.append(std::move(stream));
}

} // namespace

PulseOutputAppLister::PulseOutputAppLister()
    : PulseOutputAppLister(Options())
{}

PulseOutputAppLister::PulseOutputAppLister(Options options)
    : m_options(std::move(options))
{
    // A negative ownPID stands for this process; after this the value is never negative, so it
    // cannot match a stream whose pid is the unknown -1.
    if (m_options.ownPID < 0)
        m_options.ownPID = QCoreApplication::applicationPid();
}

Result<QList<OutputApp>> PulseOutputAppLister::currentOutputApps()
{
    PulseConnection connection(QStringLiteral("Tovra"));
    const auto failed = [&connection] {
        const QString why = connection.failure() == PulseConnection::Failure::TimedOut
            ? QStringLiteral("the sound server did not answer in time")
            : connection.errorText();
        // The code is the numeric value of PulseConnection::Failure, so callers can tell a timeout
        // from a lost server.
        return Error{why, static_cast<int>(connection.failure())};
    };
    const auto deadline = std::chrono::steady_clock::now() + m_options.timeout;
    if (!connection.connect(m_options.timeout))
        return failed();
    Collected collected;
    // The listing gets what connecting left over: of 1000 ms with 300 used, 700 remain. The clamp
    // keeps an overrun from giving a negative timeout.
    const auto left =
        std::max(std::chrono::milliseconds(0),
                 std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    // collected is a local, which is fine because finish() cancels an operation that has not
    // ended, so no late callback writes to it.
    if (!connection.finish(pa_context_get_sink_input_info_list(connection.context(), onSinkInput, &collected), left))
        return failed();
    // The connection itself worked here, so the code is 0, the value of Failure::None.
    if (collected.listFailed)
        return Error{QStringLiteral("the sound server did not list its playback streams"), 0};

    QList<OutputApp> apps;
    QHash<qint64, QList<qint64>> processesOf; // one walk up the process tree per process
    for (const Stream &stream : std::as_const(collected.streams)) {
        // Either match is enough, so our streams are left out even when one of the two properties
        // is missing.
        if (stream.applicationID == m_options.ownAppID || stream.pid == m_options.ownPID)
            continue;
        OutputApp app;
        app.pid = stream.pid;
        if (stream.pid > 0) {
            auto found = processesOf.find(stream.pid);
            if (found == processesOf.end())
                found = processesOf.insert(stream.pid, sameProgramProcesses(stream.pid));
            app.processIDs = *found;
        }
        // The sources are tried in order: the ID the server reports for the portal, then the
        // sandbox's own description file, and last the application.id property, which the client
        // sets itself.
        app.appID = stream.portalAppID;
        if (!app.appID && stream.pid > 0)
            app.appID = flatpakID(stream.pid);
        if (!app.appID)
            app.appID = stream.applicationID;
        app.name = stream.name;
        app.binary = stream.binary;
        apps.append(std::move(app));
    }
    return apps;
}

QList<qint64> PulseOutputAppLister::sameProgramProcesses(qint64 pid)
{
    QList<qint64> processes{pid};
    const QString executable = executableOf(pid);
    // Without this, a parent whose link is unreadable too would compare equal, empty to empty, and
    // unrelated processes would be joined.
    if (executable.isEmpty())
        return processes;
    // A few levels cover a browser's service processes; the limit also ends a walk that a
    // reused process id could otherwise send in a circle.
    constexpr int maxLevels = 8;
    qint64 current = pid;
    for (int level = 0; level < maxLevels; ++level) {
        const qint64 parent = parentOf(current);
        // A parent of 1 or less is init, none, or the -1 of a failed read. If 900 and its parent
        // 850 run the same executable and 850's parent 700 is a shell, the result is 900, 850.
        if (parent <= 1 || processes.contains(parent) || executableOf(parent) != executable)
            break;
        processes.append(parent);
        current = parent;
    }
    return processes;
}

std::optional<QString> PulseOutputAppLister::flatpakID(qint64 pid)
{
    if (pid <= 0)
        return std::nullopt;
    // Flatpak puts this description at the root of every sandbox; outside one there is none.
    QFile file(QStringLiteral("/proc/%1/root/.flatpak-info").arg(pid));
    // A process that has ended or whose root may not be read ends up here as well, and counts as
    // having no Flatpak ID.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return std::nullopt;
    bool inApplication = false;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith(u'[')) {
            // Each section header sets the flag anew, so a "name=" line in another section is
            // ignored.
            inApplication = line == QLatin1String("[Application]");
        } else if (inApplication && line.startsWith(QLatin1String("name="))) {
            const QString name = line.mid(5).trimmed();
            if (!name.isEmpty())
                return name;
        }
    }
    return std::nullopt;
}

} // namespace tovra
