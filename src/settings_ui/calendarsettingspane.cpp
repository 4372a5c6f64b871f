/*
 * Builds the calendar settings page and runs its slow work, the keyring read, sign-in, unlink and
 * calendar fetch, as coroutine tasks that report back into member flags and widgets. Button
 * handlers set a flag, start a task with a watch on the pane, and the task checks that watch after
 * each wait before touching a member. Flags and status text reach the widgets through refresh(),
 * which also derives m_working from them, so a flag must change before refresh() runs. A
 * successful link goes straight on to a calendar fetch, whose result refills the picker.
 */
#include "settings_ui/calendarsettingspane.h"

#include "calendar/googleauth.h"
#include "calendar/googlecalendarservice.h"
#include "core/async/clock.h"
#include "core/base/messageerror.h"
#include "core/services/secretstore.h"
#include "core/settings/appsettings.h"
#include "core/text/catalogue.h"
#include "settings_ui/formparts.h"
#include "settings_ui/settingsform.h"
#include "settings_ui/watchedspawn.h"
#include "widgets/symbolicons.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace tovra {

namespace {

// A null clock in the services means the system clock, so callers may leave it out.
Clock &paneClock(Clock *clock)
{
    return clock ? *clock : Clock::system();
}

} // namespace

CalendarSettingsPane::CalendarSettingsPane(Services services, QWidget *parent)
    : QWidget(parent)
    , m_services(std::move(services))
{
    // Settings must be given: the reference taken next is also captured by the picker's handler,
    // so the object has to outlive the pane.
    Q_ASSERT(m_services.settings);
    AppSettings &s = *m_services.settings;

    auto *page = new SettingsForm::Page(this);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(page);

    QVBoxLayout *boundary = page->addSection(Tr::tr("予定境界モード"));
    m_boundary = SettingsForm::toggle(s.calendarBoundaryEnabled);
    boundary->addWidget(m_boundary);
    boundary->addWidget(SettingsForm::caption(
        Tr::tr("予定が切り替わるたびに、その予定名でセッション(文字起こし+相談ログ)を保存します。")));

    QVBoxLayout *link = page->addSection(Tr::tr("連携"));
    auto *row = new QHBoxLayout;
    m_statusIcon = new QLabel;
    m_status = new QLabel;
    row->addWidget(m_statusIcon);
    row->addWidget(m_status);
    row->addStretch(1);
    m_unlink = new QPushButton(Tr::tr("連携解除"));
    m_link = new QPushButton;
    row->addWidget(m_unlink);
    row->addWidget(m_link);
    link->addLayout(row);
    m_busy = new QProgressBar;
    // A range of 0 to 0 makes Qt draw a moving bar with no percentage, as none of these tasks
    // reports progress.
    m_busy->setRange(0, 0);
    m_busy->setMaximumHeight(6);
    m_busy->setTextVisible(false);
    m_busy->setAccessibleName(Tr::tr("処理中"));
    link->addWidget(m_busy);
    m_message = SettingsForm::caption(QString());
    link->addWidget(m_message);
    // The same test on the client ID keeps the link button disabled in refresh(), so the note
    // explains why it cannot be pressed.
    const bool hasClient = !m_services.clientID.isEmpty();
    m_note = new QLabel(
        hasClient
            ? Tr::tr("OAuth クライアントはアプリに設定済みです。「Google と連携」でブラウザ認可するだけで使えます。")
            : Tr::tr("このビルドには Google OAuth クライアントが含まれていません。セルフビルドの場合は "
                     "README の「Google Calendar」の手順に従ってアプリ情報ファイルに OAuth "
                     "クライアントを設定してください。"));
    formparts::makeCaption(m_note, hasClient ? formparts::Tone::Secondary : formparts::Tone::Orange);
    link->addWidget(m_note);

    QVBoxLayout *target = page->addSection(Tr::tr("対象カレンダー"));
    auto *targetRow = new QHBoxLayout;
    auto *form = new QFormLayout;
    form->setContentsMargins(0, 0, 0, 0);
    m_picker = new QComboBox;
    m_picker->setAccessibleName(s.calendarID.label());
    form->addRow(s.calendarID.label(), m_picker);
    targetRow->addLayout(form, 1);
    m_fetch = new QPushButton(Tr::tr("一覧取得"));
    targetRow->addWidget(m_fetch);
    target->addLayout(targetRow);

    connect(m_link, &QPushButton::clicked, this, &CalendarSettingsPane::link);
    connect(m_unlink, &QPushButton::clicked, this, &CalendarSettingsPane::unlink);
    connect(m_fetch, &QPushButton::clicked, this, &CalendarSettingsPane::fetchCalendars);
    // activated fires for the user's own choice, not for index changes made in code, so refilling
    // the list does not write the setting back.
    connect(m_picker, &QComboBox::activated, this,
            [this, &s](int index) { s.setCalendarID(m_picker->itemData(index).toString()); });
    SettingsForm::follow(this, {&s.calendarID}, [this] { fillPicker(); });
    // Whether an account is linked: the keyring is asked on the pool (it may wait for the
    // service); until it answers the pane shows itself busy.
    m_readingLink = m_services.secrets != nullptr;
    // m_readingLink is set by now, so this first refresh already shows the pane busy and blocks a
    // link until the keyring answers.
    refresh();
    if (m_readingLink)
        startReadingLink();
}

// The read takes its first step on a later turn, when the pane and the store it was handed may
// have gone: it starts only while the pane lives.
void CalendarSettingsPane::startReadingLink()
{
    m_readTask = spawnWatched(m_guard, paneClock(m_services.clock),
                              [this] { return readLinkTask(m_services.secrets, m_guard.watch()); });
}

void CalendarSettingsPane::readLink()
{
    // m_working covers a link, a fetch and the first read, but not an unlink, so that task is
    // asked separately. A read overlapping either change could bring back the old state.
    if (!m_services.secrets || m_working || !m_linkTask.isFinished() || !m_unlinkTask.isFinished())
        return;
    // A repeated read does not set m_readingLink, so an earlier one may still be out without
    // m_working showing it.
    m_readTask.cancel();
    startReadingLink();
}

Task<void> CalendarSettingsPane::readLinkTask(SecretStore *secrets, LifetimeGuard::Watch watch)
{
    // The job runs on a pool thread and captures the store pointer, not the pane, which may be
    // destroyed meanwhile. Only whether a token exists comes back, not the token.
    auto job = [secrets] { return secrets->get(QString::fromLatin1(GoogleAuth::refreshTokenAccount)).has_value(); };
    const bool linked = co_await runInPool(std::move(job));
    if (!watch.alive())
        co_return;
    m_linked = linked;
    m_readingLink = false;
    refresh();
}

CalendarSettingsPane::~CalendarSettingsPane()
{
    stopTasks();
}

void CalendarSettingsPane::stopTasks()
{
    // m_linkAuth stays set after a sign-in ends, until the next link() replaces it, so this can
    // also reach one that is already over.
    if (m_linkAuth)
        m_linkAuth->cancelAuthorization();
    m_readTask.cancel();
    m_linkTask.cancel();
    m_fetchTask.cancel();
    m_unlinkTask.cancel();
}

void CalendarSettingsPane::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    // Only a pane that goes away for good ends its tasks: a tab switch hides it too.
    if (!window()->isVisible())
        stopTasks();
}

void CalendarSettingsPane::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // The tint is baked into the icon's pixmap and the label's own palette, so neither follows a
    // theme change without being redrawn.
    if (event->type() == QEvent::PaletteChange && m_status)
        refresh();
}

std::shared_ptr<GoogleAuth> CalendarSettingsPane::makeAuth() const
{
    GoogleAuth::Services services{m_services.network, m_services.secrets, m_services.browser, m_services.endpoints};
    return std::make_shared<GoogleAuth>(m_services.clientID, m_services.clientSecret, services);
}

void CalendarSettingsPane::link()
{
    if (m_working || m_services.clientID.isEmpty())
        return;
    // Set before setStatusText(), whose refresh turns it into m_working; a second call to link()
    // then returns early.
    m_linking = true;
    setStatusText(Tr::tr("ブラウザで認可してください…"));
    m_linkAuth = makeAuth();
    m_linkTask = spawn(linkTask(m_linkAuth, m_guard.watch()), paneClock(m_services.clock));
}

Task<void> CalendarSettingsPane::linkTask(std::shared_ptr<GoogleAuth> auth, LifetimeGuard::Watch watch)
{
    if (!watch.alive())
        co_return;
    // The exception is kept rather than reported in the handler, because the pane may be gone and
    // its life is checked first.
    std::exception_ptr failure;
    bool linked = false;
    try {
        co_await auth->authorize();
        // Authorization alone is not success: without a stored refresh token the result is
        // reported as a failure below.
        linked = co_await auth->isLinked();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!watch.alive())
        co_return;
    if (failure) {
        // The token that could not be stored, a refusal, the 300 s limit or a cancel: the link
        // did not happen, whatever the browser showed.
        setStatusText(Tr::tr("連携に失敗: %1").arg(messageOf(failure)));
    } else {
        // Reached only without an exception, so a failed relink leaves an account shown as linked
        // as it was.
        m_linked = linked;
        setStatusText(linked ? Tr::tr("連携が完了しました。")
                             : Tr::tr("連携に失敗: %1").arg(Tr::tr("リフレッシュトークンが保存されていません")));
        refresh();
        // The fetch starts while m_linking is still true. It raises m_fetching before m_linking
        // drops, so the pane stays busy without a gap between the two.
        if (linked)
            fetchCalendars();
    }
    m_linking = false;
    refresh();
}

void CalendarSettingsPane::unlink()
{
    m_unlinkTask = spawn(unlinkTask(makeAuth(), m_guard.watch()), paneClock(m_services.clock));
}

Task<void> CalendarSettingsPane::unlinkTask(std::shared_ptr<GoogleAuth> auth, LifetimeGuard::Watch watch)
{
    if (!watch.alive())
        co_return;
    try {
        co_await auth->unlink();
    } catch (...) {
        // The pane shows the account unlinked in any case.
    }
    if (!watch.alive())
        co_return;
    m_linked = false;
    // Emptied before fillPicker(), which then offers just the primary entry. The saved calendar ID
    // is left alone.
    m_calendars.clear();
    setStatusText(Tr::tr("連携を解除しました。"));
    fillPicker();
    refresh();
}

void CalendarSettingsPane::fetchCalendars()
{
    // Tests m_fetching rather than m_working, because linkTask() calls this while its own link
    // still counts as work.
    if (m_fetching)
        return;
    m_fetching = true;
    refresh();
    m_fetchTask =
        spawn(fetchTask(makeAuth(), m_services.settings->calendarID(), m_guard.watch()), paneClock(m_services.clock));
}

Task<void> CalendarSettingsPane::fetchTask(std::shared_ptr<GoogleAuth> auth, QString calendarID,
                                           LifetimeGuard::Watch watch)
{
    if (!watch.alive())
        co_return;
    std::exception_ptr failure;
    QList<CalendarInfo> list;
    try {
        // A missing network manager takes the same path as a failed request and ends as a status
        // message, before the pointer is dereferenced.
        if (!m_services.network)
            throw AuthError::notAuthorized();
        // The service is given a reference to the sign-in object; the task's own shared pointer
        // keeps that alive across the wait.
        GoogleCalendarService service(*auth, calendarID, *m_services.network, m_services.endpoints);
        list = co_await service.listCalendars();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!watch.alive())
        co_return;
    if (failure) {
        setStatusText(Tr::tr("取得失敗: %1").arg(messageOf(failure)));
    } else {
        // Replaced on success only, so a failed fetch keeps the earlier list and the picker's
        // entries.
        m_calendars = list;
        setStatusText(Tr::tr("カレンダー %1 件を取得しました。").arg(m_calendars.size()));
        fillPicker();
    }
    m_fetching = false;
    refresh();
}

void CalendarSettingsPane::setStatusText(const QString &text)
{
    m_statusText = text;
    refresh();
}

void CalendarSettingsPane::refresh()
{
    const QColor tint = formparts::toneColor(m_linked ? formparts::Tone::Green : formparts::Tone::Secondary, palette());
    const QString title = m_linked ? Tr::tr("連携済み") : Tr::tr("未連携");
    m_statusIcon->setPixmap(
        SymbolIcons::scaledIcon(m_linked ? Symbol::CheckmarkCircle : Symbol::XmarkSeal, 16, tint).pixmap(16, 16));
    m_status->setText(title);
    QPalette labelPalette = m_status->palette();
    labelPalette.setColor(QPalette::WindowText, tint);
    m_status->setPalette(labelPalette);

    // The one place m_working is computed. For example, with m_fetching true on a linked account,
    // link and fetch are disabled and the bar shows, while the unlink button stays visible.
    m_working = m_linking || m_fetching || m_readingLink;
    m_unlink->setVisible(m_linked);
    m_link->setText(m_linked ? Tr::tr("再連携") : Tr::tr("Google と連携"));
    m_link->setEnabled(!m_working && !m_services.clientID.isEmpty());
    m_fetch->setEnabled(m_linked && !m_working);
    m_busy->setVisible(m_working);
    m_message->setText(m_statusText);
    m_message->setVisible(!m_statusText.isEmpty());
}

void CalendarSettingsPane::fillPicker()
{
    // Clearing and refilling moves the current index; blocking keeps those steps from reaching
    // listeners as changes.
    const QSignalBlocker block(m_picker);
    m_picker->clear();
    m_picker->addItem(Tr::tr("(プライマリ)"), QString());
    for (const CalendarInfo &calendar : std::as_const(m_calendars))
        m_picker->addItem(calendar.summary + (calendar.primary ? Tr::tr("(主)") : QString()), calendar.id);
    // Selects by ID, since positions change with each list. A saved ID that is not among the
    // entries gives -1, which leaves nothing selected and the setting unchanged.
    m_picker->setCurrentIndex(m_picker->findData(m_services.settings->calendarID()));
}

} // namespace tovra
