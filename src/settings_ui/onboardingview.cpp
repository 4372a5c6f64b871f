#include "settings_ui/onboardingview.h"

#include "core/settings/appsettings.h"
#include "core/text/catalogue.h"
#include "settings_ui/formparts.h"
#include "settings_ui/onboardingconsentpage.h"
#include "settings_ui/onboardingfinishpage.h"
#include "settings_ui/onboardinglocalaipage.h"
#include "settings_ui/onboardingparts.h"
#include "settings_ui/onboardingpermissionspage.h"
#include "settings_ui/onboardingwelcomepage.h"
#include "widgets/viewcolors.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QSystemTrayIcon>
#include <QVBoxLayout>

#include <unistd.h>

namespace tovra {

using formparts::Tone;

namespace {

// The row of five dots above the steps; the current one in the accent colour.
class StepDots final : public QWidget
{
public:
    explicit StepDots(QWidget *parent)
        : QWidget(parent)
    {
        setFixedHeight(14 + 7);
        setAccessibleName(Tr::tr("ステップ"));
    }
    void setStep(int step)
    {
        m_step = step;
        QWidget::update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        const int count = OnboardingView::lastStep + 1;
        const double width = count * 7 + (count - 1) * 6;
        double x = (this->width() - width) / 2;
        for (int i = 0; i < count; ++i) {
            QColor color = formparts::toneColor(i == m_step ? Tone::Accent : Tone::Secondary, *this);
            if (i != m_step)
                color.setAlphaF(0.3);
            painter.setBrush(color);
            painter.drawEllipse(QRectF(x, 14, 7, 7));
            x += 13;
        }
    }

private:
    int m_step = 0;
};

// A flat button whose focus shows as a ring: Fusion marks a flat button's focus only faintly.
class FlatButton final : public QPushButton
{
public:
    using QPushButton::QPushButton;

protected:
    void paintEvent(QPaintEvent *event) override
    {
        QPushButton::paintEvent(event);
        if (!hasFocus())
            return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(ViewColors::focusRing(palette()), 2));
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 4, 4);
    }
};

} // namespace

struct OnboardingView::Private
{
    Services services;
    int step = 0;

    StepDots *dots = nullptr;
    QStackedWidget *steps = nullptr;
    OnboardingPermissionsPage *permissions = nullptr;
    OnboardingConsentPage *consent = nullptr;
    OnboardingLocalAIPage *localAI = nullptr;
    OnboardingFinishPage *finish = nullptr;
    QPushButton *back = nullptr;
    QPushButton *next = nullptr;
    QPushButton *later = nullptr;
    QPushButton *start = nullptr;
};

OnboardingView::OnboardingView(Services services, QWidget *parent)
    : QWidget(parent)
    , d(std::make_unique<Private>())
{
    d->services = std::move(services);
    setAccessibleName(Tr::tr("Tovra AI へようこそ"));

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    d->dots = new StepDots(this);
    outer->addWidget(d->dots);
    auto *scroll = new formparts::PageScroll(this);
    d->steps = new QStackedWidget(scroll);
    scroll->setWidget(d->steps);
    outer->addWidget(scroll, 1);
    outer->addWidget(onboardingparts::divider(this));
    buildSteps();
    outer->addLayout(buildFooter());

    setStep(0);
    formparts::guardWheel(this);
}

void OnboardingView::buildSteps()
{
    const Services &services = d->services;
    const bool hasTray = services.trayAvailable ? services.trayAvailable() : QSystemTrayIcon::isSystemTrayAvailable();
    addStep(new OnboardingWelcomePage(hasTray, d->steps));
    d->permissions = new OnboardingPermissionsPage(
        {services.settings, services.permissions, services.speechLocales, services.clock}, d->steps);
    addStep(d->permissions);
    d->consent = new OnboardingConsentPage({services.settings, services.browser, services.site}, d->steps);
    connect(d->consent, &OnboardingConsentPage::acceptedChanged, this, [this] { updateFooter(); });
    addStep(d->consent);
    std::function<quint64()> memory = services.physicalMemory ? services.physicalMemory : &physicalMemoryBytes;
    const QUrl ollamaBase = services.ollamaBase.isEmpty() ? defaultOllamaBase() : services.ollamaBase;
    d->localAI = new OnboardingLocalAIPage(
        {services.settings, services.network, services.pull, std::move(memory), ollamaBase, services.clock}, d->steps);
    addStep(d->localAI);
    d->finish =
        new OnboardingFinishPage({services.settings, services.secrets, services.makeAuth, services.clock}, d->steps);
    addStep(d->finish);
}

void OnboardingView::addStep(QWidget *page)
{
    page->setObjectName(QStringLiteral("step%1").arg(d->steps->count()));
    d->steps->addWidget(page);
}

QHBoxLayout *OnboardingView::buildFooter()
{
    auto *footer = new QHBoxLayout;
    footer->setContentsMargins(20, 12, 20, 12);
    d->back = new QPushButton(Tr::tr("戻る"), this);
    d->back->setObjectName(QStringLiteral("back"));
    footer->addWidget(d->back);
    footer->addStretch(1);
    d->later = new FlatButton(Tr::tr("あとで"), this);
    d->later->setObjectName(QStringLiteral("later"));
    d->later->setFlat(true);
    footer->addWidget(d->later);
    d->next = new QPushButton(Tr::tr("次へ"), this);
    d->next->setObjectName(QStringLiteral("next"));
    d->next->setDefault(true);
    footer->addWidget(d->next);
    d->start = new QPushButton(Tr::tr("録音を始める"), this);
    d->start->setObjectName(QStringLiteral("startRecording"));
    d->start->setDefault(true);
    footer->addWidget(d->start);

    connect(d->back, &QPushButton::clicked, this, [this] {
        setStep(d->step - 1);
        focusStep();
    });
    connect(d->next, &QPushButton::clicked, this, [this] {
        setStep(d->step + 1);
        focusStep();
    });
    connect(d->later, &QPushButton::clicked, this, [this] { complete(false); });
    connect(d->start, &QPushButton::clicked, this, [this] { complete(true); });
    return footer;
}

OnboardingView::~OnboardingView() = default;

QSize OnboardingView::minimumSizeHint() const
{
    return QWidget::minimumSizeHint().expandedTo(QSize(frameWidth, minimumHeight));
}

QSize OnboardingView::sizeHint() const
{
    return minimumSizeHint().expandedTo(QSize(frameWidth, frameHeight));
}

int OnboardingView::step() const
{
    return d->step;
}

void OnboardingView::setStep(int step)
{
    d->step = std::clamp(step, 0, lastStep);
    // Only the step shown counts for the size, so that the longest step sets no width or height.
    for (int i = 0; i < d->steps->count(); ++i)
        d->steps->widget(i)->setSizePolicy(i == d->step ? QSizePolicy::Preferred : QSizePolicy::Ignored,
                                           i == d->step ? QSizePolicy::Preferred : QSizePolicy::Ignored);
    d->steps->setCurrentIndex(d->step);
    d->steps->adjustSize();
    d->dots->setStep(d->step);
    updateFooter();
    if (d->step == 3)
        d->localAI->visit();
}

void OnboardingView::focusStep()
{
    // The page's first control in the Tab order; a page without one leaves it to the button that
    // goes on.
    QWidget *page = d->steps->currentWidget();
    for (QWidget *widget = page->nextInFocusChain(); widget != page; widget = widget->nextInFocusChain()) {
        if (page->isAncestorOf(widget) && (widget->focusPolicy() & Qt::TabFocus) && widget->isEnabled()
            && widget->isVisibleTo(page)) {
            widget->setFocus(Qt::TabFocusReason);
            for (QWidget *outer = page->parentWidget(); outer; outer = outer->parentWidget()) {
                if (auto *scroll = qobject_cast<QScrollArea *>(outer)) {
                    scroll->ensureWidgetVisible(widget);
                    break;
                }
            }
            return;
        }
    }
    (d->next->isVisibleTo(this) ? d->next : d->start)->setFocus(Qt::TabFocusReason);
}

void OnboardingView::updateFooter()
{
    d->back->setVisible(d->step >= 1);
    d->next->setVisible(d->step < lastStep);
    d->next->setEnabled(d->step != 2 || d->consent->accepted());
    d->later->setVisible(d->step == lastStep);
    d->start->setVisible(d->step == lastStep);
}

bool OnboardingView::ollamaIsDefaultTarget() const
{
    return d->localAI->ollamaIsDefaultTarget();
}

quint64 OnboardingView::physicalMemoryBytes()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long size = sysconf(_SC_PAGE_SIZE);
    return pages > 0 && size > 0 ? quint64(pages) * quint64(size) : 0;
}

QUrl OnboardingView::defaultOllamaBase()
{
    return QUrl(QStringLiteral("http://127.0.0.1:11434"));
}

void OnboardingView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    d->permissions->startPolling();
}

void OnboardingView::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    d->permissions->stopPolling();
}

void OnboardingView::complete(bool startRecording)
{
    AppSettings &settings = *d->services.settings;
    settings.setRecordingConsentAcknowledged(d->consent->consentAccepted());
    settings.setTermsAcceptedVersion(1);
    settings.setOnboardingCompleted(true);
    if (d->services.sendEvent && settings.analyticsEnabled())
        d->services.sendEvent(
            QStringLiteral("onboarding_completed"),
            {{QStringLiteral("calendar_linked"),
              AnalyticsValue(d->finish->calendarLinked() ? QStringLiteral("true") : QStringLiteral("false"))}});
    Q_EMIT finished();
    if (startRecording && d->services.startRecording)
        d->services.startRecording();
}

} // namespace tovra
