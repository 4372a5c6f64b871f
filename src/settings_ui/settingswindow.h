#pragma once

#include "settings_ui/settingsstate.h"

#include <QPointer>
#include <QWidget>

class QTabWidget;

namespace tovra {

class AIModelsTab;
class CalendarSettingsPane;

// The settings window: six tabs (general, transcription, suggestions, correction, AI models,
// calendar), all in view side by side, in a window at least 540 × 520 and as large as its tabs'
// content needs (the pages scroll up and down only). Every control stores its setting at once; nothing to
// apply or cancel. Each time it is shown it fills the key fields from the secret store (each key
// read once, off the main thread), reads the login item and probes the Ollama server; what is
// still out when it goes touches nothing of it. The desktop's close key (Ctrl+W) closes it, and so
// does Escape, as a key the focused control left alone (an open list takes it first).
class SettingsWindow final : public QWidget
{
    Q_OBJECT

public:
    // The smallest frame; longer texts and larger fonts widen it.
    static constexpr int frameWidth = 540;
    static constexpr int frameHeight = 460;

    explicit SettingsWindow(SettingsServices services, QWidget *parent = nullptr);
    ~SettingsWindow() override;

    SettingsState &state() const { return *m_state; }
    QTabWidget *tabs() const { return m_tabs; }
    // Puts a widget in the AI models tab in place of what it shows now (the window owns it).
    void setAIModelsTab(QWidget *tab);

protected:
    void showEvent(QShowEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    SettingsState *m_state = nullptr;
    QPointer<AIModelsTab> m_aiModels;
    QPointer<CalendarSettingsPane> m_calendar;
    QTabWidget *m_tabs = nullptr;
};

} // namespace tovra
