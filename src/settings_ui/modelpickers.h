#pragma once

#include "core/settings/appsettings.h"
#include "core/settings/options.h"

#include <QStringList>
#include <QWidget>

class QComboBox;
class QFormLayout;
class QLabel;
class QLineEdit;
class QToolButton;

namespace tovra {

// The model a role keeps when its backend becomes the given one. The OpenAI-compatible server
// keeps only a name of its own (one of its suggestions or the server's configured model); any
// other name was chosen for another backend (the correction's "sonnet", a hosted API's model) and
// gives way to the server's own model (empty). Every other backend keeps the model as it is.
QString modelKeptFor(AIBackend backend, const QString &model, const QString &compatibleModel);

// The live transcription engine, and the Whisper model while a Whisper engine is chosen. Two rows
// of a form: the engine picker labelled with the engine setting's label, then "　└ Whisper モデル".
// The picker keeps nothing itself; a stored model that is no preset shows no selection. Changes of
// the settings made elsewhere are shown without writing anything back.
class STTModelPicker final : public QWidget
{
    Q_OBJECT

public:
    STTModelPicker(AppSettings::ChoiceSetting<STTEngineKind> &engine, AppSettings::TextSetting &whisperModel,
                   QWidget *parent = nullptr);

    // Shows the bound values again.
    void sync();

    // While the address holds a Whisper server, the model row lists the server's models (those
    // given by setServerModels, and the chosen one) and writes the server's model setting.
    void useServer(AppSettings::TextSetting &address, AppSettings::TextSetting &model);
    void setServerModels(const QStringList &models);
    bool listsServerModels() const;

    QComboBox *enginePicker() const { return m_engineBox; }
    QComboBox *whisperPicker() const { return m_whisperBox; }
    bool isWhisperRowShown() const;

private:
    AppSettings::ChoiceSetting<STTEngineKind> &m_engine;
    AppSettings::TextSetting &m_whisperModel;
    AppSettings::TextSetting *m_serverAddress = nullptr;
    AppSettings::TextSetting *m_serverModel = nullptr;
    QStringList m_serverModels;
    QFormLayout *m_form = nullptr;
    QComboBox *m_engineBox = nullptr;
    QComboBox *m_whisperBox = nullptr;
};

// The backend of one language-model role and its model: the backend picker (the rows of
// BackendTable) labelled with the backend setting's label, and, unless the backend is the on-device one, the row "　└
// モデル" with a free text field (placeholder "(プロバイダー既定)", stored untrimmed as typed) and a menu of the
// backend's suggested models that replaces the whole text. Changing the backend leaves the model alone, except that the
// OpenAI-compatible server takes no other backend's model (modelKeptFor).
class LLMRolePicker final : public QWidget
{
    Q_OBJECT

public:
    // The role's two settings; `settings` gives the OpenAI-compatible server's model (modelKeptFor).
    LLMRolePicker(const AppSettings &settings, AppSettings::ChoiceSetting<AIBackend> &backend,
                  AppSettings::TextSetting &model, QWidget *parent = nullptr);

    void sync();

    QComboBox *backendPicker() const { return m_backendBox; }
    QLineEdit *modelField() const { return m_modelField; }
    QToolButton *presetsButton() const { return m_presetsButton; }
    bool isModelRowShown() const;
    // The identifiers the menu offers now, in order.
    QStringList menuEntries() const;
    // Chooses an entry of the menu, as a click on it does.
    void choosePreset(const QString &identifier);

private:
    void rebuildMenu();

    const AppSettings &m_settings;
    AppSettings::ChoiceSetting<AIBackend> &m_backend;
    AppSettings::TextSetting &m_model;
    QFormLayout *m_form = nullptr;
    QComboBox *m_backendBox = nullptr;
    QLineEdit *m_modelField = nullptr;
    QToolButton *m_presetsButton = nullptr;
};

// The role rows of the AI models tab: the live engine and the model of each language-model role.
QWidget *rolePickers(AppSettings &settings, QWidget *parent);

} // namespace tovra
