/*
 * Shows in three rows whether the microphone, speech recognition and system audio are ready, and
 * keeps them current. startPolling() asks at once and sets a one-shot timer that asks again and
 * re-arms itself; the requests run in refreshPermissions(), which stores the answers and calls
 * updateRows(). The speech row needs no request: updateRows() works it out from the settings and
 * the installed locales. stopPolling() ends the chain, and the destructor calls it too.
 */
#include "settings_ui/onboardingpermissionspage.h"

#include "core/services/permissions.h"
#include "core/settings/appsettings.h"
#include "core/text/catalogue.h"
#include "platform/whisperserverruntime.h"
#include "settings_ui/onboardingparts.h"
#include "settings_ui/speechlocales.h"
#include "settings_ui/watchedspawn.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace tovra {

using formparts::Tone;
using namespace onboardingparts;

namespace {

constexpr auto kPollInterval = std::chrono::seconds(2);

} // namespace

OnboardingPermissionsPage::OnboardingPermissionsPage(Services services, QWidget *parent)
    : QWidget(parent)
    , m_services(std::move(services))
{
    QVBoxLayout *layout = pageLayout(this, 14);
    layout->addWidget(formparts::heading(Tr::tr("マイクとシステム音声を確認"), this));
    m_intro = text(QString(), this);
    m_intro->setObjectName(QStringLiteral("permissionIntro"));
    layout->addWidget(m_intro);
    addRow(layout, "mic", Symbol::AudioInputMicrophone, Tr::tr("マイク"), Tr::tr("あなたの声を録音"), m_mic);
    // The detail label is kept because updateRows() rewrites its text; the other rows have fixed
    // details.
    m_speechDetail =
        addRow(layout, "speech", Symbol::AudioGeneric, Tr::tr("音声認識(文字起こし)"), QString(), m_speech);
    m_speechDetail->setObjectName(QStringLiteral("speechDetail"));
    // The speech row's button switches to a language this system can transcribe.
    m_speech.allow->setObjectName(QStringLiteral("switchLanguage"));
    addRow(layout, "screen", Symbol::AudioSpeakers, Tr::tr("システム音声"),
           Tr::tr("相手の声(システム音声)を、サウンドサーバの出力のモニターから取り込みます。"), m_screen);
    m_screenHint = formparts::caption(
        Tr::tr("取り込めないときは、サウンドサーバ(PulseAudio または "
               "PipeWire)が動いていて、出力のモニターソース(名前が"
               "「.monitor」で終わるソース)があるかを確認してください。サウンドの設定で出力装置を選ぶと現れます。"),
        this);
    m_screenHint->setObjectName(QStringLiteral("screenHint"));
    layout->addWidget(m_screenHint);
    QLabel *note = formparts::caption(
        Tr::tr("文字起こしはこのパソコンの中で行います。AI(相談・補正・サジェスト)は Ollama かクラウド AI "
               "が処理します。どれを使うかは「設定 > AI モデル」で変更できます。"),
        this);
    note->setContentsMargins(0, 4, 0, 0);
    layout->addWidget(note);
    layout->addStretch(1);
    // This button and the next do the same as a poll, only sooner.
    connect(m_mic.allow, &QPushButton::clicked, this, [this] { refresh(); });
    connect(m_screen.allow, &QPushButton::clicked, this, [this] { refresh(); });
    // The target is worked out anew at the click, so it follows the models installed then and not
    // the caption last shown. The new locale comes back through the subscription below, which
    // updates the rows.
    connect(m_speech.allow, &QPushButton::clicked, this, [this] {
        const QStringList installed = SpeechLocales::installed(m_services.speechLocales);
        if (const std::optional<QString> target = SpeechLocales::switchTarget(installed))
            m_services.settings->setLocaleID(*target);
    });
    // Just the locale is subscribed to; a changed engine or server shows with the next
    // updateRows(), for instance after a poll.
    m_services.settings->localeID.subscribe(this, [this] { updateRows(); });
    // Until the first answers the microphone and system audio rows count as not granted, with no
    // reason shown.
    updateRows();
}

OnboardingPermissionsPage::~OnboardingPermissionsPage()
{
    // The timer's callback holds this page's pointer, so the timer must be cancelled before the
    // page goes.
    stopPolling();
}

// Fills row with the widgets that showRow() changes later, so it has to run before the connections
// and the first updateRows(). The tick and the button are both created here; showRow() then picks
// between them.
QLabel *OnboardingPermissionsPage::addRow(QVBoxLayout *layout, const char *name, Symbol symbol, const QString &title,
                                          const QString &detail, Row &row)
{
    auto *frame = new QFrame(this);
    frame->setObjectName(QString::fromLatin1(name));
    frame->setFrameShape(QFrame::StyledPanel);
    auto *rowLayout = new QHBoxLayout(frame);
    rowLayout->setContentsMargins(10, 10, 10, 10);
    rowLayout->setSpacing(12);
    row.symbol = symbol;
    row.icon = iconLabel(symbol, Tone::Accent, frame);
    rowLayout->addWidget(row.icon);
    auto *words = new QVBoxLayout;
    words->setSpacing(1);
    auto *heading = new QLabel(title, frame);
    makeBold(heading);
    words->addWidget(heading);
    QLabel *detailLabel = formparts::caption(detail, frame);
    words->addWidget(detailLabel);
    row.reason = formparts::caption(QString(), frame, Tone::Orange);
    row.reason->setObjectName(QStringLiteral("reason"));
    words->addWidget(row.reason);
    rowLayout->addLayout(words, 1);
    row.granted = formparts::caption(QStringLiteral("✔"), frame, Tone::Green);
    row.granted->setObjectName(QStringLiteral("granted"));
    // A bare tick says little to a screen reader, so the state is given in words as well.
    row.granted->setAccessibleName(Tr::tr("許可済み"));
    row.granted->setToolTip(Tr::tr("許可済み"));
    QFont big = row.granted->font();
    // A 10 point font becomes 16 point.
    big.setPointSizeF(big.pointSizeF() * 1.6);
    row.granted->setFont(big);
    rowLayout->addWidget(row.granted);
    row.allow = new QPushButton(Tr::tr("許可"), frame);
    row.allow->setObjectName(QStringLiteral("allow"));
    // The buttons start with the same caption, so the row's title is put in front to tell them
    // apart.
    row.allow->setAccessibleName(title + u' ' + Tr::tr("許可"));
    rowLayout->addWidget(row.allow);
    layout->addWidget(frame);
    return detailLabel;
}

void OnboardingPermissionsPage::startPolling()
{
    // A timer that is set means polling is on. A second chain must not start, as stopPolling()
    // could cancel just one of them.
    if (m_pollTimer)
        return;
    refresh();
    schedulePoll();
}

// Cancels the timer alone: a request already under way still finishes and updates the rows. A
// second call does nothing, as the ID is then 0.
void OnboardingPermissionsPage::stopPolling()
{
    if (m_pollTimer) {
        m_services.clock->cancelTimer(m_pollTimer);
        m_pollTimer = 0;
    }
}

void OnboardingPermissionsPage::schedulePoll()
{
    m_pollTimer = m_services.clock->startTimer(kPollInterval, [this] {
        // The timer has fired, so its ID is dropped first; schedulePoll() then stores the new one.
        // The next interval starts without waiting for the answers.
        m_pollTimer = 0;
        refresh();
        schedulePoll();
    });
}

void OnboardingPermissionsPage::refresh()
{
    spawnWatched(m_guard, *m_services.clock, [this] { return refreshPermissions(); });
}

// Requests do not overlap: while one is pending, m_refreshing makes a further poll or click return
// at once, so slow answers skip polls instead of piling up.
Task<void> OnboardingPermissionsPage::refreshPermissions()
{
    const LifetimeGuard::Watch watch = m_guard.watch();
    if (m_refreshing || !m_services.permissions)
        co_return;
    m_refreshing = true;
    Permissions *permissions = m_services.permissions;
    const PermissionAnswer mic = co_await permissions->requestMicrophone();
    if (!watch.alive())
        co_return;
    const PermissionAnswer screen = co_await permissions->requestScreenRecording();
    if (!watch.alive())
        co_return;
    // Both answers are stored together after the second wait, so the rows do not mix a new answer
    // with an old one.
    m_refreshing = false;
    m_micOK = mic.granted;
    m_micReason = mic.reason;
    m_screenOK = screen.granted;
    m_screenReason = screen.reason;
    updateRows();
}

// Shows either the tick or the button, and the reason when the row is not ready and there is one.
// The icon is drawn anew because its colour is part of the pixmap.
void OnboardingPermissionsPage::showRow(Row &row, bool ok, const QString &reason)
{
    row.granted->setVisible(ok);
    row.allow->setVisible(!ok);
    row.icon->setPixmap(
        SymbolIcons::sizedIcon(row.symbol, formparts::toneColor(ok ? Tone::Green : Tone::Accent, *row.icon))
            .pixmap(24, 24));
    row.reason->setVisible(!ok && !reason.isEmpty());
    row.reason->setText(reason);
}

void OnboardingPermissionsPage::updateRows()
{
    // Speech recognition runs in the process: it needs a model for the recognition language.
    const QStringList installed = SpeechLocales::installed(m_services.speechLocales);
    const QString locale = m_services.settings->localeID();
    // A language without a PocketSphinx model (Japanese) is transcribed by a Whisper server.
    const STTEngineKind engine = m_services.settings->engine();
    // Both conditions are needed: with a Whisper engine but no server configured, the local models
    // decide.
    const bool viaServer = m_services.settings->hasWhisperServer()
        && (engine == STTEngineKind::Whisper || engine == STTEngineKind::WhisperSpeakers);
    m_speechOK = viaServer || SpeechLocales::available(locale, installed);
    const std::optional<QString> target = SpeechLocales::switchTarget(installed);
    m_speechDetail->setText(
        viaServer
            ? Tr::tr("Whisper サーバー(%1)で文字起こしします").arg(m_services.settings->whisperServerURL().trimmed())
            : installed.isEmpty() ? Tr::tr("このパソコンの中で文字起こしします")
                                  : Tr::tr("このパソコンの中で文字起こしします。文字起こしできる言語: %1")
                                        .arg(SpeechLocales::names(installed)));
    // Built even when speech is ready; showRow() then hides it.
    const QString speechReason = installed.isEmpty()
        ? Tr::tr("文字起こしの音声モデルがありません。pocketsphinx-en-us パッケージで英語の音声モデルが入ります。")
        : Tr::tr("%1 の音声モデルがないため、このままでは文字起こしできません。")
                .arg(SpeechLocales::displayName(locale))
            + u' ' + WhisperServerRuntime::whatToRun();
    showRow(m_mic, m_micOK, m_micReason);
    showRow(m_speech, m_speechOK, speechReason);
    // Has to follow showRow(), which shows the button for a row that is not ready; here it is
    // hidden again when there is no language to switch to.
    m_speech.allow->setVisible(!m_speechOK && target.has_value());
    if (target) {
        m_speech.allow->setText(Tr::tr("%1 に切り替え").arg(SpeechLocales::displayName(*target)));
        // Replaces the name given by addRow(), which speaks of allowing and not of switching.
        m_speech.allow->setAccessibleName(m_speech.allow->text());
    }
    showRow(m_screen, m_screenOK, m_screenReason);
    m_screenHint->setVisible(!m_screenOK);
    // What the step asks depends on what is missing: nothing, a row with its button, or a row
    // that only says what to install.
    const bool everything = m_micOK && m_speechOK && m_screenOK;
    // isHidden() gives the button's own setting, whereas isVisible() would be false as long as the
    // page is not on screen. If the microphone and system audio are ready but speech lacks a model
    // and has no switch target, buttons is false and the intro points to the row's description.
    const bool buttons = !m_micOK || !m_screenOK || !m_speech.allow->isHidden();
    m_intro->setText(everything ? Tr::tr("録音・文字起こしに必要なものはそろっています。")
                         : buttons ? Tr::tr("録音・文字起こしに必要です。✔ のない項目は、その行の"
                                            "ボタンで確認・変更してください。")
                                   : Tr::tr("録音・文字起こしに必要です。✔ のない項目は、その行の"
                                            "説明に従って準備してください。"));
}

} // namespace tovra
