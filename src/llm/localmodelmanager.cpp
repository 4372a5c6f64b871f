/*
 * Downloads and loads local language models, keeps the last one loaded and records which are
 * complete. ensureContainer() returns the loaded container, joins a running load or starts one in
 * the model store; the runtime is given HubBridge to fetch the files, and settle() takes in the
 * outcome. The store asks LocalKind for what is particular to these models, and its signals are
 * passed on as the manager's own. Use objects count the answers in progress, which block deletion.
 */
#include "llm/localmodelmanager.h"

#include "llm/llmerror.h"

#include "core/settings/settingsstore.h"
#include "core/text/catalogue.h"
#include "core/text/debuglog.h"

#include <QDir>
#include <QStandardPaths>

#include <algorithm>
#include <utility>

namespace tovra {

namespace {

constexpr QStringView kFolderPrefix = u"models--";

// The local language models: repositories of the hub, each in its folder of the cache;
// completeness is the manager's record, not a matter of the files.
class LocalKind final : public ModelKind
{
public:
    Result<void> checkID(const QString &modelID) const override { return LocalModelManager::checkModelID(modelID); }

    std::optional<QString> folder(const QString &modelID) const override
    {
        return LocalModelManager::modelDirectory(modelID);
    }

    QMap<QString, qint64> scanDisk() const override
    {
        QMap<QString, qint64> sizes;
        const QDir cache(LocalModelManager::cacheDirectory());
        const QStringList names =
            cache.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        for (const QString &name : names) {
            if (const std::optional<QString> modelID = LocalModelManager::identifierOfFolder(name))
                sizes.insert(*modelID, ModelDisk::directorySize(cache.filePath(name)));
        }
        return sizes;
    }

    HubModelSource source(const QString &modelID) const override { return {modelID, std::nullopt}; }

    ModelActivity measured(const ModelActivity &previous, const ModelDisk::DownloadMeasurement &measurement,
                           std::optional<qint64> expected) const override
    {
        ModelActivity current = previous;
        // measuredActivity() takes the expected size from its first argument, so the new value
        // must be in the copy before the call; otherwise the old size would be used.
        current.expected = expected;
        return LocalModelManager::measuredActivity(current, measurement.folderBytes, measurement.liveBytes);
    }
};

// The runtime's downloader: the model's files from the hub into its folder in the cache.
class HubBridge final : public LocalModelDownloader
{
public:
    explicit HubBridge(HubClient hub)
        : m_hub(std::move(hub))
    {}

    Task<QString> download(QString modelID, std::optional<QString> revision, QStringList patterns, bool) override
    {
        if (const Result<void> allowed = LocalModelManager::checkModelID(modelID); !allowed)
            throw LocalModelRuntimeError(allowed.error().message);
        co_return co_await m_hub.downloadRepository(modelID, revision.value_or(LocalModelManager::revision.toString()),
                                                    std::move(patterns), LocalModelManager::modelDirectory(modelID));
    }

private:
    HubClient m_hub;
};

// Runs a load that nobody waits for. The manager may be gone before the task starts, hence the
// QPointer; errors end here, as no caller could take them.
Task<void> loadDroppingResult(QPointer<LocalModelManager> manager, QString modelID)
{
    if (!manager)
        co_return;
    try {
        co_await manager->ensureContainer(modelID);
    } catch (...) {
        // the manager keeps the error
    }
}

// A missing entry gives an empty set. The constructor calls this before it connects
// completedIDsChanged, so reading the record does not write it back.
QSet<QString> readCompleted(const SettingsStore &defaults)
{
    const QStringList completed =
        defaults.stringList(QString::fromLatin1(LocalModelManager::downloadedModelsKey)).value_or(QStringList());
    return QSet<QString>(completed.begin(), completed.end());
}

} // namespace

// ---- Use -----------------------------------------------------------------------------------

LocalModelManager::Use::Use(LocalModelManager *manager, QString modelID)
    : m_manager(manager)
    , m_modelID(std::move(modelID))
{}

// The source is left without a manager, so its destructor ends nothing and one beginUse() is
// matched by one endUse().
LocalModelManager::Use::Use(Use &&other) noexcept
    : m_manager(std::exchange(other.m_manager, nullptr))
    , m_modelID(std::move(other.m_modelID))
{}

LocalModelManager::Use &LocalModelManager::Use::operator=(Use &&other) noexcept
{
    // Assigning a use to itself must do nothing: release() would end it and clear the manager that
    // is then read back.
    if (this != &other) {
        release();
        m_manager = std::exchange(other.m_manager, nullptr);
        m_modelID = std::move(other.m_modelID);
    }
    return *this;
}

LocalModelManager::Use::~Use()
{
    release();
}

void LocalModelManager::Use::release()
{
    if (m_manager)
        m_manager->endUse(m_modelID);
    // Cleared so that a later release, such as the destructor's, does not count down twice.
    m_manager = nullptr;
}

// ---- the manager ---------------------------------------------------------------------------

LocalModelManager::LocalModelManager(SettingsStore &defaults, std::shared_ptr<LocalModelRuntime> runtime,
                                     QNetworkAccessManager &network, QUrl hubBase, Clock &clock, QObject *parent)
    : QObject(parent)
    , m_defaults(defaults)
    , m_runtime(std::move(runtime))
    , m_store(std::make_unique<LocalKind>(), HubClient(&network, std::move(hubBase)), clock, readCompleted(defaults))
{
    m_runtime->setCacheLimit(cacheLimitBytes);
    connect(&m_store, &ModelStore::activitiesChanged, this, &LocalModelManager::activitiesChanged);
    connect(&m_store, &ModelStore::errorsChanged, this, &LocalModelManager::errorsChanged);
    connect(&m_store, &ModelStore::diskBytesChanged, this, &LocalModelManager::diskBytesChanged);
    connect(&m_store, &ModelStore::runningChanged, this, &LocalModelManager::inFlightChanged);
    connect(&m_store, &ModelStore::runEnded, this, &LocalModelManager::loadEnded);
    // The record follows the set: rewritten whole at every change.
    connect(&m_store, &ModelStore::completedIDsChanged, this, [this] {
        // Written before the signal goes out, so a listener that reads the settings entry finds
        // the new list.
        writeCompleted();
        Q_EMIT completedIDsChanged();
    });
}

LocalModelManager::~LocalModelManager() = default;

QString LocalModelManager::cacheDirectory()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation))
        .filePath(QStringLiteral("huggingface"));
}

QString LocalModelManager::folderName(const QString &modelID)
{
    return kFolderPrefix.toString() + QString(modelID).replace(u'/', QStringLiteral("--"));
}

QString LocalModelManager::modelDirectory(const QString &modelID)
{
    return QDir(cacheDirectory()).filePath(folderName(modelID));
}

std::optional<QString> LocalModelManager::identifierOfFolder(const QString &folderName)
{
    if (!folderName.startsWith(kFolderPrefix))
        return std::nullopt;
    const QString rest = folderName.mid(kFolderPrefix.size());
    // The first "--" after the prefix stands for the slash: "models--org--name" gives "org/name",
    // and a later "--" stays in the name. A folder without one is not taken for a model.
    const qsizetype separator = rest.indexOf(QStringLiteral("--"));
    if (separator < 0)
        return std::nullopt;
    return rest.left(separator) + u'/' + rest.mid(separator + 2);
}

Result<void> LocalModelManager::checkModelID(const QString &modelID)
{
    const QStringList parts = modelID.split(u'/');
    // A "--" inside a part is refused because it would be taken for the slash: "a--b/c" has the
    // folder "models--a--b--c", which reads back as "a/b--c".
    const bool plainParts = parts.size() == 2 && std::all_of(parts.begin(), parts.end(), [](const QString &part) {
                                return ModelStore::isPlainName(part) && !part.contains(QStringLiteral("--"));
                            });
    if (!plainParts)
        return Error{
            Tr::tr("モデル ID「%1」は使えません。「名前空間/名前」の形(英数字と「.」「_」「-」)で指定してください")
                .arg(modelID)};
    return {};
}

LocalModelManager::Activity LocalModelManager::measuredActivity(const Activity &previous, qint64 folderBytes,
                                                                qint64 liveBytes)
{
    Activity next = ModelStore::measuredShare(previous, folderBytes + liveBytes, previous.expected);
    // With 4000 bytes expected, 3000 in the folder and 1000 in temporary files count as 4000 for
    // the share, but loading stays false until the folder alone holds about 3996. Without a
    // positive expected size, loading stays as measuredShare() gave it.
    if (previous.expected && *previous.expected > 0) {
        // Only the model folder counts here: temporary files may still be dropped.
        next.loading = double(folderBytes) >= 0.999 * double(*previous.expected);
    }
    return next;
}

bool LocalModelManager::isDownloaded(const QString &modelID) const
{
    return completedIDs().contains(modelID) && diskBytes().value(modelID, 0) > 0;
}

bool LocalModelManager::hasPartialData(const QString &modelID) const
{
    // Bytes without a record are what an unfinished download left behind; this and isDownloaded()
    // differ only in the record, so a model without bytes is neither.
    return !completedIDs().contains(modelID) && diskBytes().value(modelID, 0) > 0;
}

// Callers that ask while a model is loading share one Load found through m_loads. Each keeps its
// own pointer to it, so the outcome can still be read after settle() has removed the entry.
Task<std::shared_ptr<LocalModelContainer>> LocalModelManager::ensureContainer(QString modelID)
{
    if (m_container && m_loadedModelID == modelID)
        co_return m_container;

    std::shared_ptr<Load> load = m_loads.value(modelID);
    if (!load) {
        load = std::make_shared<Load>();
        const auto settleLoad = [this, modelID, load](std::exception_ptr error) { settle(modelID, load, error); };
        Task<void> job = loadInto(m_runtime, m_store.hub(), modelID, load);
        const Result<bool> started = m_store.start(modelID, std::move(job), settleLoad);
        if (!started) {
            DebugLog::log(QStringLiteral("ローカルモデル取得失敗 ") + modelID + QStringLiteral(": ")
                          + started.error().message);
            throw LocalModelRuntimeError(started.error().message);
        }
        m_loads.insert(modelID, load);
    }
    // Waiting is cancellable; the load itself is not cancelled with the waiter.
    while (!load->done)
        co_await nextSignal(this, &LocalModelManager::loadEnded);
    // loadEnded is one signal for the whole manager, so the loop above goes by done and not by the
    // signal. A failed load throws its error to each waiter.
    if (load->error)
        std::rethrow_exception(load->error);
    co_return load->container;
}

Task<void> LocalModelManager::loadInto(std::shared_ptr<LocalModelRuntime> runtime, HubClient hub, QString modelID,
                                       std::shared_ptr<Load> load)
{
    auto downloader = std::make_shared<HubBridge>(std::move(hub));
    std::shared_ptr<LocalModelContainer> container =
        co_await runtime->loadContainer(std::move(downloader), modelID, revision.toString());
    // A null container without an exception becomes an error here, so settle() does not record a
    // model as complete with nothing loaded.
    if (!container)
        throw LocalModelRuntimeError(Tr::tr("モデル %1 を読み込めませんでした").arg(modelID));
    load->container = std::move(container);
}

void LocalModelManager::settle(const QString &modelID, const std::shared_ptr<Load> &load, std::exception_ptr error)
{
    // Only an error of the cancellation type counts as one; the callers get a fresh one.
    if (error && isCancellation(error))
        error = std::make_exception_ptr(CancellationError());
    load->error = error;
    load->done = true;
    // The entry goes after a failure as well, so the next call can start a new load instead of
    // getting the old error.
    m_loads.remove(modelID);

    if (!error) {
        setLoaded(load->container, modelID);
        // A model counts as complete only once the runtime has loaded it, not as soon as its files
        // have arrived.
        m_store.setCompleted(modelID, true);
    } else if (!isCancellation(error)) {
        // A cancelled load does not get here: it is neither kept nor logged as an error.
        const QString description = describeError(error);
        m_store.setError(modelID, description);
        DebugLog::log(QStringLiteral("ローカルモデル取得失敗 ") + modelID + QStringLiteral(": ") + description);
    }
}

void LocalModelManager::download(const QString &modelID)
{
    spawn(loadDroppingResult(this, modelID), m_store.clock());
}

Result<void> LocalModelManager::deleteModel(const QString &modelID)
{
    if (const Result<void> allowed = checkModelID(modelID); !allowed)
        return allowed;
    // The refusals come before the first change, so a refused deletion leaves the model loaded and
    // listed as it was.
    if (m_store.isRunning(modelID))
        return Error{Tr::tr("モデル %1 は読み込み中のため削除できません").arg(modelID)};
    if (m_inUse.value(modelID, 0) > 0)
        return Error{
            Tr::tr("モデル %1 は回答の生成に使われているため削除できません。生成が終わってから削除してください")
                .arg(modelID)};

    // Dropped before the store removes the model; otherwise ensureContainer() would go on handing
    // out the container of a deleted model.
    if (m_loadedModelID == modelID)
        setLoaded(nullptr, std::nullopt);
    m_store.remove(modelID);
    DebugLog::log(QStringLiteral("ローカルモデル削除: ") + modelID);
    return {};
}

LocalModelManager::Use LocalModelManager::beginUse(const QString &modelID)
{
    // A count and not a flag, because uses may overlap: with two answers running, the model can be
    // deleted only after both have ended. The first use starts from the 0 that operator[] inserts.
    ++m_inUse[modelID];
    return Use(this, modelID);
}

void LocalModelManager::endUse(const QString &modelID)
{
    const auto count = m_inUse.find(modelID);
    if (count == m_inUse.end())
        return;
    if (--*count <= 0)
        m_inUse.erase(count);
}

void LocalModelManager::writeCompleted()
{
    QStringList ids(completedIDs().begin(), completedIDs().end());
    // A set has no fixed order; sorting makes the same set give the same list each time.
    ids.sort();
    m_defaults.setStringList(QString::fromLatin1(downloadedModelsKey), ids);
}

void LocalModelManager::setLoaded(std::shared_ptr<LocalModelContainer> container, std::optional<QString> modelID)
{
    // Signals go out only on a change: clearing when nothing is loaded sends none, and a new
    // container for the same model sends containerChanged alone.
    if (m_container != container) {
        m_container = std::move(container);
        Q_EMIT containerChanged();
    }
    if (m_loadedModelID != modelID) {
        m_loadedModelID = std::move(modelID);
        Q_EMIT loadedModelIDChanged();
    }
}

} // namespace tovra
