#include "llm/localmodelmanager.h"

#include "llm/llmerror.h"

#include "core/settings/settingsstore.h"
#include "core/text/catalogue.h"
#include "core/text/debuglog.h"
#include "platform/hubdownloader.h"
#include "platform/modeldownloadutil.h"

#include <QDateTime>
#include <QDir>
#include <QRegularExpression>
#include <QStandardPaths>

#include <algorithm>
#include <chrono>
#include <utility>

namespace tovra {

namespace {

constexpr QStringView kFolderPrefix = u"models--";

// The runtime's downloader: the model's files from the hub into its folder in the cache.
class HubBridge final : public LocalModelDownloader
{
public:
    HubBridge(QNetworkAccessManager *network, QUrl hubBase)
        : m_network(network)
        , m_hubBase(std::move(hubBase))
    {}

    Task<QString> download(QString modelID, std::optional<QString> revision, QStringList patterns, bool) override
    {
        if (const Result<void> allowed = LocalModelManager::checkModelID(modelID); !allowed)
            throw LocalModelRuntimeError(allowed.error().message);
        co_return co_await HubDownloader::downloadRepository(
            m_network, m_hubBase, modelID, revision.value_or(LocalModelManager::revision.toString()),
            std::move(patterns), LocalModelManager::modelDirectory(modelID));
    }

private:
    QNetworkAccessManager *m_network;
    QUrl m_hubBase;
};

QString describe(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const MessageError &e) {
        return e.message();
    } catch (const LLMError &e) {
        return e.description();
    } catch (const std::exception &e) {
        return QString::fromLocal8Bit(e.what());
    } catch (...) {
        return Tr::tr("不明なエラー");
    }
}

bool isCancellation(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError &) {
        return true;
    } catch (...) {
        return false;
    }
}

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

} // namespace

// ---- Use -----------------------------------------------------------------------------------

LocalModelManager::Use::Use(LocalModelManager *manager, QString modelID)
    : m_manager(manager)
    , m_modelID(std::move(modelID))
{}

LocalModelManager::Use::Use(Use &&other) noexcept
    : m_manager(std::exchange(other.m_manager, nullptr))
    , m_modelID(std::move(other.m_modelID))
{}

LocalModelManager::Use &LocalModelManager::Use::operator=(Use &&other) noexcept
{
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
    m_manager = nullptr;
}

// ---- the manager ---------------------------------------------------------------------------

LocalModelManager::LocalModelManager(SettingsStore &defaults, std::shared_ptr<LocalModelRuntime> runtime,
                                     QNetworkAccessManager &network, QUrl hubBase, Clock &clock, QObject *parent)
    : QObject(parent)
    , m_defaults(defaults)
    , m_runtime(std::move(runtime))
    , m_network(network)
    , m_hubBase(std::move(hubBase))
    , m_clock(clock)
{
    m_runtime->setCacheLimit(cacheLimitBytes);
    const QStringList completed =
        m_defaults.stringList(QString::fromLatin1(downloadedModelsKey)).value_or(QStringList());
    m_completedIDs = QSet<QString>(completed.begin(), completed.end());
    refreshDisk();
}

LocalModelManager::~LocalModelManager()
{
    for (const std::shared_ptr<Load> &load : std::as_const(m_inFlight))
        load->task.cancel();
}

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
    const qsizetype separator = rest.indexOf(QStringLiteral("--"));
    if (separator < 0)
        return std::nullopt;
    return rest.left(separator) + u'/' + rest.mid(separator + 2);
}

Result<void> LocalModelManager::checkModelID(const QString &modelID)
{
    static const QRegularExpression form(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9._-]+/[A-Za-z0-9._-]+")));
    const QStringList parts = modelID.split(u'/');
    const bool plainParts = std::none_of(parts.begin(), parts.end(), [](const QString &part) {
        return part == u"." || part == u".." || part.contains(QStringLiteral("--"));
    });
    if (!form.match(modelID).hasMatch() || !plainParts)
        return Error{
            Tr::tr("モデル ID「%1」は使えません。「名前空間/名前」の形(英数字と「.」「_」「-」)で指定してください")
                .arg(modelID)};
    return {};
}

LocalModelManager::Activity LocalModelManager::measuredActivity(const Activity &previous, qint64 folderBytes,
                                                                qint64 liveBytes)
{
    Activity next = previous;
    next.bytes = folderBytes + liveBytes;
    if (previous.expected && *previous.expected > 0) {
        next.fraction = ModelDownloadUtil::nextFraction(previous.fraction, next.bytes, previous.expected);
        // Only the model folder counts here: temporary files may still be dropped.
        next.loading = double(folderBytes) >= 0.999 * double(*previous.expected);
    }
    return next;
}

void LocalModelManager::refreshDisk()
{
    QMap<QString, qint64> sizes;
    const QDir cache(cacheDirectory());
    const QStringList names = cache.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &name : names) {
        if (const std::optional<QString> modelID = identifierOfFolder(name))
            sizes.insert(*modelID, ModelDownloadUtil::directorySize(cache.filePath(name)));
    }
    if (sizes == m_diskBytes)
        return;
    m_diskBytes = std::move(sizes);
    Q_EMIT diskBytesChanged();
}

bool LocalModelManager::isDownloaded(const QString &modelID) const
{
    return m_completedIDs.contains(modelID) && m_diskBytes.value(modelID, 0) > 0;
}

bool LocalModelManager::hasPartialData(const QString &modelID) const
{
    return !m_completedIDs.contains(modelID) && m_diskBytes.value(modelID, 0) > 0;
}

Task<std::shared_ptr<LocalModelContainer>> LocalModelManager::ensureContainer(QString modelID)
{
    if (m_container && m_loadedModelID == modelID)
        co_return m_container;

    std::shared_ptr<Load> load = m_inFlight.value(modelID);
    if (!load) {
        if (const Result<void> allowed = checkModelID(modelID); !allowed) {
            failBeforeLoad(modelID, allowed.error().message);
            throw LocalModelRuntimeError(allowed.error().message);
        }
        load = startLoad(modelID);
    }
    // Waiting is cancellable; the load itself is not cancelled with the waiter.
    while (!load->done)
        co_await nextSignal(this, &LocalModelManager::loadEnded);
    if (load->error)
        std::rethrow_exception(load->error);
    co_return load->container;
}

void LocalModelManager::failBeforeLoad(const QString &modelID, const QString &message)
{
    setError(modelID, message);
    DebugLog::log(QStringLiteral("ローカルモデル取得失敗 ") + modelID + QStringLiteral(": ") + message);
}

std::shared_ptr<LocalModelManager::Load> LocalModelManager::startLoad(const QString &modelID)
{
    setError(modelID, std::nullopt);
    setActivity(modelID, Activity{std::nullopt, m_diskBytes.value(modelID, 0), std::nullopt, false});
    auto load = std::make_shared<Load>();
    load->task = spawn(runLoad(modelID, load), m_clock);
    m_inFlight.insert(modelID, load);
    Q_EMIT inFlightChanged();
    return load;
}

Task<void> LocalModelManager::runLoad(QString modelID, std::shared_ptr<Load> load)
{
    const std::weak_ptr<int> alive = m_lifetime;
    const TaskHandle progress = spawn(pollProgress(modelID), m_clock);
    const std::shared_ptr<LocalModelRuntime> runtime = m_runtime;
    const auto downloader = std::make_shared<HubBridge>(&m_network, m_hubBase);

    std::shared_ptr<LocalModelContainer> container;
    std::exception_ptr error;
    try {
        container = co_await runtime->loadContainer(downloader, modelID, revision.toString());
        if (!container)
            throw LocalModelRuntimeError(Tr::tr("モデル %1 を読み込めませんでした").arg(modelID));
    } catch (...) {
        error = std::current_exception();
    }
    progress.cancel();
    if (error && isCancellation(error))
        error = std::make_exception_ptr(CancellationError());
    load->container = container;
    load->error = error;
    load->done = true;
    if (alive.expired())
        co_return;

    if (!error) {
        setLoaded(container, modelID);
        markCompleted(modelID);
    } else if (!isCancellation(error)) {
        const QString description = describe(error);
        setError(modelID, description);
        DebugLog::log(QStringLiteral("ローカルモデル取得失敗 ") + modelID + QStringLiteral(": ") + description);
    }
    m_inFlight.remove(modelID);
    Q_EMIT inFlightChanged();
    setActivity(modelID, std::nullopt);
    refreshDisk();
    Q_EMIT loadEnded(modelID);
}

Task<void> LocalModelManager::pollProgress(QString modelID)
{
    const std::weak_ptr<int> alive = m_lifetime;
    QNetworkAccessManager *const network = &m_network;
    const QUrl hubBase = m_hubBase;

    std::optional<qint64> expected;
    try {
        expected = co_await ModelDownloadUtil::expectedBytes(network, hubBase, modelID, std::nullopt);
    } catch (const CancellationError &) {
        co_return;
    } catch (const std::exception &) {
        // the size stays unknown; the bytes are still shown
    }
    if (alive.expired())
        co_return;

    const QString folder = modelDirectory(modelID);
    for (;;) {
        const bool cancelled = co_await isCancelled();
        if (cancelled)
            co_return;
        const ModelDownloadUtil::DownloadMeasurement measured =
            co_await ModelDownloadUtil::measureDownloadInPool(folder);
        if (alive.expired())
            co_return;
        const auto current = m_activities.constFind(modelID);
        if (current == m_activities.constEnd())
            co_return; // the load has ended
        Activity previous = *current;
        previous.expected = expected;
        setActivity(modelID, measuredActivity(previous, measured.folderBytes, measured.liveBytes));
        try {
            co_await sleepFor(ModelDownloadUtil::progressInterval);
        } catch (const CancellationError &) {
            co_return;
        }
        if (alive.expired())
            co_return;
    }
}

void LocalModelManager::download(const QString &modelID)
{
    spawn(loadDroppingResult(this, modelID), m_clock);
}

void LocalModelManager::cancel(const QString &modelID)
{
    if (const std::shared_ptr<Load> load = m_inFlight.value(modelID))
        load->task.cancel();
}

Result<void> LocalModelManager::deleteModel(const QString &modelID)
{
    if (const Result<void> allowed = checkModelID(modelID); !allowed)
        return allowed;
    if (m_inFlight.contains(modelID))
        return Error{Tr::tr("モデル %1 は読み込み中のため削除できません").arg(modelID)};
    if (m_inUse.value(modelID, 0) > 0)
        return Error{
            Tr::tr("モデル %1 は回答の生成に使われているため削除できません。生成が終わってから削除してください")
                .arg(modelID)};

    if (m_loadedModelID == modelID)
        setLoaded(nullptr, std::nullopt);
    QDir(modelDirectory(modelID)).removeRecursively(); // what could not be removed shows in the disk scan
    if (m_completedIDs.remove(modelID)) {
        writeCompleted();
        Q_EMIT completedIDsChanged();
    }
    setError(modelID, std::nullopt);
    refreshDisk();
    DebugLog::log(QStringLiteral("ローカルモデル削除: ") + modelID);
    return {};
}

LocalModelManager::Use LocalModelManager::beginUse(const QString &modelID)
{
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

void LocalModelManager::markCompleted(const QString &modelID)
{
    m_completedIDs.insert(modelID);
    writeCompleted();
    Q_EMIT completedIDsChanged();
}

void LocalModelManager::writeCompleted()
{
    QStringList ids(m_completedIDs.begin(), m_completedIDs.end());
    ids.sort();
    m_defaults.setStringList(QString::fromLatin1(downloadedModelsKey), ids);
}

void LocalModelManager::setActivity(const QString &modelID, std::optional<Activity> activity)
{
    if (activity) {
        m_activities.insert(modelID, *activity);
    } else if (!m_activities.remove(modelID)) {
        return;
    }
    Q_EMIT activitiesChanged();
}

void LocalModelManager::setError(const QString &modelID, std::optional<QString> message)
{
    if (message) {
        m_errors.insert(modelID, *message);
    } else if (!m_errors.remove(modelID)) {
        return;
    }
    Q_EMIT errorsChanged();
}

void LocalModelManager::setLoaded(std::shared_ptr<LocalModelContainer> container, std::optional<QString> modelID)
{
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
