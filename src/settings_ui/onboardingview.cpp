#include "settings_ui/onboardingview.h"

#include <unistd.h>

namespace tovra {

struct OnboardingView::Private
{
    Services services;
    int step = 0;
};

OnboardingView::OnboardingView(Services services, QWidget *parent)
    : QWidget(parent)
    , d(std::make_unique<Private>())
{
    d->services = std::move(services);
}

OnboardingView::~OnboardingView() = default;

int OnboardingView::step() const
{
    return d->step;
}

bool OnboardingView::ollamaIsDefaultTarget() const
{
    return false;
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
}

} // namespace tovra
