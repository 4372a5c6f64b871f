/*
 * Builds the general settings page section by section and keeps its controls in step with the
 * stored values. A choice by the user goes from a control's signal to a setter of the settings,
 * the state or the updater; the way back runs through followSettings() and the sync methods, which
 * pick the matching entry with the control's signals blocked. Purge and import run as spawned
 * tasks and report back through signals of the state. The audio total is counted afresh whenever
 * the page is shown, and that task is cancelled on hiding.
 */
#include "core/settings/apprelaunch.h"
#include "core/settings/appsettings.h"
#include "core/text/catalogue.h"
#include "settings_ui/formparts.h"
#include "settings_ui/settingsstate.h"
#include "settings_ui/settingstabs.h"
#include "settings_ui/speechlocales.h"
#include "settings_ui/updatercontroller.h"
#include "widgets/symbolicons.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFontDatabase>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace tovra {

using SettingsForm::caption;
using SettingsForm::follow;
using SettingsForm::syncToggle;
using SettingsForm::toggle;

namespace {

// A labelled picker row.
QComboBox *pickerRow(QVBoxLayout *section, const QString &label)
{
    auto *form = new QFormLayout;
    form->setContentsMargins(0, 0, 0, 0);
    auto *box = new QComboBox;
    box->setAccessibleName(label);
    // addRow() makes the visible label itself, with the box as its buddy; the box gets its parent
    // once the layout belongs to a widget.
    form->addRow(label, box);
    section->addLayout(form);
    return box;
}

// A segmented control: a row of exclusive segments, each carrying its option's number.
QButtonGroup *segmentedRow(QVBoxLayout *section, const QString &label, const QList<QPair<QString, int>> &options,
                           QWidget *owner)
{
    auto *row = new QHBoxLayout;
    row->addWidget(new QLabel(label));
    row->addStretch(1);
    // No layout takes a button group, so the owner has to be its parent for it to be freed.
    auto *group = new QButtonGroup(owner);
    group->setExclusive(true);
    auto *segments = new QHBoxLayout;
    // Without a gap the neighbours touch, which the shared divider drawn by SegmentButton relies
    // on.
    segments->setSpacing(0);
    for (qsizetype i = 0; i < options.size(); ++i) {
        const auto &[text, id] = options[i];
        using Position = formparts::SegmentButton::Position;
        auto *button = new formparts::SegmentButton(text);
        // Only is tested first, because a single option also has i == 0. Three options become
        // First, Middle, Last; two become First and Last.
        button->setPosition(options.size() == 1           ? Position::Only
                                : i == 0                  ? Position::First
                                : i + 1 == options.size() ? Position::Last
                                                          : Position::Middle);
        // The row's label is part of the name, since a screen reader that lands on a segment would
        // otherwise read the option without what it sets.
        button->setAccessibleName(label + u' ' + text);
        // An id must not be -1: QButtonGroup takes that as a request to choose an id itself.
        group->addButton(button, id);
        segments->addWidget(button);
    }
    row->addLayout(segments);
    section->addLayout(row);
    return group;
}

// Selects the segment with the given id without announcing it. An exclusive group refuses to
// uncheck its checked button, so the old segment is cleared when the matching one is checked; an
// id that no segment has leaves the selection as it was.
void checkSegment(QButtonGroup *group, int id)
{
    for (QAbstractButton *button : group->buttons()) {
        const QSignalBlocker block(button);
        button->setChecked(group->id(button) == id);
    }
}

// Selects the entry that carries the data, without announcing it. findData() gives -1 when there
// is none, which leaves the box without a selection: with 0, 7, 30 and 90 on offer, a value of 14
// would show as blank.
void selectData(QComboBox *box, const QVariant &data)
{
    const QSignalBlocker block(box);
    box->setCurrentIndex(box->findData(data));
}

// The question before the purge, as a dialog.
bool confirmPurge(QWidget *parent)
{
    QMessageBox box(QMessageBox::Warning, Tr::tr("期限切れの音声を今すぐ削除"),
                    Tr::tr("期限を過ぎた録音音声を削除します。この操作は取り消せません。"), QMessageBox::NoButton,
                    parent);
    QPushButton *remove = box.addButton(Tr::tr("削除"), QMessageBox::DestructiveRole);
    box.addButton(Tr::tr("キャンセル"), QMessageBox::RejectRole);
    box.setDefaultButton(qobject_cast<QPushButton *>(box.buttons().constLast()));
    box.exec();
    // Only the delete button gives true. Esc and closing the window count as the button with the
    // reject role.
    return box.clickedButton() == remove;
}

} // namespace

GeneralTab::GeneralTab(SettingsState &state, QWidget *parent)
    : Page(parent)
    , m_state(state)
{
    // The sections appear on the page in the order of these calls.
    addDisplaySection();
    addGeneralSection();
    addRetentionSection();
    addImportSection();
    addUpdatesSection();
    addPrivacySection();
    // askPurge() asks through this member, so another function can stand in for the dialog; while
    // it is empty, no purge starts.
    m_confirm = confirmPurge;
    // Has to follow the sections: its callback writes to widgets of the display, general and
    // retention sections.
    followSettings();
}

void GeneralTab::addDisplaySection()
{
    // The connections below keep a reference to the settings, which therefore have to outlive this
    // tab.
    AppSettings &s = m_state.settings();
    QVBoxLayout *display = addSection(Tr::tr("表示"));
    m_language = pickerRow(display, s.uiLanguage.label());
    m_language->addItem(Tr::tr("システムに従う"), int(UILanguage::System));
    // The two language names are not translated, so each can be recognised whatever language the
    // interface is in.
    m_language->addItem(QStringLiteral("日本語"), int(UILanguage::Ja));
    m_language->addItem(QStringLiteral("English"), int(UILanguage::En));
    // activated comes only from a choice by the user, not from setCurrentIndex(), so selectData()
    // never writes a setting back.
    connect(m_language, &QComboBox::activated, this,
            [this, &s](int index) { s.setUILanguage(UILanguage(m_language->itemData(index).toInt())); });
    display->addWidget(
        caption(Tr::tr("アプリの UI に使う言語です。「システムに従う」でデスクトップの言語設定に追従します。")));
    display->addWidget(buildRelaunchRow());
    m_textScale = segmentedRow(display, s.textScale.label(),
                               {{label(TextScale::Standard), int(TextScale::Standard)},
                                {label(TextScale::Large), int(TextScale::Large)},
                                {label(TextScale::XLarge), int(TextScale::XLarge)}},
                               this);
    // idClicked likewise comes from clicks alone. The id is the enum's number given in the options
    // above, hence the plain cast back.
    connect(m_textScale, &QButtonGroup::idClicked, this, [&s](int id) { s.setTextScale(TextScale(id)); });
    display->addWidget(caption(Tr::tr("画面全体の文字サイズを調整します(既定: 大)。")));
    m_appearance = segmentedRow(display, s.appearance.label(),
                                {{label(AppAppearance::System), int(AppAppearance::System)},
                                 {label(AppAppearance::Light), int(AppAppearance::Light)},
                                 {label(AppAppearance::Dark), int(AppAppearance::Dark)}},
                                this);
    connect(m_appearance, &QButtonGroup::idClicked, this, [&s](int id) { s.setAppearance(AppAppearance(id)); });
    display->addWidget(
        caption(Tr::tr("UI のカラー(ライト/ダーク)を切り替えます。「システムに従う」で OS の設定に追従します。")));
}

QWidget *GeneralTab::buildRelaunchRow()
{
    // Made without a parent; the caller's layout takes it over. followSettings() decides when the
    // row shows.
    m_relaunchRow = new QWidget;
    auto *relaunchLine = new QHBoxLayout(m_relaunchRow);
    relaunchLine->setContentsMargins(0, 0, 0, 0);
    auto *relaunchIcon = new QLabel;
    relaunchIcon->setPixmap(
        SymbolIcons::scaledIcon(Symbol::ArrowClockwise, 16, formparts::toneColor(formparts::Tone::Secondary, palette()))
            .pixmap(14, 14));
    relaunchLine->addWidget(relaunchIcon, 0, Qt::AlignTop);
    relaunchLine->addWidget(caption(Tr::tr("表示言語の変更を反映するにはアプリの再起動が必要です。")), 1);
    m_relaunch = new QPushButton(Tr::tr("再起動"));
    m_relaunch->setDefault(false);
    relaunchLine->addWidget(m_relaunch);
    connect(m_relaunch, &QPushButton::clicked, this, [this] {
        // Looked up at the click, not when the row is built, so a function put into the services
        // later is still used.
        if (m_state.services().relaunch)
            m_state.services().relaunch();
        else
            AppRelaunch::now();
    });
    return m_relaunchRow;
}

void GeneralTab::addGeneralSection()
{
    SettingsState &state = m_state;
    AppSettings &s = state.settings();
    QVBoxLayout *general = addSection(Tr::tr("一般"));
    m_launchAtLogin = toggle(
        Tr::tr("ログイン時に自動で起動"), [&state] { return state.launchAtLogin(); },
        [&state](bool on) { state.changeLaunchAtLogin(on); });
    // Without a login item service the box stays visible but cannot be changed.
    m_launchAtLogin->setEnabled(state.services().loginItem != nullptr);
    // Keeps the box on what the state reports, also when the change did not start from this box.
    connect(&state, &SettingsState::launchAtLoginChanged, this,
            [this, &state] { syncToggle(m_launchAtLogin, state.launchAtLogin()); });
    general->addWidget(m_launchAtLogin);
    m_autoStart = toggle(s.autoStartOnLaunch);
    general->addWidget(m_autoStart);
    m_locale = pickerRow(general, s.localeID.label());
    // The languages without a speech model here are marked; the choice stays the user's.
    const QStringList installed = SpeechLocales::installed(state.services().speechLocales);
    for (const LocaleOption &option : LocaleOption::presets()) {
        const bool available = SpeechLocales::available(option.id, installed);
        const QString name = SpeechLocales::displayName(option.id);
        // The entry's data is the bare id. It is what gets stored and searched for, so the mark in
        // the text affects neither.
        m_locale->addItem(available ? name : Tr::tr("%1 — 音声モデルなし").arg(name), option.id);
        if (!available)
            m_locale->setItemData(m_locale->count() - 1, Tr::tr("このシステムにはこの言語の音声モデルがありません"),
                                  Qt::ToolTipRole);
    }
    connect(m_locale, &QComboBox::activated, this,
            [this, &s](int index) { s.setLocaleID(m_locale->itemData(index).toString()); });
    // Starts out empty; followSettings() fills it in and decides whether it shows.
    m_localeWarning = formparts::caption(QString(), nullptr, formparts::Tone::Orange);
    m_localeWarning->setObjectName(QStringLiteral("localeWarning"));
    general->addWidget(m_localeWarning);
    general->addWidget(caption(Tr::tr("文字起こし・AI のモデルは「AI モデル」タブで設定します。")));
    m_onboarding = new QPushButton(Tr::tr("オンボーディングをもう一度見る"));
    // Only the flag is cleared here; the tab itself opens nothing.
    connect(m_onboarding, &QPushButton::clicked, this, [&s] { s.setOnboardingCompleted(false); });
    auto *onboardingRow = new QHBoxLayout;
    onboardingRow->addWidget(m_onboarding);
    onboardingRow->addStretch(1);
    general->addLayout(onboardingRow);
}

void GeneralTab::addRetentionSection()
{
    SettingsState &state = m_state;
    AppSettings &s = state.settings();
    QVBoxLayout *retention = addSection(Tr::tr("データ保持"));
    m_retention = pickerRow(retention, s.audioRetentionDays.label());
    // The data is the number of days. 0 stands for no limit, and syncRetention() and askPurge()
    // treat anything below 1 that way.
    m_retention->addItem(Tr::tr("無制限"), 0);
    m_retention->addItem(Tr::tr("7日間"), 7);
    m_retention->addItem(Tr::tr("30日間"), 30);
    m_retention->addItem(Tr::tr("90日間"), 90);
    connect(m_retention, &QComboBox::activated, this,
            [this, &s](int index) { s.setAudioRetentionDays(m_retention->itemData(index).toLongLong()); });
    retention->addWidget(
        caption(Tr::tr("期限を過ぎた録音音声を1日1回自動で削除します。文字起こし・要約・AI相談の履歴は残ります。")));
    m_totalRow = new QWidget;
    auto *totalLine = new QHBoxLayout(m_totalRow);
    totalLine->setContentsMargins(0, 0, 0, 0);
    totalLine->addWidget(new QLabel(Tr::tr("録音音声の合計")));
    totalLine->addStretch(1);
    m_totalValue = new QLabel;
    m_totalValue->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    formparts::setTone(m_totalValue, formparts::Tone::Secondary);
    totalLine->addWidget(m_totalValue);
    retention->addWidget(m_totalRow);
    m_purge = new QPushButton(Tr::tr("期限切れの音声を今すぐ削除"));
    connect(m_purge, &QPushButton::clicked, this, &GeneralTab::askPurge);
    auto *purgeLine = new QHBoxLayout;
    purgeLine->addWidget(m_purge);
    purgeLine->addStretch(1);
    retention->addLayout(purgeLine);
    m_purgeResult = caption(QString());
    retention->addWidget(m_purgeResult);
    // While there is no total the whole row is hidden, so its label never stands beside an empty
    // value.
    connect(&state, &SettingsState::audioTotalChanged, this, [this, &state] {
        m_totalValue->setText(state.audioTotalText().value_or(QString()));
        m_totalRow->setVisible(state.audioTotalText().has_value());
    });
    connect(&state, &SettingsState::purgeResultChanged, this, &GeneralTab::syncRetention);
    // The signal only tells of later changes, so a total that is already known is shown here.
    m_totalRow->setVisible(state.audioTotalText().has_value());
    m_totalValue->setText(state.audioTotalText().value_or(QString()));
}

void GeneralTab::addImportSection()
{
    SettingsState &state = m_state;
    QVBoxLayout *import = addSection(Tr::tr("データの引き継ぎ"));
    m_import = new QPushButton(Tr::tr("ベータ版データの引き継ぎ…"));
    // window() is evaluated at the click, when the tab sits in its final window, so the folder
    // dialog gets the right parent. The task is not kept in m_totalTask, so hiding the page does
    // not cancel it through that member.
    connect(m_import, &QPushButton::clicked, this, [this] { spawn(m_state.runDataImport(window()), m_state.clock()); });
    auto *importLine = new QHBoxLayout;
    importLine->addWidget(m_import);
    importLine->addStretch(1);
    import->addLayout(importLine);
    m_importResult = caption(QString());
    import->addWidget(m_importResult);
    import->addWidget(
        caption(Tr::tr("以前のバージョンの履歴・録音音声を取り込みます。フォルダ選択ダイアログで前バージョンの"
                       "データフォルダ(~/.local/share/Tovra)を選んでください。")));
    // Shows the result line only when there is a result, and disables the button during an import
    // so that it cannot start a second one. Called once below as well, for an import that was
    // already running or finished when the tab was built.
    auto showImport = [this, &state] {
        m_importResult->setText(state.importResult().value_or(QString()));
        m_importResult->setVisible(state.importResult().has_value());
        m_import->setEnabled(!state.isImporting());
    };
    connect(&state, &SettingsState::importChanged, this, showImport);
    showImport();
}

void GeneralTab::addUpdatesSection()
{
    SettingsState &state = m_state;
    QVBoxLayout *updates = addSection(Tr::tr("アップデート"));
    UpdaterController *updater = state.services().updater;
    m_autoUpdates = new QCheckBox(Tr::tr("自動でアップデートを確認"));
    updates->addWidget(m_autoUpdates);
    m_interval = pickerRow(updates, Tr::tr("確認の頻度"));
    // Seconds, as doubles: 24 * 3600 = 86400 and 7 * 86400 = 604800. syncUpdater() looks for
    // exactly these two values, so an entry added here needs a case there.
    m_interval->addItem(Tr::tr("毎日"), 86400.0);
    m_interval->addItem(Tr::tr("毎週"), 604800.0);
    updates->addWidget(
        caption(Tr::tr("トレイアイコンのメニュー「アップデートを確認…」からいつでも手動確認できます。")));
    if (updater) {
        // toggled also reports changes made by code, unlike the activated signal of the picker
        // below.
        connect(m_autoUpdates, &QCheckBox::toggled, this,
                [updater](bool on) { updater->setAutomaticChecksEnabled(on); });
        connect(m_interval, &QComboBox::activated, this, [this, updater](int index) {
            updater->setCheckIntervalSeconds(m_interval->itemData(index).toDouble());
        });
        connect(updater, &UpdaterController::scheduleChanged, this, &GeneralTab::syncUpdater);
    } else {
        m_autoUpdates->setEnabled(false);
        m_interval->setEnabled(false);
    }
    // Runs without an updater too, and then shows the checks as off and the interval as daily.
    syncUpdater();
}

void GeneralTab::addPrivacySection()
{
    AppSettings &s = m_state.settings();
    QVBoxLayout *privacy = addSection(Tr::tr("プライバシー"));
    m_analytics = toggle(s.analyticsEnabled);
    // Stored first, then started.
    connect(m_analytics, &QCheckBox::toggled, this, [this](bool on) {
        // Only switching on calls a service; switching off does nothing in this handler.
        if (on && m_state.services().startAnalytics)
            m_state.services().startAnalytics();
    });
    privacy->addWidget(m_analytics);
    privacy->addWidget(
        caption(Tr::tr("どの機能がどれくらい使われたかの匿名イベントのみを送信します。会話・文字起こしの内容や"
                       "個人情報は一切送信しません。オフでいつでも停止できます。")));
}

void GeneralTab::followSettings()
{
    AppSettings &s = m_state.settings();
    // The list names the settings that the callback reads, audioRetentionDays through
    // syncRetention(). A setting that is read here but left out of the list would not refresh the
    // page when it changes.
    follow(this, {&s.uiLanguage, &s.textScale, &s.appearance, &s.localeID, &s.audioRetentionDays}, [this, &s] {
        selectData(m_language, int(s.uiLanguage()));
        // Compared with the initial language, not the previous one: starting from Ja, a choice of
        // En shows the row and a return to Ja hides it again.
        m_relaunchRow->setVisible(s.uiLanguage() != s.initialUILanguage());
        checkSegment(m_textScale, int(s.textScale()));
        checkSegment(m_appearance, int(s.appearance()));
        selectData(m_locale, s.localeID());
        // Asked for again on each run, so the warning does not depend on the list used when the
        // picker was filled.
        const QStringList models = SpeechLocales::installed(m_state.services().speechLocales);
        const bool transcribable = SpeechLocales::available(s.localeID(), models);
        m_localeWarning->setVisible(!transcribable);
        // With no models at all the second text would end in an empty list, so that case has its
        // own. The arg() call with two values fills both places in one pass, so a percent sign in
        // a name is not taken for a place.
        m_localeWarning->setText(
            models.isEmpty() ? Tr::tr("このシステムには文字起こしの音声モデルがありません。")
                             : Tr::tr("%1 の音声モデルがこのシステムにないため、文字起こしできません。文字起こし"
                                      "できる言語: %2")
                                   .arg(SpeechLocales::displayName(s.localeID()), SpeechLocales::names(models)));
        syncRetention();
    });
}

// Needed besides hideEvent(): when the base destructor hides the widget, this class's override is
// no longer reached.
GeneralTab::~GeneralTab()
{
    m_totalTask.cancel();
}

// Brings the picker, the purge button and the purge result in line with the state. With 0 days
// nothing can expire, so button and result are hidden; the result stays in the state and shows
// again once a limit of 1 day or more is chosen.
void GeneralTab::syncRetention()
{
    const qint64 days = m_state.settings().audioRetentionDays();
    selectData(m_retention, days);
    m_purge->setVisible(days >= 1);
    m_purgeResult->setText(m_state.purgeResult().value_or(QString()));
    m_purgeResult->setVisible(days >= 1 && m_state.purgeResult().has_value());
}

void GeneralTab::syncUpdater()
{
    UpdaterController *updater = m_state.services().updater;
    const bool automatic = updater ? updater->automaticChecksEnabled() : false;
    const double interval = updater ? updater->checkIntervalSeconds() : 86400;
    syncToggle(m_autoUpdates, automatic);
    // Rounds to one of the two entries, since selectData() needs an exact match: 43200 shows as
    // daily, 1209600 as weekly. Only the display is rounded; the updater keeps its interval.
    selectData(m_interval, interval >= 604800 ? 604800.0 : 86400.0);
}

void GeneralTab::askPurge()
{
    // The button is hidden in this case too; the test covers a call that comes some other way.
    if (m_state.settings().audioRetentionDays() < 1)
        return;
    if (m_confirm && m_confirm(window()))
        spawn(m_state.runAudioPurge(), m_state.clock());
}

void GeneralTab::showEvent(QShowEvent *event)
{
    Page::showEvent(event);
    syncUpdater();
    // A second show event can come without a hideEvent() that cancelled the count, so the old task
    // is cancelled before its handle is overwritten; otherwise two counts could run at once.
    m_totalTask.cancel();
    m_totalTask = spawn(m_state.refreshAudioTotal(), m_state.clock());
}

void GeneralTab::hideEvent(QHideEvent *event)
{
    Page::hideEvent(event);
    // The total is of use only while the page can be seen, and the next showEvent() starts a new
    // count.
    m_totalTask.cancel();
}

} // namespace tovra
