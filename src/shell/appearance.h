#pragma once

#include "core/settings/options.h"

#include <QFont>
#include <QStringList>

namespace tovra {

// Shows the running application in the chosen appearance: light or dark (the Fusion style with
// a light or dark palette, and outlines of unchecked boxes that stand out from the window), or
// the look the desktop gave it at start ("system"). Main thread; needs a QApplication.
void applyAppearance(AppAppearance appearance);

// The proportional Japanese families of the interface, best first: Noto Sans CJK JP
// (fonts-noto-cjk, the desktop's standard), then IPAPGothic (fonts-ipafont-gothic).
QStringList japaneseUIFamilies();

// The application's font over the desktop's: the desktop's family first when it is proportional,
// then the installed Japanese interface families (for the Japanese glyphs it lacks, and in its
// place when it is monospaced, as IPAGothic is), the desktop's family last.
QFont applicationFont(const QFont &desktop);

// Sets the application's font from the desktop's font as it was at start. Main thread; before
// the first window.
void applyApplicationFont();

} // namespace tovra
