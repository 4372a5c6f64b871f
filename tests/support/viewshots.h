#pragma once

#include <QString>

class QWidget;

namespace tovra::test {

// Where view tests put their pictures: $TOVRA_SHOTS, else the build's shots folder.
QString shotsFolder();

// Shows the application in the light or the dark appearance: the application's style (Fusion
// with its focus ring) and its palette.
void useAppearance(bool dark);

// Pictures of the widget in both appearances, <name>-light.png and <name>-dark.png in the shots
// folder; the light appearance is in force afterwards. False when a picture could not be written.
bool saveShots(QWidget &widget, const QString &name);

} // namespace tovra::test
