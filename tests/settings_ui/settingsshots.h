#pragma once

#include <QString>

class QWidget;

namespace tovra::test {

// Pictures of a settings widget in the light and the dark appearance (Fusion with a light or a
// dark palette), <name>-light.png and <name>-dark.png in $TOVRA_SHOTS (default build/shots).
bool saveSettingsShots(QWidget &widget, const QString &name);
void useSettingsAppearance(bool dark);

} // namespace tovra::test
