#pragma once

#include "core/async/clock.h"
#include "core/async/lifetimeguard.h"
#include "core/async/task.h"
#include "widgets/symbolicons.h"

#include <QStringList>
#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace tovra {

class AppSettings;
class Permissions;

// The onboarding's step that shows what the capture needs: the microphone, a speech model for the
// recognition language (with a switch to a language this system can transcribe) and the monitor
// of the sound server's output. While polling, it asks the sound server again every two seconds.
// Main thread.
class OnboardingPermissionsPage final : public QWidget
{
    Q_OBJECT

public:
    struct Services
    {
        AppSettings *settings = nullptr;
        Permissions *permissions = nullptr; // none: nothing is asked
        // The locales this system can transcribe (SpeechLocales::installed).
        std::function<QStringList()> speechLocales;
        Clock *clock = &Clock::system();
    };

    OnboardingPermissionsPage(Services services, QWidget *parent);
    ~OnboardingPermissionsPage() override;

    // Asks at once, then again every two seconds until stopPolling().
    void startPolling();
    void stopPolling();

private:
    struct Row
    {
        Symbol symbol = Symbol::AudioInputMicrophone;
        QLabel *icon = nullptr;
        QLabel *granted = nullptr;
        QPushButton *allow = nullptr;
        QLabel *reason = nullptr;
    };

    // A framed row named name; returns the label of its detail.
    QLabel *addRow(QVBoxLayout *layout, const char *name, Symbol symbol, const QString &title, const QString &detail,
                   Row &row);
    void schedulePoll();
    void refresh();
    Task<void> refreshPermissions();
    void updateRows();
    static void showRow(Row &row, bool ok, const QString &reason);

    Services m_services;
    LifetimeGuard m_guard;
    bool m_micOK = false;
    bool m_speechOK = true; // a model for the recognition language is installed
    bool m_screenOK = false;
    QString m_micReason;
    QString m_screenReason;
    bool m_refreshing = false;
    Clock::TimerID m_pollTimer = 0;

    Row m_mic, m_speech, m_screen;
    QLabel *m_intro = nullptr;
    QLabel *m_speechDetail = nullptr;
    QLabel *m_screenHint = nullptr;
};

} // namespace tovra
