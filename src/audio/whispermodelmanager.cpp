/*
 * Connects the generic model store to the Whisper models: a private kind object answers the
 * store's questions about identifiers, folders, disk use and completeness, and a small task
 * fetches one model from the hub. An identifier becomes a path only in modelDirectory, after
 * checkModelID has accepted it. A download runs as a task handed to the store and comes back
 * through settle, which logs the outcome and keeps a real failure as an error. The store's change
 * signals are passed on as they are, while the revision counter rises when a run ends and when a
 * folder was removed.
 */
#include "audio/whispermodelmanager.h"

#include "audio/whisperengine.h"

#include "core/async/cancellation.h"
#include "core/base/messageerror.h"
#include "core/settings/options.h"
#include "core/text/catalogue.h"
#include "core/text/debuglog.h"

#include <QDir>
#include <QStandardPaths>

#include <utility>

namespace tovra {

namespace {

constexpr QStringView kModelsUnderDocuments = u"huggingface/models/argmaxinc/whisperkit-coreml";

// The Whisper models: the presets, one folder of the hub repository each, complete when their
// marker files are in place.
class WhisperKind final : public ModelKind
{
public:
    Result<void> checkID(const QString &modelID) const override { return WhisperModelManager::checkModelID(modelID); }

    std::optional<QString> folder(const QString &modelID) const override
    {
        return WhisperModelManager::modelDirectory(modelID);
    }

    // Keys are preset identifiers. modelDirectory gives a path whether or not the folder exists,
    // so a preset is left out only without a Documents folder or when its identifier is refused.
    // Folders that belong to no preset are not measured.
    QMap<QString, qint64> scanDisk() const override
    {
        QMap<QString, qint64> sizes;
        for (const WhisperModelOption &preset : WhisperModelOption::presets()) {
            if (const auto folder = WhisperModelManager::modelDirectory(preset.id))
                sizes.insert(preset.id, ModelDisk::directorySize(*folder));
        }
        return sizes;
    }

    std::optional<QSet<QString>> completeOnDisk(const QMap<QString, qint64> &diskBytes) const override
    {
        QSet<QString> complete;
        for (auto entry = diskBytes.constBegin(); entry != diskBytes.constEnd(); ++entry) {
            // Size alone proves nothing, since an interrupted download also leaves bytes behind;
            // the marker files decide. Testing the size first spares the marker lookup for models
            // that take no space.
            if (entry.value() > 0 && WhisperEngine::localModelFolder(entry.key()))
                complete.insert(entry.key());
        }
        return complete;
    }

    HubModelSource source(const QString &modelID) const override
    {
        // The slash ends the folder name, so that as a prefix "tiny/" does not also match the
        // files of "tiny.en/".
        return {WhisperModelManager::repository.toString(), modelID + u'/'};
    }
};

// A model's files from the hub into its folder under the models root.
Task<void> fetchModel(HubClient hub, QString modelID)
{
    // The hub client and the identifier are taken by value because the coroutine outlives the call
    // that made it. A missing Documents folder is raised inside the task, so it surfaces through
    // settle and not as download's return value.
    const std::optional<QString> root = WhisperModelManager::modelsRoot();
    if (!root)
        throw HubDownloadError(Tr::tr("ドキュメントフォルダがないため、モデルを保存できません"));
    co_await hub.downloadFolder(WhisperModelManager::repository.toString(), modelID, *root);
}

} // namespace

WhisperModelManager::WhisperModelManager(QNetworkAccessManager &network, QUrl hubBase, Clock &clock, QObject *parent)
    : QObject(parent)
    , m_store(std::make_unique<WhisperKind>(), HubClient(&network, std::move(hubBase)), clock)
{
    // Connected only after the store has been built: whatever it emits during its own construction
    // is not passed on, so a reader takes the current state once and then follows the signals.
    connect(&m_store, &ModelStore::activitiesChanged, this, &WhisperModelManager::activitiesChanged);
    connect(&m_store, &ModelStore::errorsChanged, this, &WhisperModelManager::errorsChanged);
    connect(&m_store, &ModelStore::diskBytesChanged, this, &WhisperModelManager::diskBytesChanged);
    connect(&m_store, &ModelStore::completedIDsChanged, this, &WhisperModelManager::completedIDsChanged);
    connect(&m_store, &ModelStore::runEnded, this, &WhisperModelManager::raiseRevision);
}

WhisperModelManager::~WhisperModelManager() = default;

Result<void> WhisperModelManager::checkModelID(const QString &modelID)
{
    if (!ModelStore::isPlainName(modelID))
        return Error{Tr::tr("Whisper モデル名「%1」は使えません。英数字と「.」「_」「-」だけの名前にしてください。")
                         .arg(modelID)};
    return {};
}

std::optional<QString> WhisperModelManager::modelsRoot()
{
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    // An empty path has to stop here, because QDir would take it as the current directory and
    // models would land wherever the process was started.
    if (documents.isEmpty())
        return std::nullopt;
    return QDir(documents).filePath(kModelsUnderDocuments.toString());
}

std::optional<QString> WhisperModelManager::modelDirectory(const QString &modelID)
{
    // Checked before the join, because filePath returns an absolute name unchanged and ".." would
    // lead to the parent folder.
    if (!checkModelID(modelID))
        return std::nullopt;
    const auto root = modelsRoot();
    if (!root)
        return std::nullopt;
    return QDir(*root).filePath(modelID);
}

QMap<QString, WhisperModelManager::Activity> WhisperModelManager::activities() const
{
    // The store's entries are translated into this class's own Activity type; the caller gets a
    // snapshot that does not follow later progress.
    QMap<QString, Activity> shown;
    const QMap<QString, ModelActivity> &running = m_store.activities();
    for (auto entry = running.constBegin(); entry != running.constEnd(); ++entry)
        shown.insert(entry.key(), Activity{entry->fraction, entry->bytes});
    return shown;
}

Result<void> WhisperModelManager::download(const QString &modelID)
{
    // The identifier is captured by copy, since the run ends after this call has returned.
    const auto settleRun = [this, modelID](std::exception_ptr error) { settle(modelID, error); };
    const Result<bool> started = m_store.start(modelID, fetchModel(m_store.hub(), modelID), settleRun);
    if (!started)
        return started.error();
    return {};
}

void WhisperModelManager::settle(const QString &modelID, const std::exception_ptr &error)
{
    // No exception means success. Cancellation has to be told apart before the message is read, or
    // a download the user stopped would be kept as an error.
    if (!error) {
        DebugLog::log(QStringLiteral("Whisper モデルDL完了: ") + modelID);
        return;
    }
    if (isCancellation(error)) {
        DebugLog::log(QStringLiteral("Whisper モデルDL中断: ") + modelID);
        return;
    }
    const QString failure = messageOf(error);
    DebugLog::log(QStringLiteral("Whisper モデルDL失敗: ") + modelID + u' ' + failure);
    m_store.setError(modelID, modelID + QStringLiteral(": ") + failure);
}

Result<void> WhisperModelManager::deleteModel(const QString &modelID)
{
    const Result<ModelStore::Removal> removed = m_store.remove(modelID);
    if (!removed)
        return removed.error();
    // A removal that did not take place is still no error for the caller, but the revision stays
    // put, so readers are not told of a change that did not happen.
    if (removed.value() != ModelStore::Removal::Removed)
        return {};
    raiseRevision();
    DebugLog::log(QStringLiteral("Whisper モデル削除: ") + modelID);
    return {};
}

void WhisperModelManager::raiseRevision()
{
    // Raised before the signal, so a slot that reads revision() sees the new number.
    ++m_revision;
    Q_EMIT revisionChanged();
}

} // namespace tovra
