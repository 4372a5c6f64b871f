#include "settings_ui/settingsstate.h"

#include "core/async/clock.h"
#include "core/base/uuidtext.h"
#include "core/records/audioretention.h"
#include "core/records/sessionpersistence.h"
#include "core/settings/appsettings.h"
#include "core/text/catalogue.h"
#include "llm/ollamaservice.h"
#include "session/historystore.h"
#include "session/transcriptstore.h"
#include "settings_ui/dataimportdialog.h"
#include "settings_ui/loginitem.h"

#include <QLocale>
#include <QPointer>
#include <QProgressDialog>

namespace tovra {

SettingsState::SettingsState(SettingsServices services, QObject *parent)
    : QObject(parent)
    , m_services(std::move(services))
{
    Q_ASSERT(m_services.settings && m_services.store);
}

SettingsState::~SettingsState() = default;

Clock &SettingsState::clock() const
{
    return m_services.clock ? *m_services.clock : Clock::system();
}

Task<void> SettingsState::refreshOllama()
{
    return refreshOllamaRun(m_guard.watch());
}

Task<void> SettingsState::refreshOllamaRun(LifetimeGuard::Watch watch)
{
    if (!watch.alive())
        co_return;
    const std::optional<QUrl> base = OllamaService::nativeBase(settings().apiBaseURL());
    bool running = false;
    QStringList models;
    if (base && m_services.network) {
        running = co_await OllamaService::isRunning(m_services.network, *base);
        if (!watch.alive())
            co_return;
        if (running)
            models = co_await OllamaService::installedModels(m_services.network, *base);
        if (!watch.alive())
            co_return;
    }
    if (running != m_ollamaRunning || models != m_ollamaModels) {
        m_ollamaRunning = running;
        m_ollamaModels = models;
        Q_EMIT ollamaChanged();
    }
}

void SettingsState::readLaunchAtLogin()
{
    const bool enabled = m_services.loginItem && m_services.loginItem->isEnabled();
    if (enabled != m_launchAtLogin) {
        m_launchAtLogin = enabled;
        Q_EMIT launchAtLoginChanged();
    }
}

void SettingsState::changeLaunchAtLogin(bool enabled)
{
    if (m_services.loginItem)
        m_services.loginItem->setEnabled(enabled);
    // The switch shows the state the entry is really in, whatever was asked: announced also
    // when it did not change, so that a switch the user moved goes back.
    m_launchAtLogin = m_services.loginItem && m_services.loginItem->isEnabled();
    Q_EMIT launchAtLoginChanged();
}

Task<void> SettingsState::runDataImport(QWidget *parent)
{
    // The folder dialog runs here, in the caller's turn of the event loop: inside a task its
    // modal loop would hold up every other task until it closed.
    std::optional<QString> root;
    if (!m_importing) {
        const std::optional<QString> chosen =
            m_services.chooseImportFolder ? m_services.chooseImportFolder(parent) : chooseImportFolder(parent);
        if (chosen)
            root = DataMigration::resolveRoot(*chosen);
    }
    return runDataImportRun(std::move(root), QPointer<QWidget>(parent), m_guard.watch());
}

Task<void> SettingsState::runDataImportRun(std::optional<QString> root, QPointer<QWidget> parent,
                                           LifetimeGuard::Watch watch)
{
    if (!watch.alive() || !root || m_importing)
        co_return;

    m_importing = true;
    Q_EMIT importChanged();
    // The copy runs on the pool; the window waits behind a modal progress while the recording
    // and everything else on the main thread go on.
    auto *progress = new QProgressDialog(Tr::tr("データを取り込んでいます…"), QString(), 0, 0, parent);
    progress->setWindowModality(Qt::ApplicationModal);
    progress->setCancelButton(nullptr);
    progress->setMinimumDuration(0);
    progress->setAutoClose(false);
    progress->setAutoReset(false);
    progress->setAttribute(Qt::WA_DeleteOnClose);
    progress->show();
    const QPointer<QProgressDialog> shownProgress(progress);

    auto copy = m_services.copyImport;
    const QString from = *root;
    auto job = [copy, from] { return copy ? copy(from) : DataMigration::copy(from); };
    const DataMigration::Outcome outcome = co_await runInPool(std::move(job));
    if (shownProgress)
        shownProgress->close();
    if (!watch.alive())
        co_return;

    m_importing = false;
    // A copy that failed (also the live-session file's) is an import that failed: its error is
    // the result, never a completion line.
    DataMigration::Outcome shown = outcome;
    if (!shown.error.isEmpty())
        shown.summary.reset();
    m_importResult = DataMigration::outcomeText(shown);
    // Only a complete import announces new history; a failed copy (the session files or the
    // live-session file) shows its error and changes nothing else.
    if (outcome.summary && outcome.error.isEmpty()) {
        const DataMigration::Summary &summary = *outcome.summary;
        if ((summary.sessionCount > 0 || summary.audioCount > 0 || summary.currentCopied) && m_services.history)
            m_services.history->noteFilesImported();
    }
    Q_EMIT importChanged();
}

QString SettingsState::audioDirectory() const
{
    return m_services.audioDirectory ? m_services.audioDirectory() : SessionPersistence::audioDirectory();
}

Task<void> SettingsState::refreshAudioTotal()
{
    return refreshAudioTotalRun(m_guard.watch());
}

Task<void> SettingsState::refreshAudioTotalRun(LifetimeGuard::Watch watch)
{
    if (!watch.alive())
        co_return;
    const QString folder = audioDirectory();
    auto job = [folder] { return AudioRetention::totalBytes(folder); };
    const qint64 bytes = co_await runInPool(std::move(job));
    if (!watch.alive())
        co_return;
    m_audioTotalText = formatBytes(bytes);
    Q_EMIT audioTotalChanged();
}

QString SettingsState::liveRecordingName() const
{
    return uuidText(store().live().sessionID()) + QStringLiteral(".m4a");
}

Task<void> SettingsState::runAudioPurge()
{
    return runAudioPurgeRun(m_guard.watch());
}

Task<void> SettingsState::runAudioPurgeRun(LifetimeGuard::Watch watch)
{
    if (!watch.alive())
        co_return;
    const qint64 days = settings().audioRetentionDays();
    if (days < 1)
        co_return;
    const QSet<QString> excluded{liveRecordingName()};
    const QString folder = audioDirectory();
    const QDateTime now = clock().now();
    auto job = [folder, days, excluded, now] { return AudioRetention::purge(folder, days, excluded, now); };
    const AudioRetention::PurgeResult result = co_await runInPool(std::move(job));
    if (!watch.alive())
        co_return;
    m_purgeResult = result.count != 0
        ? Tr::tr("%1 件を削除しました(%2 解放)").arg(result.count).arg(formatBytes(result.bytes))
        : Tr::tr("削除対象はありませんでした");
    Q_EMIT purgeResultChanged();
    co_await refreshAudioTotalRun(watch);
}

void SettingsState::setPendingModelDelete(std::optional<LocalModelOption> value)
{
    if (value != m_pendingModelDelete) {
        m_pendingModelDelete = std::move(value);
        Q_EMIT pendingDeletesChanged();
    }
}

void SettingsState::setPendingWhisperDelete(std::optional<WhisperModelOption> value)
{
    if (value != m_pendingWhisperDelete) {
        m_pendingWhisperDelete = std::move(value);
        Q_EMIT pendingDeletesChanged();
    }
}

QString SettingsState::formatBytes(qint64 bytes)
{
    return QLocale().formattedDataSize(bytes, 1, QLocale::DataSizeSIFormat);
}

} // namespace tovra
