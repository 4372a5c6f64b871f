#pragma once

#include "core/async/clock.h"
#include "core/async/lifetimeguard.h"
#include "core/async/task.h"
#include "core/base/result.h"
#include "models/hubclient.h"
#include "models/modeldisk.h"

#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace tovra {

// A running download of one model as its progress shows it: the share done (none while the
// expected size is unknown, else between 0 and 0.99, never falling), the bytes so far (model
// folder plus live temporary files), the expected size when the kind shows it, and whether the
// files are in and the model is being loaded (for kinds that load after downloading).
struct ModelActivity
{
    std::optional<double> fraction;
    qint64 bytes = 0;
    std::optional<qint64> expected;
    bool loading = false;
    bool operator==(const ModelActivity &) const = default;
};

// Where the hub lists one model's files: its repository and, for a model that is one folder of
// a repository, the path prefix of that folder.
struct HubModelSource
{
    QString repo;
    std::optional<QString> pathPrefix;
};

// What the store needs to know of one kind of model: which identifiers it takes, where a model
// lives, which models are on disk and which of them are complete, where the hub lists a model's
// files, and how a measurement becomes the activity shown. Stateless; any thread may ask.
class ModelKind
{
public:
    virtual ~ModelKind() = default;

    // Whether the identifier may name a model; the error says why not. Called before any
    // folder is made, downloaded into or removed.
    virtual Result<void> checkID(const QString &modelID) const = 0;
    // The model's folder (it need not exist); none when there is no place for it.
    virtual std::optional<QString> folder(const QString &modelID) const = 0;
    // The bytes on disk of every model the kind shows.
    virtual QMap<QString, qint64> scanDisk() const = 0;
    // The complete models among those scanned, when completeness is a matter of the files on
    // disk; none when it is a record kept by the owner (setCompleted).
    virtual std::optional<QSet<QString>> completeOnDisk(const QMap<QString, qint64> &diskBytes) const
    {
        Q_UNUSED(diskBytes);
        return std::nullopt;
    }
    virtual HubModelSource source(const QString &modelID) const = 0;
    // The activity after one measurement, given the last one and the expected size: by default
    // the share and the bytes (ModelStore::measuredShare).
    virtual ModelActivity measured(const ModelActivity &previous, const ModelDisk::DownloadMeasurement &measurement,
                                   std::optional<qint64> expected) const;
};

// The state every kind of model shares: which models are downloading (with their activity and
// progress), the error of each model's last failed run, the bytes on disk, the complete models,
// and the running tasks. The kinds own their catalogue, folder layout and completeness rule
// (ModelKind); their managers own a store and add what only they do.
//
// One rule for notifying: each change signal is emitted when its value really changed, and only
// then (an entry set to what it was, or a map replaced by an equal one, is no change).
//
// A run is a task of its own beside a progress loop that measures the model's folder and the
// live temporary files every ModelDisk::progressInterval on the store's clock, the measurement
// on the thread pool. Runs of different models may overlap; one model has one run at a time.
//
// Main thread: the state, both tasks of a run and every call. The tasks may outlast the store;
// they check its lifetime after every suspension, and its destructor cancels them.
class ModelStore final : public QObject
{
    Q_OBJECT

public:
    // What a run's owner does when its job ends, before the store ends the run: record the
    // outcome (the job's error; none on success).
    using Settle = std::function<void(std::exception_ptr error)>;
    enum class Removal { Removed, Running, NoFolder };

    // Plain names: letters, digits, ".", "_" and "-", not "." or "..".
    static bool isPlainName(QStringView name);
    // The share and bytes after a measurement of `total` bytes (ModelDisk::nextFraction);
    // expected size and loading as they were.
    static ModelActivity measuredShare(const ModelActivity &previous, qint64 total, std::optional<qint64> expected);

    // Scans the disk at once. `completed` is the owner's record of complete models, for kinds
    // whose completeness is not on disk.
    ModelStore(std::unique_ptr<ModelKind> kind, HubClient hub, Clock &clock, QSet<QString> completed = {},
               QObject *parent = nullptr);
    ~ModelStore() override;

    const ModelKind &kind() const { return *m_kind; }
    const HubClient &hub() const { return m_hub; }
    Clock &clock() const { return m_clock; }

    const QMap<QString, ModelActivity> &activities() const { return m_activities; }
    const QMap<QString, QString> &errors() const { return m_errors; }
    const QMap<QString, qint64> &diskBytes() const { return m_diskBytes; }
    const QSet<QString> &completedIDs() const { return m_completed; }
    bool isRunning(const QString &modelID) const { return m_running.contains(modelID); }

    // Measures the disk again (and, for kinds that say so, which models are complete).
    void refreshDisk();
    void setError(const QString &modelID, std::optional<QString> message);
    void setCompleted(const QString &modelID, bool complete);

    // Starts a run of the model and returns at once: clears its error, enters its first
    // activity (no share, the bytes on disk now) and runs the job beside the progress loop.
    // When the job ends, `settle` gets its outcome; then the run's entries go, the disk is
    // scanned again and runEnded is emitted. An identifier the kind refuses is an error, also
    // kept in errors(); nothing runs. false when the model's run is already under way (nothing
    // changes).
    Result<bool> start(const QString &modelID, Task<void> job, Settle settle);
    // Cancels the model's run, if one runs; it then ends like any other.
    void cancel(const QString &modelID);
    // Removes the model's folder with everything in it, its error and its completion, and
    // rescans the disk. A refused identifier is an error; nothing changes while the model's run
    // is under way or when it has no folder.
    Result<Removal> remove(const QString &modelID);

Q_SIGNALS:
    void activitiesChanged();
    void errorsChanged();
    void diskBytesChanged();
    void completedIDsChanged();
    void runningChanged();
    // A run ended, after all of its bookkeeping.
    void runEnded(const QString &modelID);

private:
    Task<void> run(QString modelID, Task<void> job, Settle settle);
    Task<void> pollProgress(QString modelID);
    void setActivity(const QString &modelID, std::optional<ModelActivity> activity);

    const std::unique_ptr<ModelKind> m_kind;
    const HubClient m_hub;
    Clock &m_clock;
    LifetimeGuard m_guard;

    QMap<QString, ModelActivity> m_activities;
    QMap<QString, QString> m_errors;
    QMap<QString, qint64> m_diskBytes;
    QSet<QString> m_completed;
    QMap<QString, TaskHandle> m_running;
};

} // namespace tovra
