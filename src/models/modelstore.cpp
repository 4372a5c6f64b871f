/*
 * Keeps the shared state of model downloads and runs each one as two tasks on the main thread.
 * start() checks the identifier, records an activity and spawns run(), which awaits the job beside
 * pollProgress(); that loop turns disk measurements into activity updates until it is cancelled or
 * the activity is gone. When the job ends, run() hands its outcome to the settle callback, clears
 * the entries and rescans the disk. Both coroutines hold a lifetime watch, because the store may
 * be destroyed while they are suspended.
 */
#include "models/modelstore.h"

#include <QDir>
#include <QRegularExpression>

#include <utility>

namespace tovra {

ModelActivity ModelKind::measured(const ModelActivity &previous, const ModelDisk::DownloadMeasurement &measurement,
                                  std::optional<qint64> expected) const
{
    return ModelStore::measuredShare(previous, measurement.total(), expected);
}

bool ModelStore::isPlainName(QStringView name)
{
    static const QRegularExpression plain(QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9._-]+")));
    // The anchored pattern has to match the whole name, so "a/b" fails on the slash and an empty
    // name on the "+"; the two dot names would match and are ruled out separately.
    return name != u"." && name != u".." && plain.match(name.toString()).hasMatch();
}

ModelActivity ModelStore::measuredShare(const ModelActivity &previous, qint64 total, std::optional<qint64> expected)
{
    ModelActivity next = previous;
    // Only the share is kept from falling; the bytes follow the measurement down as well as up.
    next.bytes = total;
    next.fraction = ModelDisk::nextFraction(previous.fraction, total, expected);
    return next;
}

ModelStore::ModelStore(std::unique_ptr<ModelKind> kind, HubClient hub, Clock &clock, QSet<QString> completed,
                       QObject *parent)
    : QObject(parent)
    , m_kind(std::move(kind))
    , m_hub(std::move(hub))
    , m_clock(clock)
    , m_completed(std::move(completed))
{
    refreshDisk();
}

ModelStore::~ModelStore()
{
    for (const TaskHandle &task : std::as_const(m_running))
        task.cancel();
}

void ModelStore::refreshDisk()
{
    QMap<QString, qint64> sizes = m_kind->scanDisk();
    // Completion is replaced before the sizes, so a slot on completedIDsChanged still reads the
    // previous scan from diskBytes(). A kind that returns none leaves m_completed alone.
    if (std::optional<QSet<QString>> complete = m_kind->completeOnDisk(sizes); complete && *complete != m_completed) {
        m_completed = std::move(*complete);
        Q_EMIT completedIDsChanged();
    }
    if (sizes == m_diskBytes)
        return;
    m_diskBytes = std::move(sizes);
    Q_EMIT diskBytesChanged();
}

void ModelStore::setError(const QString &modelID, std::optional<QString> message)
{
    const auto current = m_errors.constFind(modelID);
    if (!message) {
        if (current == m_errors.constEnd())
            return;
        m_errors.remove(modelID);
    } else {
        if (current != m_errors.constEnd() && *current == *message)
            return;
        m_errors.insert(modelID, *message);
    }
    Q_EMIT errorsChanged();
}

void ModelStore::setCompleted(const QString &modelID, bool complete)
{
    if (complete == m_completed.contains(modelID))
        return;
    if (complete)
        m_completed.insert(modelID);
    else
        m_completed.remove(modelID);
    Q_EMIT completedIDsChanged();
}

void ModelStore::setActivity(const QString &modelID, std::optional<ModelActivity> activity)
{
    const auto current = m_activities.constFind(modelID);
    if (!activity) {
        if (current == m_activities.constEnd())
            return;
        m_activities.remove(modelID);
    } else {
        if (current != m_activities.constEnd() && *current == *activity)
            return;
        m_activities.insert(modelID, *activity);
    }
    Q_EMIT activitiesChanged();
}

Result<bool> ModelStore::start(const QString &modelID, Task<void> job, Settle settle)
{
    if (const Result<void> allowed = m_kind->checkID(modelID); !allowed) {
        setError(modelID, allowed.error().message);
        return allowed.error();
    }
    if (m_running.contains(modelID))
        return false;
    setError(modelID, std::nullopt);
    // The activity has to be in place before the tasks are spawned: pollProgress() takes a missing
    // entry as the end of the run.
    setActivity(modelID, ModelActivity{std::nullopt, m_diskBytes.value(modelID, 0), std::nullopt, false});
    m_running.insert(modelID, spawn(run(modelID, std::move(job), std::move(settle)), m_clock, m_guard.watch()));
    Q_EMIT runningChanged();
    return true;
}

void ModelStore::cancel(const QString &modelID)
{
    const auto task = m_running.constFind(modelID);
    if (task != m_running.constEnd())
        task->cancel();
}

Result<ModelStore::Removal> ModelStore::remove(const QString &modelID)
{
    if (const Result<void> allowed = m_kind->checkID(modelID); !allowed)
        return allowed.error();
    if (m_running.contains(modelID))
        return Removal::Running;
    const std::optional<QString> folder = m_kind->folder(modelID);
    if (!folder)
        return Removal::NoFolder;
    QDir(*folder).removeRecursively(); // what could not be removed shows in the disk scan
    // Needed for kinds whose completeness is a kept record, which the rescan below leaves as it
    // is; a kind that judges by the files may set it again there if enough of them remain.
    setCompleted(modelID, false);
    setError(modelID, std::nullopt);
    refreshDisk();
    return Removal::Removed;
}

Task<void> ModelStore::run(QString modelID, Task<void> job, Settle settle)
{
    // Taken before the first suspension, since m_guard can't be reached once the store is gone.
    const LifetimeGuard::Watch watch = m_guard.watch();
    Task<void> polling = pollProgress(modelID);
    const TaskHandle progress = spawn(std::move(polling), m_clock, watch);

    std::exception_ptr error;
    try {
        co_await std::move(job);
    } catch (...) {
        // A CancellationError from the job is kept like any other, so a cancelled run goes through
        // the same ending.
        error = std::current_exception();
    }
    progress.cancel();
    if (!watch.alive())
        co_return;

    // The model still counts as running here, so start() called from the callback returns false
    // and remove() returns Running.
    settle(error);
    m_running.remove(modelID);
    Q_EMIT runningChanged();
    setActivity(modelID, std::nullopt);
    refreshDisk();
    // Emitted last so that a slot can start the model again: its m_running entry and activity are
    // gone by now.
    Q_EMIT runEnded(modelID);
}

Task<void> ModelStore::pollProgress(QString modelID)
{
    const LifetimeGuard::Watch watch = m_guard.watch();
    // Copied because the request below may still be under way when the store goes.
    const HubClient hub = m_hub;
    const HubModelSource source = m_kind->source(modelID);
    const std::optional<QString> folder = m_kind->folder(modelID);

    std::optional<qint64> expected;
    try {
        expected = co_await hub.expectedBytes(source.repo, source.pathPrefix);
    } catch (const CancellationError &) {
        co_return;
    } catch (const std::exception &) {
        // the size stays unknown; the bytes are still shown
    }
    if (!watch.alive() || !folder)
        co_return;

    for (;;) {
        const bool cancelled = co_await isCancelled();
        if (cancelled)
            co_return;
        const ModelDisk::DownloadMeasurement measured = co_await ModelDisk::measureDownloadInPool(*folder);
        if (!watch.alive())
            co_return;
        // Looked up afresh each round: run() may have removed the entry during the measurement,
        // and setting it again would leave an activity without a run.
        const auto current = m_activities.constFind(modelID);
        if (current == m_activities.constEnd())
            co_return; // the run has ended
        setActivity(modelID, m_kind->measured(*current, measured, expected));
        try {
            co_await sleepFor(ModelDisk::progressInterval);
        } catch (const CancellationError &) {
            co_return;
        }
        if (!watch.alive())
            co_return;
    }
}

} // namespace tovra
