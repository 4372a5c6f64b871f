#pragma once

#include "settings_ui/formparts.h"
#include "widgets/symbolicons.h"

class QLabel;
class QVBoxLayout;
class QWidget;

// What the onboarding's pages are laid out with. Main thread.
namespace tovra::onboardingparts {

// The column of a step page: its margins and the given spacing between rows.
QVBoxLayout *pageLayout(QWidget *page, int spacing);
// A wrapped plain text in the tone.
QLabel *text(const QString &value, QWidget *parent, formparts::Tone tone = formparts::Tone::Secondary);
// The symbol in the tone, centred in a column of its own.
QLabel *iconLabel(Symbol symbol, formparts::Tone tone, QWidget *parent, int size = 24);
// A thin line: the text colour, faint, so that it shows in either appearance without glare.
QWidget *divider(QWidget *parent);
// The label's font made bold.
void makeBold(QLabel *label);

} // namespace tovra::onboardingparts
