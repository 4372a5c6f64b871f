#pragma once

#include "settings_ui/settingswindow.h"
#include "shell/mainwindow.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>

namespace tovra {

class AppState;
class DialogFileChooser;
class LocalModelRowSource;
class LoginItem;
class UpdaterController;
class WhisperRowSource;

// The application's windows over the object graph: the main window with the live and saved
// session views, the onboarding and the update-required screen; the settings window (built when
// first opened) with its AI models tab; the updater and the login item they use. Main thread.
class AppWindows final : public QObject
{
    Q_OBJECT

public:
    explicit AppWindows(AppState &state, QObject *parent = nullptr);
    ~AppWindows() override;

    // The main window, built at the first call. hasTray: closing hides the window while it
    // answers true; quit ends the application.
    MainWindow *mainWindow(std::function<bool()> hasTray, std::function<void()> quit);
    MainWindow *mainWindow() const { return m_main; }

    // Opens the settings window (or brings it forward).
    void openSettings();
    SettingsWindow *settingsWindow() const { return m_settings; }
    UpdaterController &updater() const { return *m_updater; }

private:
    AppState &m_state;
    std::unique_ptr<UpdaterController> m_updater;
    std::unique_ptr<LoginItem> m_loginItem;
    std::unique_ptr<DialogFileChooser> m_files;
    std::unique_ptr<WhisperRowSource> m_whisperRows;
    std::unique_ptr<LocalModelRowSource> m_localRows;
    QPointer<MainWindow> m_main;
    QPointer<SettingsWindow> m_settings;
};

} // namespace tovra
