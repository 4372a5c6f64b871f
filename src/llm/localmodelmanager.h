#pragma once

#include "core/async/clock.h"
#include "core/async/task.h"
#include "core/base/result.h"
#include "models/modelstore.h"
#include "platform/localmodelruntime.h"

#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QUrl>

#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace tovra {

class SettingsStore;

// The local language models: downloads of model-hub repositories into the cache folder with a
// progress figure measured from the disk, loading through the local model runtime (one model in
// memory at a time), the record of completed downloads, the disk use of every cached model, and
// deletion. The state and the runs are the model store's (ModelStore); this kind adds its folder
// layout, its completion record, the runtime, the loaded container and the generations in use.
//
// A model is named by its hub identifier "namespace/name"; its files live in
// <cache>/models--<namespace>--<name>. Since identifiers become folder names and hub addresses,
// only identifiers of two plain parts (letters, digits, ".", "_", "-"; neither "." nor "..",
// no "--") are accepted.
//
// Main thread: the state, the load and progress tasks, every call. Each field has a change
// signal, emitted only when its value really changed. The program has one manager; it lives
// until the process ends.
class LocalModelManager final : public QObject
{
    Q_OBJECT

public:
    // A running load: the share done (none until the expected size is known, then from 0 to at
    // most 0.99, never falling), the bytes measured (model folder plus live temporary files), the
    // repository's listed size, and whether the folder holds 99.9 % of it, so that the model is
    // being loaded rather than downloaded.
    using Activity = ModelActivity;

    // A generation running on a model; while one is held, the model is not deleted.
    class Use
    {
    public:
        Use() = default;
        Use(Use &&other) noexcept;
        Use &operator=(Use &&other) noexcept;
        Use(const Use &) = delete;
        Use &operator=(const Use &) = delete;
        ~Use();

    private:
        friend class LocalModelManager;
        Use(LocalModelManager *manager, QString modelID);
        void release();
        QPointer<LocalModelManager> m_manager;
        QString m_modelID;
    };

    // The settings-store entry listing the models whose download and load have completed.
    static constexpr const char *downloadedModelsKey = "settings.mlxDownloadedModelIDs";
    // The runtime's GPU buffer cache is bounded to this.
    static constexpr qint64 cacheLimitBytes = 1073741824;
    // The repository revision that is loaded.
    static constexpr QStringView revision = u"main";

    // Bounds the runtime's cache, reads the completion record and scans the disk. The hub is
    // where models come from (a local server in tests).
    LocalModelManager(SettingsStore &defaults, std::shared_ptr<LocalModelRuntime> runtime,
                      QNetworkAccessManager &network, QUrl hubBase, Clock &clock = Clock::system(),
                      QObject *parent = nullptr);
    ~LocalModelManager() override;

    // "huggingface" in the user's data folder. Any thread.
    static QString cacheDirectory();
    // "models--" + the identifier, every "/" as "--".
    static QString folderName(const QString &modelID);
    // The model's folder: the cache folder with the folder name.
    static QString modelDirectory(const QString &modelID);
    // The identifier of a model folder's name: what follows "models--", its first "--" read as
    // "/"; nothing for other names.
    static std::optional<QString> identifierOfFolder(const QString &folderName);
    // Whether the identifier may name a model; the error says why not.
    static Result<void> checkModelID(const QString &modelID);
    // The activity after one measurement of the model folder and the live temporary files.
    static Activity measuredActivity(const Activity &previous, qint64 folderBytes, qint64 liveBytes);

    const QMap<QString, Activity> &activities() const { return m_store.activities(); }
    const QMap<QString, QString> &errors() const { return m_store.errors(); }
    const QSet<QString> &completedIDs() const { return m_store.completedIDs(); }
    const QMap<QString, qint64> &diskBytes() const { return m_store.diskBytes(); }
    const std::shared_ptr<LocalModelContainer> &container() const { return m_container; }
    const std::optional<QString> &loadedModelID() const { return m_loadedModelID; }
    // Whether a load of the model runs (it can be cancelled).
    bool isLoadRunning(const QString &modelID) const { return m_store.isRunning(modelID); }
    const std::shared_ptr<LocalModelRuntime> &runtime() const { return m_runtime; }

    // Rescans the cache folder.
    void refreshDisk() { m_store.refreshDisk(); }
    // Completed once and more than 0 bytes on disk.
    bool isDownloaded(const QString &modelID) const;
    // Not completed, yet more than 0 bytes on disk.
    bool hasPartialData(const QString &modelID) const;

    // The loaded model, downloading and loading it when needed; callers during a load wait for
    // the same load. A caller that is cancelled while it waits stops waiting, the load goes on.
    // Raises the load's error, or CancellationError when the load was cancelled.
    Task<std::shared_ptr<LocalModelContainer>> ensureContainer(QString modelID);
    // Starts a load and returns at once; its error stays in errors().
    void download(const QString &modelID);
    // Cancels a running load of the model; files already downloaded stay.
    void cancel(const QString &modelID) { m_store.cancel(modelID); }
    // Removes the model's folder and its records, releasing it when it is the loaded model.
    // Refused, changing nothing: an identifier that checkModelID refuses, a model whose load
    // runs, and a model a generation is using.
    Result<void> deleteModel(const QString &modelID);

    // Marks a generation on the model until the returned value goes.
    Use beginUse(const QString &modelID);

Q_SIGNALS:
    void activitiesChanged();
    void errorsChanged();
    void completedIDsChanged();
    void diskBytesChanged();
    void containerChanged();
    void loadedModelIDChanged();
    void inFlightChanged();
    // A load ended (after its bookkeeping); the waiters of ensureContainer listen for it.
    void loadEnded(const QString &modelID);

private:
    // What every caller of ensureContainer waits for: the outcome of one load.
    struct Load
    {
        bool done = false;
        std::shared_ptr<LocalModelContainer> container;
        std::exception_ptr error;
    };

    static Task<void> loadInto(std::shared_ptr<LocalModelRuntime> runtime, HubClient hub, QString modelID,
                               std::shared_ptr<Load> load);
    void settle(const QString &modelID, const std::shared_ptr<Load> &load, std::exception_ptr error);
    void writeCompleted();
    void setLoaded(std::shared_ptr<LocalModelContainer> container, std::optional<QString> modelID);
    void endUse(const QString &modelID);

    SettingsStore &m_defaults;
    const std::shared_ptr<LocalModelRuntime> m_runtime;
    ModelStore m_store;

    std::shared_ptr<LocalModelContainer> m_container;
    std::optional<QString> m_loadedModelID;
    QMap<QString, std::shared_ptr<Load>> m_loads; // the running ones
    QMap<QString, int> m_inUse;
};

} // namespace tovra
