/*
 * Closes the onboarding with an optional Google Calendar link. At the start a coroutine looks for
 * a stored refresh token in the pool; the link button starts a second one that signs in, checks
 * that the token was stored and turns on the calendar boundary setting. Both write to the page's
 * calendar members and then call updateCalendar(), which draws from those members alone. A
 * coroutine can resume after the page is gone, so each checks its watch on m_guard after an await
 * before it touches the page.
 */
#include "settings_ui/onboardingfinishpage.h"

#include "calendar/autherror.h"
#include "calendar/googleauth.h"
#include "core/services/secretstore.h"
#include "core/settings/appsettings.h"
#include "core/text/catalogue.h"
#include "settings_ui/onboardingparts.h"
#include "settings_ui/watchedspawn.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace tovra {

using formparts::Tone;
using namespace onboardingparts;

OnboardingFinishPage::OnboardingFinishPage(Services services, QWidget *parent)
    : QWidget(parent)
    , m_services(std::move(services))
{
    QVBoxLayout *layout = pageLayout(this, 16);
    layout->addWidget(formparts::heading(Tr::tr("準備ができました"), this));
    auto *calendar = new QVBoxLayout;
    calendar->setSpacing(6);
    auto *headline = new QLabel(Tr::tr("カレンダー連携(任意)"), this);
    makeBold(headline);
    calendar->addWidget(headline);
    calendar->addWidget(formparts::caption(
        Tr::tr("Google カレンダーと連携すると、予定ごとに会議を自動で区切って記録します。あとで「設定 > "
               "カレンダー」からでも"
               "設定できます。"),
        this));
    auto *row = new QHBoxLayout;
    // The label and the button share one place in the row: updateCalendar() shows one or the
    // other, depending on whether the calendar is linked.
    m_linkedLabel = text(QStringLiteral("✔ ") + Tr::tr("連携済み"), this, Tone::Green);
    m_linkedLabel->setObjectName(QStringLiteral("linked"));
    row->addWidget(m_linkedLabel);
    m_linkButton = new QPushButton(Tr::tr("Google カレンダーと連携"), this);
    m_linkButton->setObjectName(QStringLiteral("link"));
    m_linkButton->setIcon(SymbolIcons::sizedIcon(Symbol::OfficeCalendar, formparts::toneColor(Tone::Accent, *this)));
    row->addWidget(m_linkButton);
    m_linkSpinner = new QProgressBar(this);
    m_linkSpinner->setRange(0, 0);
    m_linkSpinner->setTextVisible(false);
    m_linkSpinner->setFixedSize(36, 10);
    row->addWidget(m_linkSpinner);
    m_linkCancel = new QPushButton(Tr::tr("キャンセル"), this);
    m_linkCancel->setObjectName(QStringLiteral("linkCancel"));
    row->addWidget(m_linkCancel);
    row->addStretch(1);
    calendar->addLayout(row);
    m_linkStatus = formparts::caption(QString(), this);
    m_linkStatus->setObjectName(QStringLiteral("linkStatus"));
    calendar->addWidget(m_linkStatus);
    layout->addLayout(calendar);
    layout->addStretch(1);
    connect(m_linkButton, &QPushButton::clicked, this, [this] { connectCalendar(); });
    // Only asks the sign-in to stop. The spinner and the buttons change when runCalendarLink()
    // comes to its end.
    connect(m_linkCancel, &QPushButton::clicked, this, [this] {
        if (m_auth)
            m_auth->cancelAuthorization();
    });
    // Without a secret store there is nothing to look up, and the page starts from the member's
    // initial value.
    if (m_services.secrets)
        spawnWatched(m_guard, *m_services.clock, [this] { return readCalendarLink(); });
    updateCalendar();
}

OnboardingFinishPage::~OnboardingFinishPage()
{
    if (m_auth)
        m_auth->cancelAuthorization(); // the sign-in's task still holds it and ends at once
}

bool OnboardingFinishPage::calendarLinked() const
{
    return m_calendarLinked;
}

Task<void> OnboardingFinishPage::readCalendarLink()
{
    // Taken before the first await, while the page is certain to exist.
    const LifetimeGuard::Watch watch = m_guard.watch();
    // The job runs in the pool and captures only this pointer, not the page, so it does not depend
    // on the page's lifetime. The store itself has to outlast the job.
    SecretStore *secrets = m_services.secrets;
    auto job = [secrets] { return secrets->get(QString::fromLatin1(GoogleAuth::refreshTokenAccount)).has_value(); };
    const bool linked = co_await runInPool(std::move(job));
    if (!watch.alive())
        co_return;
    // A sign-in may have been started during the lookup. Its outcome is newer than this answer,
    // which is therefore dropped.
    if (!m_calendarWorking)
        m_calendarLinked = linked;
    updateCalendar();
}

void OnboardingFinishPage::connectCalendar()
{
    // One sign-in at a time, since m_auth holds a single one for the cancel button and the
    // destructor to reach.
    if (m_calendarWorking)
        return;
    m_calendarWorking = true;
    m_calendarFailed = false;
    m_calendarStatus = Tr::tr("ブラウザで認可してください…");
    // Both a missing factory and a factory that returns null end in a null pointer, which
    // runCalendarLink() reports as a build that cannot link.
    std::unique_ptr<GoogleAuth> made = m_services.makeAuth ? m_services.makeAuth() : nullptr;
    // Ownership is shared: the page keeps it for cancelling, and the coroutine holds its own
    // reference for as long as it runs.
    m_auth = std::shared_ptr<GoogleAuth>(std::move(made));
    updateCalendar();
    spawnWatched(m_guard, *m_services.clock, [this, auth = m_auth] { return runCalendarLink(auth); });
}

// Takes the pointer by value so that it lives in the coroutine's frame. An empty failure text
// means success so far, and each step below runs only while it is empty.
Task<void> OnboardingFinishPage::runCalendarLink(std::shared_ptr<GoogleAuth> auth)
{
    const LifetimeGuard::Watch watch = m_guard.watch();
    QString failure;
    bool stored = false;
    // A build without the OAuth client cannot link at all: said as what the user can do (the
    // packager's part is in the README), not as the file it would be set in.
    const QString noClient = Tr::tr("このビルドは Google カレンダー連携に対応していないため、連携できません。"
                                    "連携は任意です。「あとで」か「録音を始める」でそのまま進めてください。");
    if (!auth) {
        failure = noClient;
    } else {
        try {
            co_await auth->authorize();
        } catch (const AuthError &error) {
            // A missing client id gets the same wording as a missing sign-in object, as the user
            // is in the same position in both cases.
            failure = error.kind() == AuthError::Kind::MissingClientID ? noClient : error.message();
        } catch (const MessageError &error) {
            failure = error.message();
        } catch (const std::exception &error) {
            failure = QString::fromUtf8(error.what());
        }
        // Placed after the handlers, so it covers a sign-in that returned as well as one that
        // threw.
        if (!watch.alive())
            co_return;
        // With no secret store, stored stays false and the sign-in is reported as not stored.
        if (failure.isEmpty() && m_services.secrets) {
            SecretStore *secrets = m_services.secrets;
            auto job = [secrets] {
                return secrets->get(QString::fromLatin1(GoogleAuth::refreshTokenAccount)).has_value();
            };
            stored = co_await runInPool(std::move(job));
            // The pool job was another suspension, so the page may have gone since the last check.
            if (!watch.alive())
                co_return;
        }
        // Without a stored refresh token nothing is linked: the sign-in would be gone at the
        // next start, so it counts as failed.
        if (failure.isEmpty() && !stored)
            failure = AuthError::tokenNotStored().message();
    }
    if (failure.isEmpty()) {
        m_calendarLinked = true;
        m_services.settings->setCalendarBoundaryEnabled(true);
        m_calendarStatus = Tr::tr("連携しました。");
    } else if (failure == noClient) {
        // This text is already a full explanation and goes without the "failed" prefix that other
        // errors get.
        m_calendarStatus = failure;
    } else {
        m_calendarStatus = Tr::tr("連携に失敗: %1").arg(failure);
    }
    m_calendarFailed = !failure.isEmpty();
    m_calendarWorking = false;
    // Lets go of the page's share only if it still refers to this sign-in; the coroutine's own
    // reference lasts until it returns.
    if (m_auth == auth)
        m_auth.reset();
    updateCalendar();
}

// Has to be called after each change to the calendar members, as nothing else redraws them. While
// a sign-in runs, the link button is disabled and the spinner and cancel button appear beside it.
void OnboardingFinishPage::updateCalendar()
{
    m_linkedLabel->setVisible(m_calendarLinked);
    m_linkButton->setVisible(!m_calendarLinked);
    m_linkButton->setEnabled(!m_calendarWorking);
    m_linkSpinner->setVisible(m_calendarWorking);
    m_linkCancel->setVisible(m_calendarWorking);
    m_linkStatus->setVisible(!m_calendarStatus.isEmpty());
    m_linkStatus->setText(m_calendarStatus);
    formparts::setTone(m_linkStatus, m_calendarFailed ? Tone::Orange : Tone::Secondary);
}

} // namespace tovra
