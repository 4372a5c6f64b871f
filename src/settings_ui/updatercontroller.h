#pragma once

#include "core/async/lifetimeguard.h"
#include "core/async/task.h"

#include <QObject>
#include <QString>
#include <QUrl>

#include <optional>

class QNetworkAccessManager;
class QWidget;

namespace tovra {

class AppInfo;
class Clock;
class SettingsStore;

// The update check: whether a newer build than this one is published, and where to get it.
// It reports and installs nothing. The feed is one JSON object at an https address taken from
// the application information ("UpdateFeedURL") or $TOVRA_UPDATE_FEED:
//   {"version": "1.4.0", "build": "140", "url": "https://…/download"}
// The automatic-check flag and the interval between scheduled checks are kept in the settings
// store under "updater.automaticChecks" and "updater.checkInterval", the last check's time under
// "updater.lastCheck". Main thread.
class UpdaterController final : public QObject
{
    Q_OBJECT

public:
    static constexpr double defaultIntervalSeconds = 86400;
    // Scheduled checks are never closer than this.
    static constexpr double minimumIntervalSeconds = 3600;
    static constexpr qint64 maxFeedBytes = 64 * 1024;
    // The limit of one check's request, for the whole exchange on the controller's clock.
    static constexpr double requestTimeoutSeconds = 15;

    struct Found
    {
        // ByPackageManager: the program was installed from a package, whose manager updates it.
        enum class Kind { Newer, UpToDate, Failed, ByPackageManager };
        Kind kind = Kind::Failed;
        QString version; // the published version (Newer, UpToDate)
        QUrl downloadURL; // where to get it (Newer)
        QString message; // the line shown to the user
    };

    // currentBuild: this build's number (AppInfo::build); feed: the feed's address, refused
    // unless it is https (or http to a loopback address when allowLoopbackHTTP, for tests:
    // OwnedReply::isTrustedAddress).
    UpdaterController(SettingsStore &store, QNetworkAccessManager &network, QString currentBuild, QUrl feed,
                      Clock &clock, bool allowLoopbackHTTP = false, QObject *parent = nullptr);
    ~UpdaterController() override;

    // The feed of the application information or the environment (the environment wins).
    static QUrl configuredFeed(const AppInfo &info);
    // The Debian package that installed `program`: "tovra" when dpkg's list of that package's
    // files (<dpkgInfo>/tovra.list) names the program, else empty.
    static QString installingPackage(const QString &program,
                                     const QString &dpkgInfo = QStringLiteral("/var/lib/dpkg/info"));
    // A program installed from a package is updated by the package manager: no check runs, and
    // a check the user asks for says so.
    void setInstallingPackage(QString package) { m_package = std::move(package); }

    bool automaticChecksEnabled() const;
    void setAutomaticChecksEnabled(bool enabled);
    double checkIntervalSeconds() const;
    void setCheckIntervalSeconds(double seconds);
    std::optional<QDateTime> lastCheck() const;

    // Starts the scheduled checks: one when the interval has passed since the last check, then
    // one every interval while automatic checks are on. A scheduled check tells the user only
    // of a newer version.
    void start();
    // A check the user asked for: runs it and shows what it found (a newer version and its
    // address, up to date, or why it failed). Returns at once.
    void requestUpdateCheck();
    // Asks the feed and compares: the outcome, never an exception.
    Task<Found> check();

    const std::optional<Found> &lastFound() const { return m_lastFound; }
    bool isChecking() const { return m_checking; }

    // The window a user-initiated result is shown over; none: a window of its own.
    void setDialogParent(QWidget *parent) { m_dialogParent = parent; }
    // Shows nothing (tests read lastFound()).
    void setShowsResults(bool shows) { m_showsResults = shows; }

Q_SIGNALS:
    void checkFinished(const Found &found);
    void scheduleChanged();

private:
    Task<void> scheduleLoop(LifetimeGuard::Watch watch);
    Task<void> runCheck(bool userInitiated, LifetimeGuard::Watch watch);
    void show(const Found &found);
    bool feedAllowed() const;

    SettingsStore &m_store;
    QNetworkAccessManager &m_network;
    QString m_currentBuild;
    QUrl m_feed;
    QString m_package;
    Clock &m_clock;
    bool m_allowLoopbackHTTP;
    bool m_checking = false;
    bool m_showsResults = true;
    QWidget *m_dialogParent = nullptr;
    std::optional<Found> m_lastFound;
    TaskHandle m_schedule;
    LifetimeGuard m_guard;
};

} // namespace tovra
