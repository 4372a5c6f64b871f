#include "settings_ui/modelpickers.h"

#include "core/settings/appsettings.h"
#include "core/text/catalogue.h"
#include "llm/backendtable.h"
#include "settings_ui/settingsicons.h"

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMenu>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

namespace tovra {

QString modelKeptFor(AIBackend backend, const QString &model, const QString &compatibleModel)
{
    if (backend != AIBackend::OpenAICompatible || model.trimmed().isEmpty())
        return model;
    const QString name = model.trimmed();
    if (name == compatibleModel.trimmed() || BackendTable::of(AIBackend::OpenAICompatible).presets.contains(name))
        return model;
    return {};
}

namespace SettingsBinding {

namespace {

template<class Rule>
Binding<typename Rule::Value> make(AppSettings &settings, AppSettings::Setting<Rule> &setting)
{
    using T = typename Rule::Value;
    return {[&setting] { return setting(); }, [&setting](const T &v) { setting.set(v); }, &settings,
            setting.key().toString()};
}

} // namespace

Binding<STTEngineKind> engine(AppSettings &s)
{
    return make(s, s.engine);
}
Binding<QString> whisperModel(AppSettings &s)
{
    return make(s, s.whisperModelID);
}
Binding<AIBackend> consultBackend(AppSettings &s)
{
    return make(s, s.consultBackend);
}
Binding<QString> consultModel(AppSettings &s)
{
    return make(s, s.consultModel);
}
Binding<AIBackend> suggestBackend(AppSettings &s)
{
    return make(s, s.suggestBackend);
}
Binding<QString> suggestModel(AppSettings &s)
{
    return make(s, s.suggestModel);
}
Binding<AIBackend> correctionBackend(AppSettings &s)
{
    return make(s, s.correctionBackend);
}
Binding<QString> correctionModel(AppSettings &s)
{
    return make(s, s.correctionModel);
}

} // namespace SettingsBinding

namespace {

// Calls sync whenever one of the bound keys changes in the settings.
void follow(QWidget *picker, AppSettings *settings, const QStringList &keys, std::function<void()> sync)
{
    if (!settings)
        return;
    QObject::connect(settings, &AppSettings::changed, picker, [keys, sync = std::move(sync)](const QString &key) {
        if (keys.contains(key))
            sync();
    });
}

QFormLayout *newForm(QWidget *owner)
{
    auto *form = new QFormLayout(owner);
    form->setContentsMargins(0, 0, 0, 0);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    return form;
}

} // namespace

STTModelPicker::STTModelPicker(const QString &title, Binding<STTEngineKind> engine, Binding<QString> whisperModel,
                               QWidget *parent)
    : QWidget(parent)
    , m_engine(std::move(engine))
    , m_whisperModel(std::move(whisperModel))
    , m_form(newForm(this))
    , m_engineBox(new QComboBox(this))
    , m_whisperBox(new QComboBox(this))
{
    for (const STTEngineKind kind : allCases<STTEngineKind>())
        m_engineBox->addItem(displayName(kind), QVariant::fromValue(static_cast<int>(kind)));
    for (const WhisperModelOption &option : WhisperModelOption::presets())
        m_whisperBox->addItem(option.displayName, option.id);
    m_engineBox->setAccessibleName(title);
    const QString whisperLabel = Tr::tr("　└ Whisper モデル");
    m_whisperBox->setAccessibleName(whisperLabel.trimmed());
    m_form->addRow(title, m_engineBox);
    m_form->addRow(whisperLabel, m_whisperBox);

    connect(m_engineBox, &QComboBox::activated, this, [this](int index) {
        m_engine.set(static_cast<STTEngineKind>(m_engineBox->itemData(index).toInt()));
        sync();
    });
    connect(m_whisperBox, &QComboBox::activated, this, [this](int index) {
        m_whisperModel.set(m_whisperBox->itemData(index).toString());
        sync();
    });
    follow(this, m_engine.settings, {m_engine.key, m_whisperModel.key}, [this] { sync(); });
    sync();
}

void STTModelPicker::sync()
{
    const QSignalBlocker blockEngine(m_engineBox);
    const QSignalBlocker blockModel(m_whisperBox);
    const STTEngineKind kind = m_engine.get();
    m_engineBox->setCurrentIndex(m_engineBox->findData(static_cast<int>(kind)));
    m_whisperBox->setCurrentIndex(m_whisperBox->findData(m_whisperModel.get()));
    const bool whisper = kind == STTEngineKind::Whisper || kind == STTEngineKind::WhisperSpeakers;
    m_form->setRowVisible(m_whisperBox, whisper);
}

bool STTModelPicker::isWhisperRowShown() const
{
    return !m_whisperBox->isHidden();
}

LLMRolePicker::LLMRolePicker(const QString &title, Binding<AIBackend> backend, Binding<QString> model, QWidget *parent)
    : QWidget(parent)
    , m_backend(std::move(backend))
    , m_model(std::move(model))
    , m_form(newForm(this))
    , m_backendBox(new QComboBox(this))
    , m_modelField(new QLineEdit)
    , m_presetsButton(new QToolButton)
{
    for (const BackendDescriptor &each : BackendTable::rows())
        m_backendBox->addItem(each.label(), QVariant::fromValue(static_cast<int>(each.id)));
    m_backendBox->setAccessibleName(title);

    auto *row = new QWidget(this);
    auto *line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(6);
    m_modelField->setPlaceholderText(Tr::tr("(プロバイダー既定)"));
    const QString modelLabel = Tr::tr("　└ モデル");
    m_modelField->setAccessibleName(modelLabel.trimmed());
    m_presetsButton->setAutoRaise(true);
    m_presetsButton->setFixedWidth(28);
    m_presetsButton->setPopupMode(QToolButton::InstantPopup);
    m_presetsButton->setIcon(SettingsIcons::icon(SettingsIcons::Symbol::ListBullet, palette()));
    m_presetsButton->setToolTip(Tr::tr("候補から選ぶ"));
    m_presetsButton->setAccessibleName(m_presetsButton->toolTip());
    m_presetsButton->setMenu(new QMenu(m_presetsButton));
    line->addWidget(m_modelField, 1);
    line->addWidget(m_presetsButton);
    m_form->addRow(title, m_backendBox);
    m_form->addRow(modelLabel, row);

    connect(m_backendBox, &QComboBox::activated, this, [this](int index) {
        const AIBackend chosen = static_cast<AIBackend>(m_backendBox->itemData(index).toInt());
        const bool changed = chosen != m_backend.get();
        m_backend.set(chosen);
        if (changed) {
            const QString compatible = m_backend.settings ? m_backend.settings->apiModel() : QString();
            const QString model = m_model.get();
            if (const QString kept = modelKeptFor(chosen, model, compatible); kept != model)
                m_model.set(kept);
        }
        sync();
    });
    connect(m_modelField, &QLineEdit::textEdited, this, [this](const QString &text) { m_model.set(text); });
    follow(this, m_backend.settings, {m_backend.key, m_model.key}, [this] { sync(); });
    sync();
}

void LLMRolePicker::sync()
{
    const QSignalBlocker blockBackend(m_backendBox);
    const AIBackend backend = m_backend.get();
    m_backendBox->setCurrentIndex(m_backendBox->findData(static_cast<int>(backend)));
    const QString model = m_model.get();
    if (m_modelField->text() != model) {
        const QSignalBlocker blockField(m_modelField);
        m_modelField->setText(model);
    }
    m_form->setRowVisible(m_modelField->parentWidget(), backend != AIBackend::OnDevice);
    rebuildMenu();
}

bool LLMRolePicker::isModelRowShown() const
{
    return !m_modelField->parentWidget()->isHidden();
}

QStringList LLMRolePicker::menuEntries() const
{
    QStringList entries;
    for (const QAction *action : m_presetsButton->menu()->actions())
        entries << action->text();
    return entries;
}

void LLMRolePicker::choosePreset(const QString &identifier)
{
    m_model.set(identifier);
    sync();
}

void LLMRolePicker::rebuildMenu()
{
    QMenu *menu = m_presetsButton->menu();
    menu->clear();
    const QStringList presets = BackendTable::of(m_backend.get()).presets;
    for (const QString &identifier : presets) {
        QAction *action = menu->addAction(identifier);
        connect(action, &QAction::triggered, this, [this, identifier] { choosePreset(identifier); });
    }
    m_presetsButton->setEnabled(!presets.isEmpty());
}

QWidget *rolePickers(AppSettings &settings, QWidget *parent)
{
    auto *pickers = new QWidget(parent);
    auto *column = new QVBoxLayout(pickers);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(new STTModelPicker(Tr::tr("ライブ書き起こし"), SettingsBinding::engine(settings),
                                         SettingsBinding::whisperModel(settings)));
    column->addWidget(new LLMRolePicker(Tr::tr("相談"), SettingsBinding::consultBackend(settings),
                                        SettingsBinding::consultModel(settings)));
    column->addWidget(new LLMRolePicker(Tr::tr("サジェスト"), SettingsBinding::suggestBackend(settings),
                                        SettingsBinding::suggestModel(settings)));
    column->addWidget(new LLMRolePicker(Tr::tr("補正"), SettingsBinding::correctionBackend(settings),
                                        SettingsBinding::correctionModel(settings)));
    return pickers;
}

} // namespace tovra
