#pragma once

#include <QWidget>

class QVBoxLayout;

namespace tovra {

// The onboarding's first step: what the program does, and where recording is started from (the
// tray when the desktop has one, else the window). Main thread.
class OnboardingWelcomePage final : public QWidget
{
    Q_OBJECT

public:
    OnboardingWelcomePage(bool trayAvailable, QWidget *parent);

private:
    void addFeatures(QVBoxLayout *layout);
    void addRecordingHint(QVBoxLayout *layout, bool trayAvailable);
};

} // namespace tovra
