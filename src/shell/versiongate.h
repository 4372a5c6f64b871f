#pragma once

#include "core/async/clock.h"
#include "core/async/lifetimeguard.h"
#include "core/async/task.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QNetworkAccessManager;
class QPushButton;

namespace tovra {

class AppInfo;
class SettingsStore;
class URLOpener;

// The minimum-build decision. The maker's update host serves a small policy document naming the
// lowest build that may still be used; the gate fetches it at start and then hourly, compares
// the running build with it and keeps the decision (with an optional message and download page)
// in the settings store, so that a retired build stays blocked from its next launch on, before
// any answer from the network. While the build is obsolete, recording cannot be started and the
// main window shows the update-required screen over its content.
//
// The three observed values notify only when they change. Main thread.
class VersionGate final : public QObject
{
    Q_OBJECT

public:
    // The fixed path of the policy document on the update host.
    static const QString policyPath; // "/updates/policy.json"
    // The settings-store keys of the cached decision.
    static const QString cachedMinimumBuildKey; // "versionGate.cachedMinimumBuild"
    static const QString cachedMessageKey; // "versionGate.cachedMessage"
    static const QString cachedDownloadURLKey; // "versionGate.cachedDownloadURL"
    // The channel this build belongs to (its top-level keys apply).
    static const QString channel; // "web"
    static constexpr double pollIntervalSeconds = 3600;
    // The limit of one fetch, for the whole exchange on the gate's clock.
    static constexpr double requestTimeoutSeconds = 10;
    // A policy document is a few hundred bytes; a longer answer is no policy.
    static constexpr qint64 maxPolicyBytes = 64 * 1024;

    // One accepted policy document.
    struct Policy
    {
        qint64 minimumSupportedBuild = 0;
        std::optional<QString> message;
        std::optional<QString> downloadURL; // as received, valid address or not
        bool operator==(const Policy &) const = default;
    };
    // Decodes a policy document; nothing when "minimumSupportedBuild" is missing, null or not an
    // integer, when a present key has another type than the document allows, or when "appstore"
    // is present but not an object of the same shape. A key holding null counts as absent.
    static std::optional<Policy> decode(const QByteArray &body);

    // The build number of this program as the application information names it (its
    // "CFBundleVersion", which the build writes): a positive integer, else 0.
    static int buildNumber(const AppInfo &info);
    // The policy document's address under the configured update host (the application
    // information's "UpdatePolicyHost", e.g. "https://updates.example.com"); an empty address
    // when no host is configured or it is not an http(s) address: the gate then never fetches.
    static QUrl configuredPolicyURL();

    // The gate with the default message, then the cached decision applied (cachedMinBuild()).
    // `policyURL`: where the document is fetched, only over https (plain http only to a loopback
    // address when `allowLoopbackHTTP`, for tests: OwnedReply::isTrustedAddress); any other
    // address is never asked. `currentBuild`: the running build (0 or less counts as 0, obsolete
    // against any positive minimum).
    VersionGate(SettingsStore &defaults, QNetworkAccessManager &network, QUrl policyURL, int currentBuild,
                bool allowLoopbackHTTP = false, QObject *parent = nullptr);
    ~VersionGate() override;

    bool isObsolete() const { return m_isObsolete; }
    const QString &message() const { return m_message; }
    // The download page, only ever an http or https address with a host.
    const std::optional<QUrl> &downloadURL() const { return m_downloadURL; }
    const QUrl &policyURL() const { return m_policyURL; }
    int currentBuild() const { return m_currentBuild; }

    // The cached minimum build, or nothing (then nothing changes). With one, takes the cached
    // message and download page (when it is a valid http(s) address).
    std::optional<qint64> cachedMinBuild();

    // (Re)starts the poll: a fetch at once, then one pollIntervalSeconds after the previous one
    // ended, on the given clock, for as long as the gate lives.
    void start(Clock &clock = Clock::system());
    // One fetch and evaluation of the policy document; never throws but for cancellation.
    Task<void> refresh();

    // The User-Agent of the fetch: "Tovra-AI/" and the build number.
    QByteArray userAgent() const;

Q_SIGNALS:
    void isObsoleteChanged();
    void messageChanged();
    void downloadURLChanged();

private:
    void setObsolete(bool value);
    void setMessage(const QString &value);
    void setDownloadURL(const std::optional<QUrl> &value);
    void apply(const Policy &policy);

    SettingsStore &m_defaults;
    QNetworkAccessManager &m_network;
    const QUrl m_policyURL;
    const int m_currentBuild;
    const bool m_allowLoopbackHTTP;
    bool m_isObsolete = false;
    QString m_message;
    std::optional<QUrl> m_downloadURL;
    TaskHandle m_pollTask;
    LifetimeGuard m_guard; // the watches of its callbacks and tasks
};

// The update-required screen that covers the main window while the build is obsolete: a
// symbol, the title "更新が必要です", the gate's message as plain text, the update-check button
// and, while the gate has a download page, the button that opens it in the browser. Follows the
// gate's changes.
class UpdateRequiredView final : public QWidget
{
    Q_OBJECT

public:
    UpdateRequiredView(VersionGate &gate, URLOpener &opener, std::function<void()> onCheckForUpdates,
                       QWidget *parent = nullptr);

    QLabel *messageLabel() const { return m_message; }
    QPushButton *checkButton() const { return m_check; }
    QPushButton *downloadButton() const { return m_download; }

protected:
    void changeEvent(QEvent *event) override;

private:
    void refresh();
    void applyLook();

    VersionGate &m_gate;
    URLOpener &m_opener;
    std::function<void()> m_onCheckForUpdates;
    QLabel *m_symbol;
    QLabel *m_title;
    QLabel *m_message;
    QPushButton *m_check;
    QPushButton *m_download;
};

} // namespace tovra
