#include "settings_ui/aimodelstab.h"

namespace tovra {

struct AIModelsTab::Private
{
    Services services;
    bool ollamaRunning = false;
    QStringList ollamaModels;
};

AIModelsTab::AIModelsTab(Services services, QWidget *parent)
    : QWidget(parent)
    , d(std::make_unique<Private>())
{
    d->services = std::move(services);
}

AIModelsTab::~AIModelsTab() = default;

void AIModelsTab::windowAppeared()
{}

Task<void> AIModelsTab::refreshOllama()
{
    co_return;
}

void AIModelsTab::recordingChanged()
{}

bool AIModelsTab::ollamaRunning() const
{
    return d->ollamaRunning;
}

QStringList AIModelsTab::ollamaModels() const
{
    return d->ollamaModels;
}

} // namespace tovra
