#pragma once

#include "core/async/clock.h"
#include "core/async/lifetimeguard.h"
#include "core/async/task.h"

#include <QWidget>

#include <functional>
#include <memory>

class QLabel;
class QProgressBar;
class QPushButton;

namespace tovra {

class AppSettings;
class GoogleAuth;
class SecretStore;

// The onboarding's last step, with the optional link to Google Calendar: a sign-in in the
// browser that counts only once its refresh token is stored, and then turns the calendar
// boundaries on. Main thread.
class OnboardingFinishPage final : public QWidget
{
    Q_OBJECT

public:
    struct Services
    {
        AppSettings *settings = nullptr;
        SecretStore *secrets = nullptr; // none: the link is not read
        // A new Google sign-in for each attempt; none leaves the calendar link failing.
        std::function<std::unique_ptr<GoogleAuth>()> makeAuth;
        Clock *clock = &Clock::system();
    };

    OnboardingFinishPage(Services services, QWidget *parent);
    ~OnboardingFinishPage() override;

    bool calendarLinked() const;

private:
    Task<void> readCalendarLink();
    void connectCalendar();
    Task<void> runCalendarLink(std::shared_ptr<GoogleAuth> auth);
    void updateCalendar();

    Services m_services;
    LifetimeGuard m_guard;
    bool m_calendarLinked = false;
    bool m_calendarWorking = false;
    QString m_calendarStatus;
    bool m_calendarFailed = false;
    std::shared_ptr<GoogleAuth> m_auth;

    QLabel *m_linkedLabel = nullptr;
    QPushButton *m_linkButton = nullptr;
    QProgressBar *m_linkSpinner = nullptr;
    QPushButton *m_linkCancel = nullptr;
    QLabel *m_linkStatus = nullptr;
};

} // namespace tovra
