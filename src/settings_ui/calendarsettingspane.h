#pragma once

#include "calendar/googleendpoints.h"
#include "core/async/lifetimeguard.h"
#include "core/async/task.h"
#include "core/records/calendarrecords.h"

#include <QList>
#include <QWidget>

#include <memory>

class QCheckBox;
class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QNetworkAccessManager;

namespace tovra {

class AppSettings;
class Clock;
class GoogleAuth;
class SecretStore;
class URLOpener;

// The calendar tab: the event-boundary switch, the Google link (link, relink, unlink) and the
// calendar to follow. Whether an account is linked is whether the secret store holds the refresh
// token. The link and the calendar fetch run as tasks of the pane; they end when the pane is
// hidden or goes (a sign-in waiting for the browser is cancelled).
class CalendarSettingsPane final : public QWidget
{
    Q_OBJECT

public:
    struct Services
    {
        AppSettings *settings = nullptr;
        SecretStore *secrets = nullptr;
        QNetworkAccessManager *network = nullptr;
        URLOpener *browser = nullptr;
        Clock *clock = nullptr;
        QString clientID;
        QString clientSecret;
        GoogleEndpoints endpoints;
    };

    explicit CalendarSettingsPane(Services services, QWidget *parent = nullptr);
    ~CalendarSettingsPane() override;

    bool isLinked() const { return m_linked; }
    bool isWorking() const { return m_working; }
    // Whether the keyring has answered if an account is linked.
    bool isLinkKnown() const { return !m_readingLink; }
    QString statusText() const { return m_statusText; }
    const QList<CalendarInfo> &calendars() const { return m_calendars; }

    QCheckBox *boundaryToggle() const { return m_boundary; }
    QLabel *statusLabel() const { return m_status; }
    QPushButton *linkButton() const { return m_link; }
    QPushButton *unlinkButton() const { return m_unlink; }
    QPushButton *fetchButton() const { return m_fetch; }
    QComboBox *calendarPicker() const { return m_picker; }
    QLabel *noteLabel() const { return m_note; }
    QLabel *messageLabel() const { return m_message; }
    QProgressBar *busyIndicator() const { return m_busy; }

    // The pane's actions, as its buttons start them.
    void link();
    void unlink();
    void fetchCalendars();
    // Ends every task of the pane (a waiting sign-in gives up).
    void stopTasks();
    // Asks the keyring again whether an account is linked (the window shown again: the onboarding
    // may have linked one meanwhile); nothing while a link or an unlink runs.
    void readLink();

protected:
    void hideEvent(QHideEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    // Each task holds its sign-in object, so that it outlives the pane until the task has ended.
    void startReadingLink();
    Task<void> readLinkTask(SecretStore *secrets, LifetimeGuard::Watch watch);
    Task<void> linkTask(std::shared_ptr<GoogleAuth> auth, LifetimeGuard::Watch watch);
    Task<void> unlinkTask(std::shared_ptr<GoogleAuth> auth, LifetimeGuard::Watch watch);
    Task<void> fetchTask(std::shared_ptr<GoogleAuth> auth, QString calendarID, LifetimeGuard::Watch watch);
    std::shared_ptr<GoogleAuth> makeAuth() const;
    void setStatusText(const QString &text);
    void refresh();
    void fillPicker();

    Services m_services;
    bool m_linked = false;
    bool m_working = false; // a link or a fetch runs
    bool m_linking = false;
    bool m_fetching = false;
    bool m_readingLink = false;
    QString m_statusText;
    QList<CalendarInfo> m_calendars;
    std::shared_ptr<GoogleAuth> m_linkAuth; // the sign-in under way, to cancel it
    TaskHandle m_linkTask;
    TaskHandle m_fetchTask;
    TaskHandle m_unlinkTask;
    TaskHandle m_readTask;
    LifetimeGuard m_guard;

    QCheckBox *m_boundary = nullptr;
    QLabel *m_statusIcon = nullptr;
    QLabel *m_status = nullptr;
    QPushButton *m_link = nullptr;
    QPushButton *m_unlink = nullptr;
    QPushButton *m_fetch = nullptr;
    QComboBox *m_picker = nullptr;
    QLabel *m_note = nullptr;
    QLabel *m_message = nullptr;
    QProgressBar *m_busy = nullptr;
};

} // namespace tovra
