/*
 * Binds combo boxes and a text field to application settings, for the transcription engine with
 * its model and for the language-model roles. User input is written to a setting, and sync() then
 * shows the settings in the controls again; the pickers also subscribe sync() to their settings,
 * so a change made elsewhere takes the same path. The handlers listen to activated and textEdited,
 * which Qt emits for user actions only, so showing a value writes nothing back. rolePickers()
 * stacks the pickers in one column.
 */
#include "settings_ui/modelpickers.h"

#include "core/settings/appsettings.h"
#include "core/settings/backendtable.h"
#include "core/text/catalogue.h"
#include "widgets/symbolicons.h"

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMenu>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

namespace tovra {

// Compares trimmed names but returns the model as it came in, so a caller can tell from a plain
// comparison whether anything has to be written. For example " abc " with a compatibleModel of
// "abc" comes back with its blanks.
QString modelKeptFor(AIBackend backend, const QString &model, const QString &compatibleModel)
{
    // A blank name already stands for the server's own model, so it passes unchanged.
    if (backend != AIBackend::OpenAICompatible || model.trimmed().isEmpty())
        return model;
    const QString name = model.trimmed();
    if (name == compatibleModel.trimmed() || BackendTable::of(AIBackend::OpenAICompatible).presets.contains(name))
        return model;
    return {};
}

namespace {

QFormLayout *newForm(QWidget *owner)
{
    // Constructed on the owner, the form becomes its layout and is deleted with it.
    auto *form = new QFormLayout(owner);
    form->setContentsMargins(0, 0, 0, 0);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    return form;
}

// The words of a row label drawn under the row above it, without the indent and the branch mark
// that draw it so: what a screen reader reads.
QString spokenRowLabel(const QString &label)
{
    QString words = label;
    words.remove(QChar(0x2514));
    return words.trimmed();
}

// Names the label the form made for the field with the words the label shows.
void nameRowLabel(QFormLayout &form, QWidget *field, const QString &label)
{
    // The form creates the label in addRow(), so the row must exist before this call.
    if (QWidget *made = form.labelForField(field))
        made->setAccessibleName(spokenRowLabel(label));
}

} // namespace

STTModelPicker::STTModelPicker(AppSettings::ChoiceSetting<STTEngineKind> &engine,
                               AppSettings::TextSetting &whisperModel, QWidget *parent)
    : QWidget(parent)
    , m_engine(engine)
    , m_whisperModel(whisperModel)
    , m_form(newForm(this))
    , m_engineBox(new QComboBox(this))
    , m_whisperBox(new QComboBox(this))
{
    // The enum value travels as item data, and sync() finds the row by it, so the order of the
    // rows carries no meaning.
    for (const STTEngineKind kind : allCases<STTEngineKind>())
        m_engineBox->addItem(displayName(kind), QVariant::fromValue(static_cast<int>(kind)));
    const QString title = m_engine.label();
    m_engineBox->setAccessibleName(title);
    const QString whisperLabel = Tr::tr("　└ Whisper モデル");
    m_whisperBox->setAccessibleName(spokenRowLabel(whisperLabel));
    m_form->addRow(title, m_engineBox);
    m_form->addRow(whisperLabel, m_whisperBox);
    nameRowLabel(*m_form, m_whisperBox, whisperLabel);

    connect(m_engineBox, &QComboBox::activated, this, [this](int index) {
        m_engine.set(static_cast<STTEngineKind>(m_engineBox->itemData(index).toInt()));
        sync();
    });
    connect(m_whisperBox, &QComboBox::activated, this, [this](int index) {
        const QString chosen = m_whisperBox->itemData(index).toString();
        // Decided at the moment of the choice, because the address may have been filled or cleared
        // since the picker was built. The same test in sync() decides which list the box holds, so
        // the two must agree.
        if (listsServerModels())
            m_serverModel->set(chosen);
        else
            m_whisperModel.set(chosen);
        sync();
    });
    m_engine.subscribe(this, [this] { sync(); });
    m_whisperModel.subscribe(this, [this] { sync(); });
    sync();
}

// Until this is called both pointers are null and the row offers the presets. The settings are
// kept by address, so they must outlive the picker, and each call adds its own subscriptions.
void STTModelPicker::useServer(AppSettings::TextSetting &address, AppSettings::TextSetting &model)
{
    m_serverAddress = &address;
    m_serverModel = &model;
    address.subscribe(this, [this] { sync(); });
    model.subscribe(this, [this] { sync(); });
    sync();
}

void STTModelPicker::setServerModels(const QStringList &models)
{
    m_serverModels = models;
    sync();
}

bool STTModelPicker::listsServerModels() const
{
    return m_serverAddress && m_serverModel && !m_serverAddress->value().trimmed().isEmpty();
}

void STTModelPicker::sync()
{
    // Refilling and selecting would otherwise emit currentIndexChanged to anyone connected to the
    // boxes.
    const QSignalBlocker blockEngine(m_engineBox);
    const QSignalBlocker blockModel(m_whisperBox);
    const STTEngineKind kind = m_engine();
    m_engineBox->setCurrentIndex(m_engineBox->findData(static_cast<int>(kind)));
    m_whisperBox->clear();
    if (listsServerModels()) {
        QStringList models = m_serverModels;
        // A chosen model that the server does not list still gets a row, in front: models a and b
        // with c stored show c, a, b. An empty choice adds no row.
        if (!m_serverModel->value().isEmpty() && !models.contains(m_serverModel->value()))
            models.prepend(m_serverModel->value());
        for (const QString &model : std::as_const(models))
            m_whisperBox->addItem(model, model);
        m_whisperBox->setCurrentIndex(m_whisperBox->findData(m_serverModel->value()));
    } else {
        for (const WhisperModelOption &option : WhisperModelOption::presets())
            m_whisperBox->addItem(option.displayName, option.id);
        m_whisperBox->setCurrentIndex(m_whisperBox->findData(m_whisperModel()));
    }
    const bool whisper = kind == STTEngineKind::Whisper || kind == STTEngineKind::WhisperSpeakers;
    // Hides the label together with the box. The box is filled above in either case, so its
    // content is current when the row appears.
    m_form->setRowVisible(m_whisperBox, whisper);
}

bool STTModelPicker::isWhisperRowShown() const
{
    // isHidden() reflects the row's own state; isVisible() would also be false while the window is
    // not shown.
    return !m_whisperBox->isHidden();
}

LLMRolePicker::LLMRolePicker(const AppSettings &settings, AppSettings::ChoiceSetting<AIBackend> &backend,
                             AppSettings::TextSetting &model, QWidget *parent)
    : QWidget(parent)
    , m_settings(settings)
    , m_backend(backend)
    , m_model(model)
    , m_form(newForm(this))
    , m_backendBox(new QComboBox(this))
    , m_modelField(new QLineEdit)
    , m_presetsButton(new QToolButton)
{
    for (const BackendDescriptor &each : BackendTable::rows())
        m_backendBox->addItem(each.label(), QVariant::fromValue(static_cast<int>(each.id)));
    const QString title = m_backend.label();
    m_backendBox->setAccessibleName(title);

    auto *row = new QWidget(this);
    auto *line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(6);
    m_modelField->setPlaceholderText(Tr::tr("(プロバイダー既定)"));
    const QString modelLabel = Tr::tr("　└ モデル");
    // Named after the role: the roles' model rows read the same on screen.
    m_modelField->setAccessibleName(Tr::tr("%1 のモデル").arg(title));
    m_presetsButton->setAutoRaise(true);
    m_presetsButton->setFixedWidth(28);
    m_presetsButton->setPopupMode(QToolButton::InstantPopup);
    m_presetsButton->setIcon(SymbolIcons::scaledIcon(Symbol::ListBullet, 16, palette().color(QPalette::WindowText)));
    m_presetsButton->setToolTip(Tr::tr("候補から選ぶ"));
    m_presetsButton->setAccessibleName(Tr::tr("%1 のモデルを候補から選ぶ").arg(title));
    m_presetsButton->setMenu(new QMenu(m_presetsButton));
    // The layout makes row the parent of both widgets, which were created without one. sync() and
    // isModelRowShown() reach the form row through the field's parentWidget(), so putting another
    // widget between them would break both.
    line->addWidget(m_modelField, 1);
    line->addWidget(m_presetsButton);
    m_form->addRow(title, m_backendBox);
    m_form->addRow(modelLabel, row);
    nameRowLabel(*m_form, row, modelLabel);

    connect(m_backendBox, &QComboBox::activated, this, [this](int index) {
        const AIBackend chosen = static_cast<AIBackend>(m_backendBox->itemData(index).toInt());
        // Compared before the write, after which m_backend() would already give the new value.
        // Choosing the same backend again therefore leaves the model alone.
        const bool changed = chosen != m_backend();
        m_backend.set(chosen);
        if (changed) {
            const QString model = m_model();
            // Written only when the name has to give way, in which case the field becomes empty
            // and shows its placeholder.
            if (const QString kept = modelKeptFor(chosen, model, m_settings.apiModel()); kept != model)
                m_model.set(kept);
        }
        sync();
    });
    connect(m_modelField, &QLineEdit::textEdited, this, [this](const QString &text) { m_model.set(text); });
    m_backend.subscribe(this, [this] { sync(); });
    m_model.subscribe(this, [this] { sync(); });
    sync();
}

void LLMRolePicker::sync()
{
    const QSignalBlocker blockBackend(m_backendBox);
    const AIBackend backend = m_backend();
    m_backendBox->setCurrentIndex(m_backendBox->findData(static_cast<int>(backend)));
    const QString model = m_model();
    // Typing stores the text, which can lead back here through the subscription. Setting an equal
    // text again would move the cursor to the end, so editing in the middle of a name relies on
    // this check.
    if (m_modelField->text() != model) {
        const QSignalBlocker blockField(m_modelField);
        m_modelField->setText(model);
    }
    // The form knows the row by the container of field and button, not by the field itself.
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

// Refills the one menu the button keeps, from the suggestions of the backend now set. clear()
// deletes the old actions, which belong to the menu, and their connections with them.
void LLMRolePicker::rebuildMenu()
{
    QMenu *menu = m_presetsButton->menu();
    menu->clear();
    const QStringList presets = BackendTable::of(m_backend()).presets;
    for (const QString &identifier : presets) {
        QAction *action = menu->addAction(identifier);
        // The identifier is captured by value, as the list it comes from ends with this method.
        connect(action, &QAction::triggered, this, [this, identifier] { choosePreset(identifier); });
    }
    // Without suggestions the button is disabled instead of opening an empty menu.
    m_presetsButton->setEnabled(!presets.isEmpty());
}

// The pickers are created without a parent and get one when the column takes them. They keep
// references to the settings, which must outlive the returned widget.
QWidget *rolePickers(AppSettings &settings, QWidget *parent)
{
    auto *pickers = new QWidget(parent);
    auto *column = new QVBoxLayout(pickers);
    column->setContentsMargins(0, 0, 0, 0);
    auto *speech = new STTModelPicker(settings.engine, settings.whisperModelID);
    speech->useServer(settings.whisperServerURL, settings.whisperServerModel);
    column->addWidget(speech);
    column->addWidget(new LLMRolePicker(settings, settings.consultBackend, settings.consultModel));
    column->addWidget(new LLMRolePicker(settings, settings.suggestBackend, settings.suggestModel));
    column->addWidget(new LLMRolePicker(settings, settings.correctionBackend, settings.correctionModel));
    return pickers;
}

} // namespace tovra
