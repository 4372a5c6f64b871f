/*
 * Builds three settings pages out of toggles, value rows and text editors that are tied to
 * settings. On top of these ties each constructor registers one follow() handler, which reads the
 * settings again and sets what depends on them beyond a row's own value, mainly which controls are
 * enabled or visible. Because the handlers go by the settings and not by the widgets, the result
 * is the same whichever control made the change. The transcription page also listens to the
 * transcript store for the heading of its level meter. The settings and the store are used by
 * reference and have to outlive the pages.
 */
#include "core/settings/appsettings.h"
#include "core/text/catalogue.h"
#include "session/transcriptstore.h"
#include "settings_ui/levelmeter.h"
#include "settings_ui/settingsstate.h"
#include "settings_ui/settingstabs.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QVBoxLayout>

namespace tovra {

using SettingsForm::caption;
using SettingsForm::follow;
using SettingsForm::Readout;
using SettingsForm::StepperRow;
using SettingsForm::syncToggle;
using SettingsForm::textEditor;
using SettingsForm::toggle;
using SettingsForm::ValueRow;

// The rows are created first and the handlers registered after them, because the handlers use the
// row members without checking for null. An empty pushThreshold is allowed: the threshold can
// still be set and shown, but this page then passes it on to nobody.
TranscriptionTab::TranscriptionTab(SettingsState &state, std::function<void()> pushThreshold, QWidget *parent)
    : Page(parent)
    , m_state(state)
{
    AppSettings &s = state.settings();
    TranscriptStore &store = state.store();

    // VOX
    QVBoxLayout *vox = addSection(Tr::tr("自動開始/停止(VOX)"));
    m_vox = toggle(s.vadAutoPause);
    vox->addWidget(m_vox);

    // Heading, meter, threshold row and caption share one parent widget, so a single setEnabled()
    // reaches them all when VOX is switched.
    m_thresholdGroup = new QWidget;
    auto *group = new QVBoxLayout(m_thresholdGroup);
    group->setContentsMargins(0, 0, 0, 0);
    group->setSpacing(4);
    auto *heading = new QHBoxLayout;
    heading->addWidget(new QLabel(Tr::tr("音量しきい値")));
    heading->addStretch(1);
    // Created empty; showHeading fills it at the end of the constructor and again when recording
    // starts or stops.
    m_levelHeading = caption(QString(), nullptr, true);
    m_levelHeading->setWordWrap(false);
    heading->addWidget(m_levelHeading);
    group->addLayout(heading);
    // Gets the threshold of this moment only; the follow() handler below moves it when the setting
    // changes.
    m_meter = new LiveLevelMeter(store.recording(), float(s.vadThreshold()));
    group->addWidget(m_meter);
    m_threshold = new ValueRow(s.vadThreshold, Readout::ThreeDecimals);
    group->addWidget(m_threshold);
    group->addWidget(
        caption(Tr::tr("赤線がしきい値。話したときバーが赤線を超え、無音時に超えない位置に調整してください。"
                       "高いほど鈍感(雑音を拾いにくい)。")));
    vox->addWidget(m_thresholdGroup);

    m_silence = new ValueRow(s.autoStopSilenceSeconds, Readout::OneDecimalSeconds);
    vox->addWidget(m_silence);
    m_onset = new ValueRow(s.vadOnsetSeconds, Readout::TwoDecimalSeconds);
    vox->addWidget(m_onset);
    vox->addWidget(
        caption(Tr::tr("この秒数“連続して”声が続いて初めて録音を再開します。長くすると、咳・物音・打撃音などの"
                       "単発ノイズで誤って始まりにくくなります。")));

    // Gains
    QVBoxLayout *gains = addSection(Tr::tr("音声ゲイン"));
    m_mic = new ValueRow(s.micGain, Readout::OneDecimal);
    m_system = new ValueRow(s.systemGain, Readout::OneDecimal);
    gains->addWidget(m_mic);
    gains->addWidget(m_system);
    // Aligned per section, and only now, because all five rows have to exist. A new row in one of
    // these sections belongs in its list too.
    SettingsForm::alignLabels({m_threshold, m_silence, m_onset});
    SettingsForm::alignLabels({m_mic, m_system});

    // Consultation context
    QVBoxLayout *context = addSection(Tr::tr("相談プロンプト・文脈"));
    // A limit of 0 stands for the whole history, so this toggle has no setting of its own and is
    // worked out from contextCharLimit. Switching it off always starts from 8000: a limit of 12000
    // becomes 0 when it is switched on, and 8000, not 12000, when it is switched off again.
    m_fullHistory = toggle(
        Tr::tr("会話履歴を全文送信(推奨)"), [&s] { return s.contextCharLimit() == 0; },
        [&s](bool on) { s.setContextCharLimit(on ? 0 : 8000); });
    context->addWidget(m_fullHistory);
    m_limit = new StepperRow(s.contextCharLimit);
    context->addWidget(m_limit);
    context->addWidget(caption(Tr::tr("クラウド API には全文(安全上限10万字)を、OpenAI 互換サーバ(Ollama 等)には"
                                      "2.4万字までを送ります。")));
    context->addWidget(caption(s.claudeSystemPrompt.label()));
    m_prompt = textEditor(s.claudeSystemPrompt, 90);
    context->addWidget(m_prompt);

    // Idle auto-history
    QVBoxLayout *idle = addSection(Tr::tr("予定がないときの自動履歴化"));
    m_idle = toggle(s.idleAutoHistoryEnabled);
    idle->addWidget(m_idle);
    m_idleRow = new ValueRow(s.idleSegmentSeconds, Readout::WholeSeconds);
    idle->addWidget(m_idleRow);
    idle->addWidget(
        caption(Tr::tr("カレンダーの該当予定が無い/終日予定のみのとき、無音がこの秒数続いたら処理します。"
                       "実質的な会話があれば件名を自動生成して履歴化、相づち・あいさつ等だけなら破棄します。"
                       "VOX(自動停止)が有効なときに動作します。")));

    // Whisper
    QVBoxLayout *whisper = addSection(Tr::tr("ライブ Whisper"));
    m_window = new ValueRow(s.whisperWindowSeconds, Readout::WholeSeconds);
    whisper->addWidget(m_window);
    whisper->addWidget(caption(Tr::tr("ライブ書き起こしで Whisper を使う場合の窓長です。モデルの選択・取得は"
                                      "「AI モデル」タブで行います。")));

    // Follow the settings (each row shows its own) and the controller.
    follow(this, {&s.vadAutoPause, &s.vadThreshold, &s.contextCharLimit, &s.idleAutoHistoryEnabled}, [this, &s] {
        // VOX gates the threshold, silence and onset rows. Disabling them leaves their stored
        // values alone, so they come back unchanged.
        const bool voxOn = s.vadAutoPause();
        m_thresholdGroup->setEnabled(voxOn);
        m_silence->setEnabled(voxOn);
        m_onset->setEnabled(voxOn);
        m_meter->setThreshold(float(s.vadThreshold()));
        const qint64 limit = s.contextCharLimit();
        // The limit can also change without a click on the toggle, so the toggle is brought back
        // in line here. With 8000 it is off and the stepper is visible; with 0 it is on and the
        // stepper is hidden, since there is no limit to step.
        syncToggle(m_fullHistory, limit == 0);
        m_limit->setVisible(limit > 0);
        // The idle processing works only with VOX, so its seconds need both switches on. The idle
        // toggle itself stays usable while VOX is off.
        m_idleRow->setEnabled(s.idleAutoHistoryEnabled() && voxOn);
    });
    // Every later change of the threshold goes to the running recording's gate.
    if (pushThreshold)
        s.vadThreshold.subscribe(this, pushThreshold);
    auto showHeading = [this, &store] {
        m_levelHeading->setText(store.isRunning() ? Tr::tr("入力レベル")
                                                  : Tr::tr("(開始すると入力レベルが表示されます)"));
    };
    // The store reports changes of other fields with the same signal; only a start or stop matters
    // to the heading.
    connect(&store, &TranscriptStore::changed, this, [showHeading](TranscriptStore::Field field) {
        if (field == TranscriptStore::Field::IsRunning)
            showHeading();
    });
    // The signal tells of changes only, so the state at opening has to be shown by hand.
    showHeading();
}

// The interval and the popup toggle depend on the main switch. They are greyed out while it is
// off, and their settings are not touched.
SuggestionTab::SuggestionTab(SettingsState &state, QWidget *parent)
    : Page(parent)
{
    AppSettings &s = state.settings();
    QVBoxLayout *section = addSection(Tr::tr("関連情報の自動サジェスト"));
    m_suggest = toggle(s.webSuggestEnabled);
    section->addWidget(m_suggest);
    m_interval = new ValueRow(s.webSuggestIntervalSeconds, Readout::WholeSeconds);
    section->addWidget(m_interval);
    section->addWidget(
        caption(Tr::tr("AI が会話の主題を抽出して DuckDuckGo で検索し、関連情報をタイムラインにカード表示します。"
                       "会話の要点が DuckDuckGo と選択中の AI バックエンドに送信されます。")));
    m_popup = toggle(s.suggestPopupEnabled);
    section->addWidget(m_popup);
    section->addWidget(
        caption(Tr::tr("オフにすると吹き出しは自動表示されません。トレイアイコンのメニュー「関連情報を表示」"
                       "からはいつでも開けます。")));
    follow(this, {&s.webSuggestEnabled}, [this, &s] {
        const bool on = s.webSuggestEnabled();
        m_interval->setEnabled(on);
        m_popup->setEnabled(on);
    });
}

// The glossary sits in a section of its own but follows the same switch as the trigger count. Its
// text is kept while correction is off, though it cannot be edited then.
CorrectionTab::CorrectionTab(SettingsState &state, QWidget *parent)
    : Page(parent)
{
    AppSettings &s = state.settings();
    QVBoxLayout *section = addSection(Tr::tr("文脈ベースの誤認識補正"));
    m_correction = toggle(s.correctionEnabled);
    section->addWidget(m_correction);
    section->addWidget(
        caption(Tr::tr("文脈と用語集をもとに、読み(音)が近い正しい語・文へ補正し、文字起こしを上書きします。")));
    m_trigger = new StepperRow(s.correctionTriggerSegments);
    section->addWidget(m_trigger);
    section->addWidget(
        caption(Tr::tr("補正に使う AI(バックエンド/モデル)は「AI モデル」タブの『補正』で設定します。")));

    QVBoxLayout *glossary = addSection(s.correctionGlossary.label());
    glossary->addWidget(
        caption(Tr::tr("専門用語・固有名詞・人名・社名・略語と読みなどを記載すると、その表記を優先して補正します。")));
    m_glossary = textEditor(s.correctionGlossary, 160);
    glossary->addWidget(m_glossary);
    glossary->addWidget(caption(Tr::tr("例:\n・Anthropic(アンソロピック)\n・PocketSphinx は「ポケットスフィンクス」\n"
                                       "・弊社製品「Tovra AI」を「トヴラ」と発話"),
                                nullptr, true));
    follow(this, {&s.correctionEnabled}, [this, &s] {
        const bool on = s.correctionEnabled();
        m_trigger->setEnabled(on);
        m_glossary->setEnabled(on);
    });
}

} // namespace tovra
