#include "audio/whispermodelmanager.h"

#include "core/settings/options.h"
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

constexpr QStringView kModelsUnderDocuments = u"huggingface/models/argmaxinc/whisperkit-coreml";

} // namespace

WhisperModelManager::WhisperModelManager(QNetworkAccessManager &network, QUrl hubBase, Clock &clock, QObject *parent)
    : QObject(parent)
    , m_network(network)
    , m_hubBase(std::move(hubBase))
    , m_clock(clock)
{
    refreshDisk();
}

WhisperModelManager::~WhisperModelManager()
{
    for (const TaskHandle &task : std::as_const(m_inFlight))
        task.cancel();
}

Result<void> WhisperModelManager::checkModelID(const QString &modelID)
{
    static const QRegularExpression plainName(QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9._-]+")));
    if (modelID == u"." || modelID == u".." || !plainName.match(modelID).hasMatch())
        return Error{Tr::tr("Whisper モデル名「%1」は使えません。英数字と「.」「_」「-」だけの名前にしてください。")
                         .arg(modelID)};
    return {};
}

std::optional<QString> WhisperModelManager::modelsRoot()
{
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (documents.isEmpty())
        return std::nullopt;
    return QDir(documents).filePath(kModelsUnderDocuments.toString());
}

std::optional<QString> WhisperModelManager::modelDirectory(const QString &modelID)
{
    if (!checkModelID(modelID))
        return std::nullopt;
    const auto root = modelsRoot();
    if (!root)
        return std::nullopt;
    return QDir(*root).filePath(modelID);
}

void WhisperModelManager::refreshDisk()
{
    QMap<QString, qint64> sizes;
    for (const WhisperModelOption &preset : WhisperModelOption::presets()) {
        if (const auto folder = modelDirectory(preset.id))
            sizes.insert(preset.id, ModelDownloadUtil::directorySize(*folder));
    }
    if (sizes == m_diskBytes)
        return;
    m_diskBytes = std::move(sizes);
    Q_EMIT diskBytesChanged();
}

Result<void> WhisperModelManager::download(const QString &modelID)
{
    if (const Result<void> allowed = checkModelID(modelID); !allowed) {
        setError(modelID, allowed.error().message);
        return allowed;
    }
    if (m_inFlight.contains(modelID))
        return {};
    setError(modelID, std::nullopt);
    setActivity(modelID, Activity{std::nullopt, m_diskBytes.value(modelID, 0)});
    m_inFlight.insert(modelID, spawn(runDownload(modelID), m_clock));
    return {};
}

void WhisperModelManager::cancel(const QString &modelID)
{
    const auto task = m_inFlight.constFind(modelID);
    if (task != m_inFlight.constEnd())
        task->cancel();
}

Result<void> WhisperModelManager::deleteModel(const QString &modelID)
{
    if (const Result<void> allowed = checkModelID(modelID); !allowed)
        return allowed;
    if (m_inFlight.contains(modelID))
        return {};
    const auto folder = modelDirectory(modelID);
    if (!folder)
        return {};
    QDir(*folder).removeRecursively(); // what could not be removed shows in the disk scan
    setError(modelID, std::nullopt);
    refreshDisk();
    raiseRevision();
    DebugLog::log(QStringLiteral("Whisper モデル削除: ") + modelID);
    return {};
}

Task<void> WhisperModelManager::runDownload(QString modelID)
{
    const std::weak_ptr<int> alive = m_lifetime;
    const TaskHandle progress = spawn(pollProgress(modelID), m_clock);
    QNetworkAccessManager *const network = &m_network;
    const QUrl hubBase = m_hubBase;
    const QString repo = repository.toString();

    std::optional<QString> failure;
    try {
        const std::optional<QString> root = modelsRoot();
        if (!root)
            throw HubDownloadError(Tr::tr("ドキュメントフォルダがないため、モデルを保存できません"));
        co_await HubDownloader::download(network, hubBase, repo, modelID, *root);
        DebugLog::log(QStringLiteral("Whisper モデルDL完了: ") + modelID);
    } catch (const CancellationError &) {
        DebugLog::log(QStringLiteral("Whisper モデルDL中断: ") + modelID);
    } catch (const HubDownloadError &error) {
        failure = error.message();
    } catch (const std::exception &error) {
        failure = QString::fromLocal8Bit(error.what());
    }
    if (failure)
        DebugLog::log(QStringLiteral("Whisper モデルDL失敗: ") + modelID + u' ' + *failure);

    progress.cancel();
    if (alive.expired())
        co_return;
    if (failure)
        setError(modelID, modelID + QStringLiteral(": ") + *failure);
    setActivity(modelID, std::nullopt);
    m_inFlight.remove(modelID);
    refreshDisk();
    raiseRevision();
}

Task<void> WhisperModelManager::pollProgress(QString modelID)
{
    const std::weak_ptr<int> alive = m_lifetime;
    QNetworkAccessManager *const network = &m_network;
    const QUrl hubBase = m_hubBase;
    const QString repo = repository.toString();
    const std::optional<QString> prefix = modelID + u'/';

    std::optional<qint64> expected;
    try {
        expected = co_await ModelDownloadUtil::expectedBytes(network, hubBase, repo, prefix);
    } catch (const CancellationError &) {
        co_return;
    } catch (const std::exception &) {
        // the size stays unknown; the bytes are still shown
    }
    if (alive.expired())
        co_return;

    const std::optional<QString> folder = modelDirectory(modelID);
    if (!folder)
        co_return;
    for (;;) {
        const bool cancelled = co_await isCancelled();
        if (cancelled)
            break;
        const ModelDownloadUtil::DownloadMeasurement measured =
            co_await ModelDownloadUtil::measureDownloadInPool(*folder);
        if (alive.expired())
            co_return;
        const auto current = m_activities.constFind(modelID);
        if (current == m_activities.constEnd())
            co_return; // the download has ended
        const qint64 total = measured.folderBytes + measured.liveBytes;
        setActivity(modelID, Activity{ModelDownloadUtil::nextFraction(current->fraction, total, expected), total});
        try {
            co_await sleepFor(ModelDownloadUtil::progressInterval);
        } catch (const CancellationError &) {
            co_return;
        }
        if (alive.expired())
            co_return;
    }
}

void WhisperModelManager::setActivity(const QString &modelID, std::optional<Activity> activity)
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

void WhisperModelManager::setError(const QString &modelID, std::optional<QString> message)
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

void WhisperModelManager::raiseRevision()
{
    ++m_revision;
    Q_EMIT revisionChanged();
}

} // namespace tovra
