#pragma once

#include "core/settings/options.h"

namespace tovra {

// Shows the running application in the chosen appearance: light or dark (the Fusion style with
// a light or dark palette), or the look the desktop gave it at start ("system"). Main thread;
// needs a QApplication.
void applyAppearance(AppAppearance appearance);

} // namespace tovra
