#pragma once

#include "core/async/task.h"
#include "settings_ui/settingsform.h"

#include <QWidget>

#include <functional>

class QCheckBox;
class QComboBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QButtonGroup;

namespace tovra {

class LiveLevelMeter;
class SettingsState;

// The general tab: display, general, data retention, data import, updates and privacy.
class GeneralTab final : public SettingsForm::Page
{
    Q_OBJECT

public:
    explicit GeneralTab(SettingsState &state, QWidget *parent = nullptr);
    ~GeneralTab() override;

    QComboBox *languagePicker() const { return m_language; }
    QWidget *relaunchRow() const { return m_relaunchRow; }
    QPushButton *relaunchButton() const { return m_relaunch; }
    QButtonGroup *textScaleGroup() const { return m_textScale; }
    QButtonGroup *appearanceGroup() const { return m_appearance; }
    QCheckBox *launchAtLoginToggle() const { return m_launchAtLogin; }
    QCheckBox *autoStartToggle() const { return m_autoStart; }
    QComboBox *localePicker() const { return m_locale; }
    // Says that the chosen recognition language has no speech model here, and which have.
    QLabel *localeWarning() const { return m_localeWarning; }
    QPushButton *onboardingButton() const { return m_onboarding; }
    QComboBox *retentionPicker() const { return m_retention; }
    QWidget *totalRow() const { return m_totalRow; }
    QLabel *totalValue() const { return m_totalValue; }
    QPushButton *purgeButton() const { return m_purge; }
    QLabel *purgeResultLabel() const { return m_purgeResult; }
    QPushButton *importButton() const { return m_import; }
    QLabel *importResultLabel() const { return m_importResult; }
    QCheckBox *automaticUpdatesToggle() const { return m_autoUpdates; }
    QComboBox *updateIntervalPicker() const { return m_interval; }
    QCheckBox *analyticsToggle() const { return m_analytics; }

    // Asks for the purge confirmation as the button does; the confirmation's answer is given by
    // confirm (the dialog in the program).
    void askPurge();
    void setPurgeConfirmation(std::function<bool(QWidget *parent)> confirm) { m_confirm = std::move(confirm); }

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    // The sections, each with its rows and what they do.
    void addDisplaySection();
    // The note that a change of the display language needs a restart, with its button.
    QWidget *buildRelaunchRow();
    void addGeneralSection();
    void addRetentionSection();
    void addImportSection();
    void addUpdatesSection();
    void addPrivacySection();
    // The rows follow the settings they show.
    void followSettings();
    void syncUpdater();
    void syncRetention();

    SettingsState &m_state;
    std::function<bool(QWidget *)> m_confirm;
    TaskHandle m_totalTask;
    QComboBox *m_language = nullptr;
    QWidget *m_relaunchRow = nullptr;
    QPushButton *m_relaunch = nullptr;
    QButtonGroup *m_textScale = nullptr;
    QButtonGroup *m_appearance = nullptr;
    QCheckBox *m_launchAtLogin = nullptr;
    QCheckBox *m_autoStart = nullptr;
    QComboBox *m_locale = nullptr;
    QLabel *m_localeWarning = nullptr;
    QPushButton *m_onboarding = nullptr;
    QComboBox *m_retention = nullptr;
    QWidget *m_totalRow = nullptr;
    QLabel *m_totalValue = nullptr;
    QPushButton *m_purge = nullptr;
    QLabel *m_purgeResult = nullptr;
    QPushButton *m_import = nullptr;
    QLabel *m_importResult = nullptr;
    QCheckBox *m_autoUpdates = nullptr;
    QComboBox *m_interval = nullptr;
    QCheckBox *m_analytics = nullptr;
};

// The transcription tab: the voice gate with the live meter, gains, the consultation's context
// and prompt, idle auto-history and the Whisper window.
class TranscriptionTab final : public SettingsForm::Page
{
    Q_OBJECT

public:
    // pushThreshold hands a changed threshold to the running recording
    // (TranscriptStore::updateVadThreshold in the program).
    TranscriptionTab(SettingsState &state, std::function<void()> pushThreshold, QWidget *parent = nullptr);

    QCheckBox *voxToggle() const { return m_vox; }
    QWidget *thresholdGroup() const { return m_thresholdGroup; }
    QLabel *levelHeading() const { return m_levelHeading; }
    LiveLevelMeter *meter() const { return m_meter; }
    SettingsForm::ValueRow *thresholdRow() const { return m_threshold; }
    SettingsForm::ValueRow *silenceRow() const { return m_silence; }
    SettingsForm::ValueRow *onsetRow() const { return m_onset; }
    SettingsForm::ValueRow *micRow() const { return m_mic; }
    SettingsForm::ValueRow *systemRow() const { return m_system; }
    QCheckBox *fullHistoryToggle() const { return m_fullHistory; }
    SettingsForm::StepperRow *limitStepper() const { return m_limit; }
    QPlainTextEdit *promptEditor() const { return m_prompt; }
    QCheckBox *idleToggle() const { return m_idle; }
    SettingsForm::ValueRow *idleRow() const { return m_idleRow; }
    SettingsForm::ValueRow *windowRow() const { return m_window; }

private:
    SettingsState &m_state;
    QCheckBox *m_vox = nullptr;
    QWidget *m_thresholdGroup = nullptr;
    QLabel *m_levelHeading = nullptr;
    LiveLevelMeter *m_meter = nullptr;
    SettingsForm::ValueRow *m_threshold = nullptr;
    SettingsForm::ValueRow *m_silence = nullptr;
    SettingsForm::ValueRow *m_onset = nullptr;
    SettingsForm::ValueRow *m_mic = nullptr;
    SettingsForm::ValueRow *m_system = nullptr;
    QCheckBox *m_fullHistory = nullptr;
    SettingsForm::StepperRow *m_limit = nullptr;
    QPlainTextEdit *m_prompt = nullptr;
    QCheckBox *m_idle = nullptr;
    SettingsForm::ValueRow *m_idleRow = nullptr;
    SettingsForm::ValueRow *m_window = nullptr;
};

// The suggestion tab: live web suggestions and their pop-up.
class SuggestionTab final : public SettingsForm::Page
{
    Q_OBJECT

public:
    explicit SuggestionTab(SettingsState &state, QWidget *parent = nullptr);

    QCheckBox *suggestToggle() const { return m_suggest; }
    SettingsForm::ValueRow *intervalRow() const { return m_interval; }
    QCheckBox *popupToggle() const { return m_popup; }

private:
    QCheckBox *m_suggest = nullptr;
    SettingsForm::ValueRow *m_interval = nullptr;
    QCheckBox *m_popup = nullptr;
};

// The correction tab: live correction, its trigger and the glossary.
class CorrectionTab final : public SettingsForm::Page
{
    Q_OBJECT

public:
    explicit CorrectionTab(SettingsState &state, QWidget *parent = nullptr);

    QCheckBox *correctionToggle() const { return m_correction; }
    SettingsForm::StepperRow *triggerStepper() const { return m_trigger; }
    QPlainTextEdit *glossaryEditor() const { return m_glossary; }

private:
    QCheckBox *m_correction = nullptr;
    SettingsForm::StepperRow *m_trigger = nullptr;
    QPlainTextEdit *m_glossary = nullptr;
};

} // namespace tovra
