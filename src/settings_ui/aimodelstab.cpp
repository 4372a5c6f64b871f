/*
 * Builds the settings page for AI models and keeps it in step with the settings and with the two
 * servers it probes. The constructor lays out the sections, subscribes to the settings and draws a
 * first state; windowAppeared then loads the stored keys and starts the probes. Findings are kept
 * in Private, and the update methods redraw from there, so a probe's answer, a download's progress
 * and a changed setting end in the same redraw. The coroutines carry a watch on the tab's guard
 * and test it after a wait before they touch the tab again.
 */
#include "settings_ui/aimodelstab.h"

#include "core/async/lifetimeguard.h"
#include "core/services/secretstore.h"
#include "core/settings/appsettings.h"
#include "core/settings/backendtable.h"
#include "core/text/catalogue.h"
#include "llm/ollamapullstate.h"
#include "llm/ollamaservice.h"
#include "llm/openaicompatibleprovider.h"
#include "platform/ondevicelanguagemodel.h"
#include "platform/whisperserverruntime.h"
#include "settings_ui/formparts.h"
#include "settings_ui/modelpickers.h"
#include "settings_ui/modelsection.h"
#include "settings_ui/secretfield.h"
#include "settings_ui/settingsform.h"
#include "settings_ui/watchedspawn.h"
#include "widgets/symbolicons.h"

#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTextDocument>
#include <QToolButton>
#include <QVBoxLayout>

namespace tovra {

using formparts::Tone;

namespace {

QString localOllamaBase()
{
    return QStringLiteral("http://127.0.0.1:11434/v1");
}

QString openAIBase()
{
    return QStringLiteral("https://api.openai.com/v1");
}

// The model row of a hosted section: the field and a menu of suggested identifiers. Both are
// named after the section, so that a screen reader tells the providers' rows apart.
QWidget *modelRow(QLineEdit *field, const QStringList &presets, const QString &section, QWidget *parent)
{
    auto *row = new QWidget(parent);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    field->setParent(row);
    field->setAccessibleName(Tr::tr("%1 のモデル").arg(section));
    layout->addWidget(field, 1);
    auto *menuButton = new QToolButton(row);
    menuButton->setObjectName(QStringLiteral("presets"));
    menuButton->setAutoRaise(true);
    menuButton->setFixedWidth(28);
    formparts::setSymbol(menuButton, Symbol::ListBullet, Tone::Secondary);
    menuButton->setToolTip(Tr::tr("モデル"));
    menuButton->setAccessibleName(Tr::tr("%1 のモデルを候補から選ぶ").arg(section));
    menuButton->setPopupMode(QToolButton::InstantPopup);
    // The tool button does not take ownership of a menu handed to setMenu, so the menu is made its
    // child and goes with it.
    auto *menu = new QMenu(menuButton);
    for (const QString &preset : presets) {
        QAction *action = menu->addAction(preset);
        // setText alone does not emit textEdited, which Qt keeps for typing by the user. Emitting
        // it by hand makes a picked preset reach whatever listens for edits, as if it had been
        // typed. The field is the context object, so the connection ends with it.
        QObject::connect(action, &QAction::triggered, field, [field, preset] {
            field->setText(preset);
            Q_EMIT field->textEdited(preset);
        });
    }
    menuButton->setMenu(menu);
    menuButton->setEnabled(!presets.isEmpty());
    layout->addWidget(menuButton);
    return row;
}

} // namespace

struct AIModelsTab::Private
{
    // settings and clock are used without a test and must be set. The secret store, the network,
    // the pull state, the on-device model, both model lists and the callbacks may be missing; the
    // section or step that needs them is then left out or shows a fallback.
    Services services;
    // Source of the watches the coroutines hold. After a wait the tab, and this struct with it,
    // may be gone, so a watch is asked before d is read.
    LifetimeGuard guard;
    bool ollamaRunning = false;
    // Replaced as a whole by each finished probe, and empty while no server answers.
    QStringList ollamaModels;
    int checks = 0; // probes still out

    QWidget *content = nullptr; // the scrolled column of sections
    QVBoxLayout *column = nullptr;
    SecretWriter *writer = nullptr; // a child of the tab
    // Filled while the sections are built and read in windowAppeared; stays empty without a secret
    // store.
    QList<SecretField *> keyFields;
    QLabel *onDeviceLabel = nullptr;
    QLabel *insecureWarning = nullptr;
    QLabel *ollamaStatus = nullptr;
    QWidget *ollamaDetails = nullptr;
    QComboBox *installedPicker = nullptr;
    QFormLayout *pickerRow = nullptr;
    QLabel *noModels = nullptr;
    QPushButton *pullButton = nullptr;
    QWidget *pullProgress = nullptr;
    QLabel *pullText = nullptr;
    QProgressBar *pullBar = nullptr;
    QLabel *pullError = nullptr;
    ModelSection *whisper = nullptr;
    ModelSection *local = nullptr;

    // The Whisper server, as its last check found it.
    WhisperServerRuntime::Check whisperCheck;
    // A count and not a flag, since the check on opening the window and the one from the button
    // can overlap; the first to finish must not report that checking is over.
    int whisperChecks = 0;
    QLabel *whisperStatus = nullptr;
    QLabel *whisperProblem = nullptr;
    QLabel *whisperInsecure = nullptr;
    QComboBox *whisperModels = nullptr;
    QFormLayout *whisperForm = nullptr;

    AppSettings &settings() const { return *services.settings; }
};

AIModelsTab::AIModelsTab(Services services, QWidget *parent)
    : QWidget(parent)
    , d(std::make_unique<Private>())
{
    // Must come before the sections are built, because they decide from the services which rows to
    // create.
    d->services = std::move(services);
    if (d->services.secrets)
        d->writer = new SecretWriter(*d->services.secrets, this);

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new formparts::PageScroll(this);
    outer->addWidget(scroll);
    d->content = new QWidget(scroll);
    scroll->setWidget(d->content);
    d->column = new QVBoxLayout(d->content);
    d->column->setSpacing(12);

    // The order of these calls is the order on the page. They also create the labels and pickers
    // that the update methods use without a null test, so no subscription or update may run before
    // the Ollama and Whisper server sections exist.
    addRolesSection();
    addOnDeviceSection();
    addHostedSections();
    addCompatibleSection();
    addOllamaSection();
    addWhisperServerSection();
    addLocalModelSections();
    // Takes up the spare height, so that the boxes stay together at the top.
    d->column->addStretch(1);

    followSettings();
    // These draw from what is known without asking a server, so both servers show as not found or
    // not set up until windowAppeared starts the first probes.
    updateOnDevice();
    updateOllama();
    updateWhisperServer();
}

QGroupBox *AIModelsTab::addSection(const QString &title)
{
    auto *box = new QGroupBox(title, d->content);
    d->column->addWidget(box);
    return box;
}

void AIModelsTab::addRolesSection()
{
    QGroupBox *box = addSection(Tr::tr("役割ごとのモデル"));
    auto *layout = new QVBoxLayout(box);
    // The pickers are made with this box as parent, which puts them in the tab's widget tree.
    // updateWhisperServer relies on that when it searches the tab for speech model pickers.
    if (d->services.rolePickers)
        layout->addWidget(d->services.rolePickers(box));
    layout->addWidget(formparts::caption(Tr::tr("文字起こしAI(ライブ)と汎用AI(相談/サジェスト/"
                                                "補正)は別系統です。モデル欄が空ならプロバイダーの既定モデルを"
                                                "使います。キー/接続先は下のプロバイダー設定で共通管理します。"),
                                         box));
}

void AIModelsTab::addOnDeviceSection()
{
    QGroupBox *box = addSection(Tr::tr("オンデバイス AI"));
    box->setObjectName(QStringLiteral("onDevice"));
    auto *layout = new QVBoxLayout(box);
    d->onDeviceLabel = new QLabel(box);
    d->onDeviceLabel->setWordWrap(true);
    // The text can hold a reason supplied by the platform; as plain text it is shown as it is,
    // never read as markup.
    d->onDeviceLabel->setTextFormat(Qt::PlainText);
    layout->addWidget(d->onDeviceLabel);
    layout->addWidget(formparts::caption(Tr::tr("この環境で動くのは、このパソコンの Ollama(下の「OpenAI 互換 API / "
                                                "ローカル」)と、API キーで使うクラウド AI "
                                                "です。Ollama なら完全オフライン・無料で使えます。"),
                                         box));
}

// One box is made for each backend the table marks as hosted, so a new hosted row in the table
// gets its section without a change here. The account string names both the box and the secret
// that its key field edits.
void AIModelsTab::addHostedSections()
{
    AppSettings &settings = d->settings();
    for (const BackendDescriptor &backend : BackendTable::rows()) {
        if (!backend.hosted)
            continue;
        QGroupBox *box = addSection(backend.label());
        const QString account = QString::fromLatin1(backend.account);
        box->setObjectName(account);
        auto *form = new QFormLayout(box);
        // Without a secret store there is nowhere to keep a key, so the row is left out and the
        // model row still works.
        if (d->writer) {
            auto *field = new SecretField(*d->writer, account, Tr::tr("API キーを貼り付け"), box);
            field->edit()->setAccessibleName(Tr::tr("%1 の API キー").arg(backend.label()));
            d->keyFields.append(field);
            form->addRow(Tr::tr("API キー"), field);
        }
        QLineEdit *model = SettingsForm::textField(*settings.backendModel(backend.id), Tr::tr("モデル名"), box);
        model->setObjectName(QStringLiteral("model"));
        // The callback, when there is one, replaces the table's list entirely. If the resulting
        // list is empty, modelRow disables the menu button and the name can still be typed.
        const QStringList presets = d->services.presets ? d->services.presets(backend.id) : backend.presets;
        form->addRow(Tr::tr("モデル"), modelRow(model, presets, backend.label(), box));
        form->addRow(formparts::caption(backend.keyCaption(), box));
    }
}

void AIModelsTab::addCompatibleSection()
{
    AppSettings &settings = d->settings();
    const QString title = Tr::tr("OpenAI 互換 API / ローカル");
    QGroupBox *box = addSection(title);
    box->setObjectName(QStringLiteral("compatible"));
    auto *form = new QFormLayout(box);
    auto *presetRow = new QWidget(box);
    auto *presetLayout = new QHBoxLayout(presetRow);
    presetLayout->setContentsMargins(0, 0, 0, 0);
    presetLayout->addWidget(new QLabel(Tr::tr("プリセット"), presetRow));
    presetLayout->addStretch(1);
    auto *ollamaPreset = new QPushButton(Tr::tr("ローカル(Ollama)"), presetRow);
    ollamaPreset->setObjectName(QStringLiteral("presetOllama"));
    auto *openAIPreset = new QPushButton(QStringLiteral("OpenAI"), presetRow);
    openAIPreset->setObjectName(QStringLiteral("presetOpenAI"));
    presetLayout->addWidget(ollamaPreset);
    presetLayout->addWidget(openAIPreset);
    form->addRow(presetRow);
    QLineEdit *base = SettingsForm::textField(settings.apiBaseURL, localOllamaBase(), box);
    base->setObjectName(QStringLiteral("baseURL"));
    base->setAccessibleName(QStringLiteral("base URL"));
    form->addRow(QStringLiteral("base URL"), base);
    QLineEdit *model = SettingsForm::textField(settings.apiModel, Tr::tr("qwen3 / gpt-4o-mini など"), box);
    model->setObjectName(QStringLiteral("apiModel"));
    model->setAccessibleName(Tr::tr("%1 のモデル").arg(title));
    form->addRow(Tr::tr("モデル"), model);
    if (d->writer) {
        auto *field =
            new SecretField(*d->writer, QString::fromLatin1(BackendTable::of(AIBackend::OpenAICompatible).account),
                            Tr::tr("ローカルは空でOK"), box);
        field->edit()->setAccessibleName(Tr::tr("%1 の API キー").arg(title));
        d->keyFields.append(field);
        form->addRow(Tr::tr("API キー"), field);
    }
    // Made here but shown or hidden by updateOllama, which judges the address again whenever it
    // changes.
    d->insecureWarning =
        formparts::caption(Tr::tr("この接続先は暗号化されていない http で、このパソコンの外にあります。API "
                                  "キーは送信しません。https の接続先か、"
                                  "このパソコンのサーバを指定してください。"),
                           box, Tone::Orange);
    d->insecureWarning->setObjectName(QStringLiteral("insecureWarning"));
    form->addRow(d->insecureWarning);
    QLabel *help = formparts::caption(QString(), box);
    help->setTextFormat(Qt::MarkdownText);
    help->setText(
        Tr::tr("Ollama 等のローカルサーバ(例: `ollama serve`)や、OpenAI 互換のクラウド API を指定できます。"));
    // Read out as the words shown, without the marks of the Markdown.
    QTextDocument shown;
    // The document is used only to turn the Markdown into plain text, so that the accessible name
    // of `ollama serve` carries no backquotes.
    shown.setMarkdown(help->text());
    help->setAccessibleName(shown.toPlainText());
    form->addRow(help);

    // The capture refers to the settings object itself and not to the local name, so it stays
    // valid after this method returns, as long as the settings outlive the tab.
    connect(ollamaPreset, &QPushButton::clicked, this, [&settings] {
        settings.setAPIBaseURL(localOllamaBase());
        // A model name is filled in only where there is none: an empty field becomes qwen3, while
        // a name the user has entered is kept.
        if (settings.apiModel().isEmpty())
            settings.setAPIModel(QStringLiteral("qwen3"));
    });
    connect(openAIPreset, &QPushButton::clicked, this, [&settings] {
        settings.setAPIBaseURL(openAIBase());
        if (settings.apiModel().isEmpty())
            settings.setAPIModel(QStringLiteral("gpt-4o-mini"));
    });
}

void AIModelsTab::addOllamaSection()
{
    AppSettings &settings = d->settings();
    QGroupBox *box = addSection(Tr::tr("Ollama モデル管理"));
    box->setObjectName(QStringLiteral("ollama"));
    auto *layout = new QVBoxLayout(box);
    auto *statusRow = new QHBoxLayout;
    d->ollamaStatus = new QLabel(box);
    d->ollamaStatus->setObjectName(QStringLiteral("ollamaStatus"));
    statusRow->addWidget(d->ollamaStatus, 1);
    auto *recheck = new QPushButton(Tr::tr("再確認"), box);
    recheck->setObjectName(QStringLiteral("recheck"));
    statusRow->addWidget(recheck);
    layout->addLayout(statusRow);

    d->ollamaDetails = new QWidget(box);
    auto *details = new QVBoxLayout(d->ollamaDetails);
    details->setContentsMargins(0, 0, 0, 0);
    auto *pickerRow = new QFormLayout;
    // The form is kept besides the picker because hiding a row through it hides the label too.
    d->pickerRow = pickerRow;
    d->installedPicker = new QComboBox(d->ollamaDetails);
    d->installedPicker->setObjectName(QStringLiteral("installedModels"));
    d->installedPicker->setAccessibleName(Tr::tr("導入済みモデル"));
    pickerRow->addRow(Tr::tr("導入済みモデル"), d->installedPicker);
    details->addLayout(pickerRow);
    d->noModels = formparts::caption(Tr::tr("導入済みモデルなし。下のボタンで取得できます。"), d->ollamaDetails);
    details->addWidget(d->noModels);
    d->pullButton = new QPushButton(d->ollamaDetails);
    d->pullButton->setObjectName(QStringLiteral("pull"));
    d->pullButton->setIcon(SymbolIcons::sizedIcon(Symbol::FolderDownload, formparts::toneColor(Tone::Accent, *box)));
    details->addWidget(d->pullButton, 0, Qt::AlignLeft);
    d->pullProgress = new QWidget(d->ollamaDetails);
    auto *progress = new QVBoxLayout(d->pullProgress);
    progress->setContentsMargins(0, 0, 0, 0);
    progress->setSpacing(2);
    d->pullText = formparts::caption(QString(), d->pullProgress);
    d->pullText->setObjectName(QStringLiteral("pullText"));
    d->pullText->setTextFormat(Qt::PlainText);
    progress->addWidget(d->pullText);
    d->pullBar = new QProgressBar(d->pullProgress);
    // Progress comes as a fraction and is scaled by 1000 in updateOllama, so 0.425 sets the bar to
    // 425. The finer range lets the bar move in tenths of a percent.
    d->pullBar->setRange(0, 1000);
    d->pullBar->setTextVisible(false);
    progress->addWidget(d->pullBar);
    details->addWidget(d->pullProgress);
    d->pullError = formparts::caption(QString(), d->ollamaDetails, Tone::Red);
    d->pullError->setObjectName(QStringLiteral("pullError"));
    details->addWidget(d->pullError);
    details->addWidget(
        formparts::caption(Tr::tr("相談実行時、未取得のモデルは自動でダウンロードされます(進捗は画面上部に表示)。"),
                           d->ollamaDetails, Tone::Secondary, true));
    layout->addWidget(d->ollamaDetails);

    connect(recheck, &QPushButton::clicked, this,
            [this] { spawnWatched(d->guard, *d->services.clock, [this] { return refreshOllama(); }); });
    // activated is emitted for a choice by the user and not when code refills the list, so a
    // redraw cannot write a model name back into the settings.
    connect(d->installedPicker, &QComboBox::activated, this, [this, &settings](int index) {
        if (index >= 0)
            settings.setAPIModel(d->installedPicker->itemText(index));
    });
    connect(d->pullButton, &QPushButton::clicked, this, [this, &settings] {
        // Model and address are read at the click and handed on as copies, so editing the fields
        // during the download does not redirect it. An address that yields no native Ollama base
        // makes the click do nothing.
        const QString model = settings.apiModel();
        const std::optional<QUrl> base = OllamaService::nativeBase(settings.apiBaseURL());
        if (!base || !d->services.pull)
            return;
        spawnWatched(d->guard, *d->services.clock,
                     [this, model, base = *base] { return pullThenRefresh(model, base); });
    });
    if (d->services.pull) {
        OllamaPullState *pull = d->services.pull;
        // The list needs one common type, so a signal added here must have the same signature as
        // the others. Each of them leads to a full redraw, which keeps button, bar and error text
        // in agreement.
        for (auto signal :
             {&OllamaPullState::isPullingChanged, &OllamaPullState::modelChanged, &OllamaPullState::progressChanged,
              &OllamaPullState::statusChanged, &OllamaPullState::errorChanged})
            connect(pull, signal, this, [this] { updateOllama(); });
    }
}

void AIModelsTab::addWhisperServerSection()
{
    AppSettings &settings = d->settings();
    const QString title = WhisperServerRuntime::sectionName();
    QGroupBox *box = addSection(title);
    box->setObjectName(QStringLiteral("whisperServer"));
    auto *form = new QFormLayout(box);
    // Kept so that updateWhisperServer can show or hide the model list together with its label.
    d->whisperForm = form;
    QLineEdit *address =
        SettingsForm::textField(settings.whisperServerURL, QStringLiteral("http://127.0.0.1:8080/v1"), box);
    address->setObjectName(QStringLiteral("whisperServerURL"));
    address->setAccessibleName(Tr::tr("%1 のアドレス").arg(title));
    form->addRow(Tr::tr("アドレス"), address);
    QLineEdit *model = SettingsForm::textField(settings.whisperServerModel, QStringLiteral("whisper-1"), box);
    model->setObjectName(QStringLiteral("whisperServerModel"));
    model->setAccessibleName(Tr::tr("%1 のモデル").arg(title));
    form->addRow(Tr::tr("モデル"), model);
    d->whisperModels = new QComboBox(box);
    d->whisperModels->setObjectName(QStringLiteral("whisperServerModels"));
    d->whisperModels->setAccessibleName(Tr::tr("サーバーのモデル"));
    form->addRow(Tr::tr("サーバーのモデル"), d->whisperModels);
    if (d->writer) {
        auto *field = new SecretField(*d->writer, QString::fromLatin1(AppSettings::whisperServerAccount),
                                      Tr::tr("ローカルは空でOK"), box);
        field->edit()->setAccessibleName(Tr::tr("%1 の API キー").arg(title));
        d->keyFields.append(field);
        form->addRow(Tr::tr("API キー"), field);
    }
    d->whisperInsecure =
        formparts::caption(Tr::tr("この接続先は暗号化されていない http で、このパソコンの外にあります。API "
                                  "キーは送信しません。https の接続先か、"
                                  "このパソコンのサーバを指定してください。"),
                           box, Tone::Orange);
    // Left for updateWhisperServer to show or hide, which it does on each change of the address.
    form->addRow(d->whisperInsecure);
    auto *statusRow = new QHBoxLayout;
    d->whisperStatus = new QLabel(box);
    d->whisperStatus->setObjectName(QStringLiteral("whisperServerStatus"));
    statusRow->addWidget(d->whisperStatus, 1);
    auto *recheck = new QPushButton(Tr::tr("再確認"), box);
    recheck->setObjectName(QStringLiteral("whisperRecheck"));
    recheck->setAccessibleName(Tr::tr("再確認(%1)").arg(title));
    statusRow->addWidget(recheck);
    form->addRow(statusRow);
    d->whisperProblem = formparts::caption(QString(), box, Tone::Red);
    d->whisperProblem->setObjectName(QStringLiteral("whisperServerProblem"));
    // The problem text comes from the check and may quote a server, so it is not interpreted as
    // rich text.
    d->whisperProblem->setTextFormat(Qt::PlainText);
    form->addRow(d->whisperProblem);
    QLabel *help = formparts::caption(QString(), box);
    help->setTextFormat(Qt::MarkdownText);
    help->setText(Tr::tr("Whisper で文字起こしするサーバーです(例: whisper.cpp の `whisper-server -m <モデル>` や "
                         "faster-whisper のサーバー、LocalAI、OpenAI の API)。空なら Whisper は使えません。"));
    QTextDocument shown;
    shown.setMarkdown(help->text());
    help->setAccessibleName(shown.toPlainText());
    form->addRow(help);

    connect(recheck, &QPushButton::clicked, this,
            [this] { spawnWatched(d->guard, *d->services.clock, [this] { return refreshWhisperServer(); }); });
    // The choice goes to the setting, whose subscription redraws the section; nothing is stored
    // here directly.
    connect(d->whisperModels, &QComboBox::activated, this, [this, &settings](int index) {
        if (index >= 0)
            settings.setWhisperServerModel(d->whisperModels->itemText(index));
    });
}

void AIModelsTab::addLocalModelSections()
{
    if (d->services.whisperModels) {
        // The callback lets the section ask at any redraw whether a model is in use, so
        // recordingChanged has only to trigger an update. The section for general models below is
        // given an empty callback instead.
        d->whisper = new ModelSection(
            Tr::tr("ローカルモデル(文字起こし: Whisper)"), *d->services.whisperModels,
            [this](const QString &id) { return whisperInUse(id); },
            {Tr::tr("オンデバイス推論用モデル。未導入のものは使用時にも自動取得されます。"),
             Tr::tr("このビルドには Whisper の実行環境が含まれていません。この環境では上の「Whisper サーバー」で"
                    "書き起こします。")},
            d->content);
        d->whisper->setObjectName(QStringLiteral("whisperModels"));
        d->column->addWidget(d->whisper);
    }
    if (d->services.localModels) {
        d->local = new ModelSection(Tr::tr("ローカルモデル(汎用AI)"), *d->services.localModels, {},
                                    {Tr::tr("相談・サジェスト・補正で使えるローカル汎用LLM。役割のバックエンドで「ロー"
                                            "カルモデル」を選ぶと使用されます。"),
                                     Tr::tr("このビルドにはローカルモデルの実行環境が含まれていないため、取得したモデル"
                                            "では応答できません。この環境では "
                                            "Ollama(OpenAI 互換)かクラウド API をお使いください。")},
                                    d->content);
        d->local->setObjectName(QStringLiteral("localModels"));
        d->column->addWidget(d->local);
    }
}

// Connects changed settings to the redraws. Each subscription is made with the tab as its context.
// A changed address also discards what was learned from the old one, before the redraw, so that
// the stale finding is not drawn once more.
void AIModelsTab::followSettings()
{
    AppSettings &settings = d->settings();
    settings.apiBaseURL.subscribe(this, [this] {
        // A past pull's failure belongs to the address it went to.
        if (d->services.pull)
            d->services.pull->dismissError();
        updateOllama();
    });
    settings.apiModel.subscribe(this, [this] { updateOllama(); });
    settings.whisperServerURL.subscribe(this, [this] {
        // A check's finding belongs to the address it asked.
        d->whisperCheck = {};
        // With the finding cleared, a new address reads as not found until the next check; this
        // handler starts none, so typing an address does not send a request for each letter.
        updateWhisperServer();
    });
    settings.whisperServerModel.subscribe(this, [this] { updateWhisperServer(); });
    // Both settings enter into whisperInUse, so a change of either can alter which model counts as
    // in use. Starting or stopping a recording alters it too but touches neither setting, and
    // needs its own call to recordingChanged.
    settings.engine.subscribe(this, [this] { recordingChanged(); });
    settings.whisperModelID.subscribe(this, [this] { recordingChanged(); });
}

// Defined here because destroying the unique_ptr needs the full definition of Private, which the
// header does not have.
AIModelsTab::~AIModelsTab() = default;

void AIModelsTab::windowAppeared()
{
    // The stored keys are loaded when the window appears and not in the constructor, so building
    // the tab does not read the secret store.
    for (SecretField *field : std::as_const(d->keyFields))
        field->load();
    updateOnDevice();
    if (d->whisper)
        d->whisper->refresh();
    if (d->local)
        d->local->refresh();
    spawnWatched(d->guard, *d->services.clock, [this] { return refreshOllama(); });
    spawnWatched(d->guard, *d->services.clock, [this] { return refreshWhisperServer(); });
}

// Not a coroutine itself: it takes the watch at once, while the tab surely exists, and passes it
// by value into the coroutine's frame. The coroutine can then notice that the tab went away even
// before its first step.
Task<void> AIModelsTab::refreshWhisperServer()
{
    return refreshWhisperServerRun(d->guard.watch());
}

Task<void> AIModelsTab::refreshWhisperServerRun(LifetimeGuard::Watch watch)
{
    if (!watch.alive())
        co_return;
    WhisperServerRuntime::Server server;
    server.address = d->settings().whisperServerURL();
    // With no address or no network there is nothing to ask. The old finding is cleared and the
    // counter stays untouched, since no check begins.
    if (server.address.trimmed().isEmpty() || !d->services.network) {
        d->whisperCheck = {};
        updateWhisperServer();
        co_return;
    }
    // Raised only past the early exit, so that it is matched by the decrement below. The exits
    // between the two are taken when the tab is gone, and the counter with it.
    ++d->whisperChecks;
    if (SecretStore *secrets = d->services.secrets) {
        // The closure holds the store's pointer and not the tab, because it runs on a pool thread
        // and may still be reading when the tab is destroyed. Reading there keeps a slow secret
        // store from blocking the window.
        auto read = [secrets] {
            return secrets->get(QString::fromLatin1(AppSettings::whisperServerAccount)).value_or(QString()).trimmed();
        };
        server.key = co_await runInPool(std::move(read));
        if (!watch.alive())
            co_return;
    }
    // Copied before server is moved into the check, since the comparison afterwards needs the
    // address that was really asked.
    const QString asked = server.address;
    WhisperServerRuntime::Check check = co_await WhisperServerRuntime::check(d->services.network, std::move(server));
    if (!watch.alive())
        co_return;
    // Lowered for an outdated answer as well; otherwise the tab would report a check in progress
    // forever.
    --d->whisperChecks;
    // An answer for an address changed meanwhile is not this address's.
    if (asked == d->settings().whisperServerURL())
        d->whisperCheck = std::move(check);
    updateWhisperServer();
}

// Redraws the section from the settings and the last finding, and asks no server, so it can be
// called at any time once the section is built. An empty address wins over any finding, and a
// finding of a running server over a reported problem.
void AIModelsTab::updateWhisperServer()
{
    const AppSettings &settings = d->settings();
    const QString address = settings.whisperServerURL().trimmed();
    const WhisperServerRuntime::Check &check = d->whisperCheck;
    const QUrl url(address);
    // The warning needs a valid http address to which keyMayTravel denies the key. An https
    // address, or a half-typed one that does not parse, shows no warning.
    d->whisperInsecure->setVisible(url.isValid() && url.scheme().toLower() == u"http"
                                   && !ServerText::keyMayTravel(url));
    if (address.isEmpty()) {
        d->whisperStatus->setText(QStringLiteral("— ") + Tr::tr("Whisper サーバー未設定"));
        formparts::setTone(d->whisperStatus, Tone::Secondary);
    } else if (check.running) {
        d->whisperStatus->setText(QStringLiteral("✔ ") + Tr::tr("Whisper サーバー起動中"));
        formparts::setTone(d->whisperStatus, Tone::Green);
    } else {
        d->whisperStatus->setText(QStringLiteral("✕ ") + Tr::tr("Whisper サーバー未検出"));
        formparts::setTone(d->whisperStatus, Tone::Secondary);
    }
    d->whisperProblem->setText(check.problem);
    d->whisperProblem->setVisible(!address.isEmpty() && !check.running && !check.problem.isEmpty());
    const QStringList models = check.models.value_or(QStringList());
    // A server that runs but gave no list hides the row; one that gave an empty list keeps the
    // row, with nothing to pick.
    d->whisperForm->setRowVisible(d->whisperModels, check.running && check.models.has_value());
    {
        const QSignalBlocker block(d->whisperModels);
        d->whisperModels->clear();
        d->whisperModels->addItems(models);
        // A model that the server does not list gives index -1, which leaves the picker without a
        // selection instead of showing a wrong name. The setting itself is not changed.
        d->whisperModels->setCurrentIndex(models.indexOf(settings.whisperServerModel()));
    }
    // The speech model picker of the role section lists the same models.
    for (STTModelPicker *picker : findChildren<STTModelPicker *>())
        picker->setServerModels(models);
}

bool AIModelsTab::whisperServerRunning() const
{
    return d->whisperCheck.running;
}

bool AIModelsTab::isCheckingWhisperServer() const
{
    return d->whisperChecks > 0;
}

Task<void> AIModelsTab::refreshOllama()
{
    return refreshOllamaRun(d->guard.watch());
}

// Asks in two steps whether the server runs and which models it has. Both results are stored
// together after the last wait, so a redraw in between still shows the previous state as a whole
// and not a new status beside an old list.
Task<void> AIModelsTab::refreshOllamaRun(LifetimeGuard::Watch watch)
{
    if (!watch.alive())
        co_return;
    // An address that is not usable as an Ollama base counts as no server: status and list are
    // cleared and no request goes out.
    const std::optional<QUrl> base = OllamaService::nativeBase(d->settings().apiBaseURL());
    if (!base || !d->services.network) {
        d->ollamaRunning = false;
        d->ollamaModels.clear();
        updateOllama();
        co_return;
    }
    QNetworkAccessManager *network = d->services.network;
    ++d->checks;
    const bool running = co_await OllamaService::isRunning(network, *base);
    if (!watch.alive())
        co_return;
    QStringList models;
    // The list is requested only from a server that answered. Otherwise models stays empty and
    // replaces the earlier list, so names from a stopped server disappear.
    if (running) {
        models = co_await OllamaService::installedModels(network, *base);
        if (!watch.alive())
            co_return;
    }
    // The two requests count as one check, so isCheckingOllama stays true from the first to the
    // end of the second.
    --d->checks;
    d->ollamaRunning = running;
    d->ollamaModels = models;
    updateOllama();
}

Task<void> AIModelsTab::pullThenRefresh(QString model, QUrl base)
{
    return pullThenRefreshRun(std::move(model), std::move(base), d->guard.watch());
}

// Model and base are parameters by value, so they live in the coroutine's frame for the whole
// download. The pull state must exist; the button's handler tests that before it starts this.
Task<void> AIModelsTab::pullThenRefreshRun(QString model, QUrl base, LifetimeGuard::Watch watch)
{
    if (!watch.alive())
        co_return;
    OllamaPullState *pull = d->services.pull;
    co_await pull->pull(model, base);
    if (!watch.alive())
        co_return;
    // The list is read again without looking at how the pull ended. A failure is shown through the
    // pull state's own error signal, and after a success the new model appears in the picker.
    co_await refreshOllama();
}

void AIModelsTab::recordingChanged()
{
    if (d->whisper)
        d->whisper->update();
}

// True only while a recording runs, with one of the two Whisper engines, for the model chosen in
// the settings. With "small" chosen, "small" is in use and "base" is not; once the recording
// stops, neither is. Without the isRecording callback the answer is false.
bool AIModelsTab::whisperInUse(const QString &id) const
{
    const AppSettings &settings = d->settings();
    const STTEngineKind engine = settings.engine();
    const bool whisperEngine = engine == STTEngineKind::Whisper || engine == STTEngineKind::WhisperSpeakers;
    return d->services.isRecording && d->services.isRecording() && whisperEngine && settings.whisperModelID() == id;
}

void AIModelsTab::updateOnDevice()
{
    // A missing on-device service is treated as an unavailable model with a reason of its own, so
    // the label below needs only one path for both cases.
    const OnDeviceAvailability availability = d->services.onDevice
        ? d->services.onDevice->availability(OnDeviceModelUse::Default)
        : OnDeviceAvailability{false, Tr::tr("この環境にはオンデバイスの言語モデルがありません")};
    if (availability.available) {
        d->onDeviceLabel->setText(QStringLiteral("✔ ") + Tr::tr("利用可能"));
        formparts::setTone(d->onDeviceLabel, Tone::Green);
    } else {
        d->onDeviceLabel->setText(QStringLiteral("⚠ ") + Tr::tr("利用不可(%1)").arg(availability.reason));
        formparts::setTone(d->onDeviceLabel, Tone::Orange);
    }
}

// Redraws the warning, the server status, the model picker and the download area from the
// settings, the last probe and the pull state. It starts no request. Being the common end of
// several signals, it sets each part anew and relies on nothing from an earlier call.
void AIModelsTab::updateOllama()
{
    const AppSettings &settings = d->settings();
    const QUrl endpoint(settings.apiBaseURL().trimmed());
    d->insecureWarning->setVisible(endpoint.isValid() && endpoint.scheme().toLower() == u"http"
                                   && !OpenAICompatibleProvider::keyMayTravel(endpoint));

    d->ollamaStatus->setText(d->ollamaRunning ? QStringLiteral("✔ ") + Tr::tr("Ollama 起動中")
                                              : QStringLiteral("✕ ") + Tr::tr("Ollama 未検出"));
    formparts::setTone(d->ollamaStatus, d->ollamaRunning ? Tone::Green : Tone::Secondary);
    // Picker, download button and error text sit inside this widget, so they are hidden together
    // while no server is found, whatever their own visibility says.
    d->ollamaDetails->setVisible(d->ollamaRunning);

    const bool hasModels = !d->ollamaModels.isEmpty();
    // Row 0 is the form's only row, the installed models. It and the caption saying that there are
    // none take turns.
    d->pickerRow->setRowVisible(0, hasModels);
    d->noModels->setVisible(!hasModels);
    {
        const QSignalBlocker block(d->installedPicker);
        d->installedPicker->clear();
        d->installedPicker->addItems(d->ollamaModels);
        // indexOf gives -1 for a model that is not installed, and the picker then shows no
        // selection; the download button below names that model.
        d->installedPicker->setCurrentIndex(d->ollamaModels.indexOf(settings.apiModel()));
    }

    const OllamaPullState *pull = d->services.pull;
    const bool pulling = pull && pull->isPulling();
    // Button and progress area exclude each other, which also keeps a second download from being
    // started here during the first.
    d->pullButton->setVisible(!pulling);
    d->pullProgress->setVisible(pulling);
    const QString model = settings.apiModel();
    d->pullButton->setText(Tr::tr("「%1」を取得").arg(model.isEmpty() ? QStringLiteral("(モデル名未入力)") : model));
    // With no model name the button shows a placeholder in place of the name and cannot be
    // pressed, so the placeholder is never sent as a model.
    d->pullButton->setEnabled(!model.isEmpty());
    if (pull) {
        d->pullText->setText(Tr::tr("取得中: %1 — %2").arg(pull->model(), pull->status()));
        // The cast drops the fraction: a progress of 0.9996 gives 999, so the bar is not full
        // before the value reaches 1.
        d->pullBar->setValue(static_cast<int>(pull->progress() * 1000));
        d->pullError->setVisible(pull->error().has_value());
        d->pullError->setText(pull->error().value_or(QString()));
    } else {
        d->pullError->hide();
    }
}

bool AIModelsTab::isCheckingOllama() const
{
    return d->checks > 0;
}

bool AIModelsTab::ollamaRunning() const
{
    return d->ollamaRunning;
}

QStringList AIModelsTab::ollamaModels() const
{
    return d->ollamaModels;
}

} // namespace tovra
