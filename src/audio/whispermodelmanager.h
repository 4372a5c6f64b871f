#pragma once

#include "core/async/clock.h"
#include "core/base/result.h"
#include "models/modelstore.h"

#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUrl>

#include <optional>

class QNetworkAccessManager;

namespace tovra {

// The Whisper models on disk: where each lives, downloads from the model hub with a progress
// figure measured from the disk, the disk use of the preset models, and deletion. The state
// and the downloads are the model store's (ModelStore); this kind adds its catalogue (the
// presets), its folder layout and its completeness rule.
//
// Models live in "huggingface/models/argmaxinc/whisperkit-coreml/<model>" under the user's
// Documents folder, one top-level folder of the hub repository each; a folder is complete when
// WhisperEngine::localModelFolder finds its three marker files. A model identifier becomes a
// folder name (and a folder that may be deleted with everything in it), so only one plain name
// is accepted: letters, digits, ".", "_" and "-", not "." or "..".
//
// Main thread: the state, both tasks of a download and every call. Readers watch the change
// signals, which are emitted only when a value really changed.
class WhisperModelManager final : public QObject
{
    Q_OBJECT

public:
    // A running download: the share done (none while the expected size is unknown, else between
    // 0 and 0.99, never falling) and the bytes so far (folder plus temporary files).
    struct Activity
    {
        std::optional<double> fraction;
        qint64 bytes = 0;
        bool operator==(const Activity &) const = default;
    };

    static constexpr QStringView repository = u"argmaxinc/whisperkit-coreml";

    // Scans the disk at once. The hub is where models come from (a local server in tests).
    explicit WhisperModelManager(QNetworkAccessManager &network, QUrl hubBase, Clock &clock = Clock::system(),
                                 QObject *parent = nullptr);
    ~WhisperModelManager() override;

    // Whether the identifier may name a model folder; the error says why not.
    static Result<void> checkModelID(const QString &modelID);
    // <Documents>/huggingface/models/argmaxinc/whisperkit-coreml; none without a Documents folder.
    static std::optional<QString> modelsRoot();
    // The model's folder (it need not exist); none without a Documents folder or for an
    // identifier that checkModelID refuses.
    static std::optional<QString> modelDirectory(const QString &modelID);

    QMap<QString, Activity> activities() const;
    const QMap<QString, QString> &errors() const { return m_store.errors(); }
    const QMap<QString, qint64> &diskBytes() const { return m_store.diskBytes(); }
    // The preset models whose folder is complete, as of the last disk scan.
    const QSet<QString> &completedIDs() const { return m_store.completedIDs(); }
    int revision() const { return m_revision; }

    // Measures the folder of every preset model.
    void refreshDisk() { m_store.refreshDisk(); }
    // Starts a download and returns at once. Already running: nothing happens. A refused
    // identifier is an error (also kept in errors()); nothing is fetched.
    Result<void> download(const QString &modelID);
    // Ends a running download as interrupted (no error kept); otherwise nothing happens.
    void cancel(const QString &modelID) { m_store.cancel(modelID); }
    // Removes the model's folder with everything in it; nothing happens while it downloads. A
    // refused identifier is an error; nothing is removed.
    Result<void> deleteModel(const QString &modelID);

Q_SIGNALS:
    void activitiesChanged();
    void errorsChanged();
    void diskBytesChanged();
    void completedIDsChanged();
    void revisionChanged();

private:
    void settle(const QString &modelID, const std::exception_ptr &error);
    void raiseRevision();

    ModelStore m_store;
    int m_revision = 0;
};

} // namespace tovra
