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
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace tovra {

using SettingsForm::caption;
using SettingsForm::follow;
using SettingsForm::Readout;
using SettingsForm::StepperRow;
using SettingsForm::syncToggle;
using SettingsForm::toggle;
using SettingsForm::ValueRow;

namespace {

// A multi-line editor whose every keystroke is stored; outside changes are shown without
// writing anything back.
QPlainTextEdit *textEditor(AppSettings &settings, const QString &key, int minimumHeight, std::function<QString()> get,
                           std::function<void(const QString &)> set)
{
    auto *editor = new QPlainTextEdit;
    editor->setMinimumHeight(minimumHeight);
    editor->setTabChangesFocus(true);
    QFont font = editor->font();
    font.setPointSizeF(font.pointSizeF() * 0.95);
    editor->setFont(font);
    QObject::connect(editor, &QPlainTextEdit::textChanged, editor, [editor, set] { set(editor->toPlainText()); });
    follow(editor, settings, {key}, [editor, get] {
        const QString text = get();
        if (editor->toPlainText() != text) {
            const QSignalBlocker block(editor);
            editor->setPlainText(text);
        }
    });
    return editor;
}

} // namespace

TranscriptionTab::TranscriptionTab(SettingsState &state, std::function<void()> pushThreshold, QWidget *parent)
    : Page(parent)
    , m_state(state)
{
    AppSettings &s = state.settings();
    TranscriptStore &store = state.store();

    // VOX
    QVBoxLayout *vox = addSection(Tr::tr("自動開始/停止(VOX)"));
    m_vox = toggle(
        Tr::tr("無音時に自動停止・音声検知で自動再開"), [&s] { return s.vadAutoPause(); },
        [&s](bool on) { s.setVADAutoPause(on); });
    vox->addWidget(m_vox);

    m_thresholdGroup = new QWidget;
    auto *group = new QVBoxLayout(m_thresholdGroup);
    group->setContentsMargins(0, 0, 0, 0);
    group->setSpacing(4);
    auto *heading = new QHBoxLayout;
    heading->addWidget(new QLabel(Tr::tr("音量しきい値")));
    heading->addStretch(1);
    m_levelHeading = caption(QString(), nullptr, true);
    m_levelHeading->setWordWrap(false);
    heading->addWidget(m_levelHeading);
    group->addLayout(heading);
    m_meter = new LiveLevelMeter(store, float(s.vadThreshold()));
    group->addWidget(m_meter);
    m_threshold = new ValueRow(
        Tr::tr("しきい値"), 0, 0.1, 0.002, Readout::ThreeDecimals, [&s] { return s.vadThreshold(); },
        [&s](double v) { s.setVADThreshold(v); });
    group->addWidget(m_threshold);
    group->addWidget(
        caption(Tr::tr("赤線がしきい値。話したときバーが赤線を超え、無音時に超えない位置に調整してください。"
                       "高いほど鈍感(雑音を拾いにくい)。")));
    vox->addWidget(m_thresholdGroup);

    m_silence = new ValueRow(
        Tr::tr("自動停止までの無音"), 1, 15, 0.5, Readout::OneDecimalSeconds,
        [&s] { return s.autoStopSilenceSeconds(); }, [&s](double v) { s.setAutoStopSilenceSeconds(v); });
    vox->addWidget(m_silence);
    m_onset = new ValueRow(
        Tr::tr("再開に必要な発話の長さ"), 0.1, 1.5, 0.05, Readout::TwoDecimalSeconds,
        [&s] { return s.vadOnsetSeconds(); }, [&s](double v) { s.setVADOnsetSeconds(v); });
    vox->addWidget(m_onset);
    vox->addWidget(
        caption(Tr::tr("この秒数“連続して”声が続いて初めて録音を再開します。長くすると、咳・物音・打撃音などの"
                       "単発ノイズで誤って始まりにくくなります。")));

    // Gains
    QVBoxLayout *gains = addSection(Tr::tr("音声ゲイン"));
    m_mic = new ValueRow(
        Tr::tr("マイク"), 0, 3, 0.1, Readout::OneDecimal, [&s] { return s.micGain(); },
        [&s](double v) { s.setMicGain(v); });
    m_system = new ValueRow(
        Tr::tr("システム音声"), 0, 3, 0.1, Readout::OneDecimal, [&s] { return s.systemGain(); },
        [&s](double v) { s.setSystemGain(v); });
    gains->addWidget(m_mic);
    gains->addWidget(m_system);
    SettingsForm::alignLabels({m_threshold, m_silence, m_onset});
    SettingsForm::alignLabels({m_mic, m_system});

    // Consultation context
    QVBoxLayout *context = addSection(Tr::tr("相談プロンプト・文脈"));
    m_fullHistory = toggle(
        Tr::tr("会話履歴を全文送信(推奨)"), [&s] { return s.contextCharLimit() == 0; },
        [&s](bool on) { s.setContextCharLimit(on ? 0 : 8000); });
    context->addWidget(m_fullHistory);
    m_limit = new StepperRow([](qint64 n) { return Tr::tr("履歴文字数の上限: %1").arg(n); }, 1000, 40000, 1000,
                             [&s] { return s.contextCharLimit(); }, [&s](qint64 v) { s.setContextCharLimit(v); });
    context->addWidget(m_limit);
    context->addWidget(caption(Tr::tr("クラウド API には全文(安全上限10万字)を、OpenAI 互換サーバ(Ollama 等)には"
                                      "2.4万字までを送ります。")));
    context->addWidget(caption(Tr::tr("システムプロンプト(相談)")));
    m_prompt = textEditor(
        s, QStringLiteral("settings.claudeSystemPrompt"), 90, [&s] { return s.claudeSystemPrompt(); },
        [&s](const QString &v) { s.setClaudeSystemPrompt(v); });
    m_prompt->setAccessibleName(Tr::tr("システムプロンプト(相談)"));
    context->addWidget(m_prompt);

    // Idle auto-history
    QVBoxLayout *idle = addSection(Tr::tr("予定がないときの自動履歴化"));
    m_idle = toggle(
        Tr::tr("無音が続いたら自動で履歴化(AIで内容確認・件名自動生成)"), [&s] { return s.idleAutoHistoryEnabled(); },
        [&s](bool on) { s.setIdleAutoHistoryEnabled(on); });
    idle->addWidget(m_idle);
    m_idleRow = new ValueRow(
        Tr::tr("履歴化までの無音"), 30, 600, 30, Readout::WholeSeconds, [&s] { return s.idleSegmentSeconds(); },
        [&s](double v) { s.setIdleSegmentSeconds(v); });
    idle->addWidget(m_idleRow);
    idle->addWidget(
        caption(Tr::tr("カレンダーの該当予定が無い/終日予定のみのとき、無音がこの秒数続いたら処理します。"
                       "実質的な会話があれば件名を自動生成して履歴化、相づち・あいさつ等だけなら破棄します。"
                       "VOX(自動停止)が有効なときに動作します。")));

    // Whisper
    QVBoxLayout *whisper = addSection(Tr::tr("ライブ Whisper"));
    m_window = new ValueRow(
        Tr::tr("ストリーミング窓長"), 6, 30, 1, Readout::WholeSeconds, [&s] { return s.whisperWindowSeconds(); },
        [&s](double v) { s.setWhisperWindowSeconds(v); });
    whisper->addWidget(m_window);
    whisper->addWidget(caption(Tr::tr("ライブ書き起こしで Whisper を使う場合の窓長です。モデルの選択・取得は"
                                      "「AI モデル」タブで行います。")));

    // Follow the settings and the controller.
    follow(this, s,
           {QStringLiteral("settings.vadAutoPause"), QStringLiteral("settings.vadThreshold"),
            QStringLiteral("settings.autoStopSilence"), QStringLiteral("settings.vadOnset"),
            QStringLiteral("settings.micGain"), QStringLiteral("settings.systemGain"),
            QStringLiteral("settings.contextCharLimit"), QStringLiteral("settings.idleAutoHistory"),
            QStringLiteral("settings.idleSegment"), QStringLiteral("settings.whisperWindow")},
           [this, &s] {
               const bool voxOn = s.vadAutoPause();
               syncToggle(m_vox, voxOn);
               m_thresholdGroup->setEnabled(voxOn);
               m_silence->setEnabled(voxOn);
               m_onset->setEnabled(voxOn);
               m_meter->setThreshold(float(s.vadThreshold()));
               for (ValueRow *row : {m_threshold, m_silence, m_onset, m_mic, m_system, m_idleRow, m_window})
                   row->sync();
               const qint64 limit = s.contextCharLimit();
               syncToggle(m_fullHistory, limit == 0);
               m_limit->setVisible(limit > 0);
               m_limit->sync();
               syncToggle(m_idle, s.idleAutoHistoryEnabled());
               m_idleRow->setEnabled(s.idleAutoHistoryEnabled() && voxOn);
           });
    // Every later change of the threshold goes to the running recording's gate.
    connect(&s, &AppSettings::changed, this, [pushThreshold](const QString &key) {
        if (key == u"settings.vadThreshold" && pushThreshold)
            pushThreshold();
    });
    auto showHeading = [this, &store] {
        m_levelHeading->setText(store.isRunning() ? Tr::tr("入力レベル")
                                                  : Tr::tr("(開始すると入力レベルが表示されます)"));
    };
    connect(&store, &TranscriptStore::changed, this, [showHeading](TranscriptStore::Field field) {
        if (field == TranscriptStore::Field::IsRunning)
            showHeading();
    });
    showHeading();
}

SuggestionTab::SuggestionTab(SettingsState &state, QWidget *parent)
    : Page(parent)
{
    AppSettings &s = state.settings();
    QVBoxLayout *section = addSection(Tr::tr("関連情報の自動サジェスト"));
    m_suggest = toggle(
        Tr::tr("会話トピックを Web 検索して自動サジェスト"), [&s] { return s.webSuggestEnabled(); },
        [&s](bool on) { s.setWebSuggestEnabled(on); });
    section->addWidget(m_suggest);
    m_interval = new ValueRow(
        Tr::tr("サジェスト間隔"), 20, 300, 10, Readout::WholeSeconds, [&s] { return s.webSuggestIntervalSeconds(); },
        [&s](double v) { s.setWebSuggestIntervalSeconds(v); });
    section->addWidget(m_interval);
    section->addWidget(
        caption(Tr::tr("AI が会話の主題を抽出して DuckDuckGo で検索し、関連情報をタイムラインにカード表示します。"
                       "会話の要点が DuckDuckGo と選択中の AI バックエンドに送信されます。")));
    m_popup = toggle(
        Tr::tr("新規の関連情報をトレイから自動でポップアップ表示"), [&s] { return s.suggestPopupEnabled(); },
        [&s](bool on) { s.setSuggestPopupEnabled(on); });
    section->addWidget(m_popup);
    section->addWidget(
        caption(Tr::tr("オフにすると吹き出しは自動表示されません。トレイアイコンのメニュー「関連情報を表示」"
                       "からはいつでも開けます。")));
    follow(this, s,
           {QStringLiteral("settings.webSuggest"), QStringLiteral("settings.webSuggestInterval"),
            QStringLiteral("settings.suggestPopup")},
           [this, &s] {
               const bool on = s.webSuggestEnabled();
               syncToggle(m_suggest, on);
               syncToggle(m_popup, s.suggestPopupEnabled());
               m_interval->sync();
               m_interval->setEnabled(on);
               m_popup->setEnabled(on);
           });
}

CorrectionTab::CorrectionTab(SettingsState &state, QWidget *parent)
    : Page(parent)
{
    AppSettings &s = state.settings();
    QVBoxLayout *section = addSection(Tr::tr("文脈ベースの誤認識補正"));
    m_correction = toggle(
        Tr::tr("一定量たまったら AI で補正する"), [&s] { return s.correctionEnabled(); },
        [&s](bool on) { s.setCorrectionEnabled(on); });
    section->addWidget(m_correction);
    section->addWidget(
        caption(Tr::tr("文脈と用語集をもとに、読み(音)が近い正しい語・文へ補正し、文字起こしを上書きします。")));
    m_trigger = new StepperRow([](qint64 n) { return Tr::tr("補正の起動: 未補正 %1 文ごと").arg(n); }, 3, 50, 1,
                               [&s] { return s.correctionTriggerSegments(); },
                               [&s](qint64 v) { s.setCorrectionTriggerSegments(v); });
    section->addWidget(m_trigger);
    section->addWidget(
        caption(Tr::tr("補正に使う AI(バックエンド/モデル)は「AI モデル」タブの『補正』で設定します。")));

    QVBoxLayout *glossary = addSection(Tr::tr("事前知識(用語集・固有名詞)"));
    glossary->addWidget(
        caption(Tr::tr("専門用語・固有名詞・人名・社名・略語と読みなどを記載すると、その表記を優先して補正します。")));
    m_glossary = textEditor(
        s, QStringLiteral("settings.correctionGlossary"), 160, [&s] { return s.correctionGlossary(); },
        [&s](const QString &v) { s.setCorrectionGlossary(v); });
    m_glossary->setAccessibleName(Tr::tr("事前知識(用語集・固有名詞)"));
    glossary->addWidget(m_glossary);
    glossary->addWidget(caption(Tr::tr("例:\n・Anthropic(アンソロピック)\n・SpeechAnalyzer は「スピーチアナライザー」\n"
                                       "・弊社製品「Tovra AI」を「オルヴェイン」と発話"),
                                nullptr, true));
    follow(this, s, {QStringLiteral("settings.correctionEnabled"), QStringLiteral("settings.correctionTrigger")},
           [this, &s] {
               const bool on = s.correctionEnabled();
               syncToggle(m_correction, on);
               m_trigger->sync();
               m_trigger->setEnabled(on);
               m_glossary->setEnabled(on);
           });
}

} // namespace tovra
