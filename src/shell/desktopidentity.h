#pragma once

#include <QIcon>
#include <QString>

namespace tovra {

// What the desktop knows the program by: the name of its desktop entry ("jp.co.kelb.Tovra", the
// Wayland application id and the window class the entry names) and its icon, from the icon theme
// under that name or, where the theme has none (a program run from its build folder, a theme that
// does not look in the installation's prefix), from the hicolor files beside the program
// (<prefix>/share/icons/hicolor, as installed and as in the build folder).
namespace DesktopIdentity {

inline constexpr const char *applicationID = "jp.co.kelb.Tovra";

// The icon files beside the program, every size there is; empty when there are none.
QIcon installedIcon(const QString &programFolder);
// The theme's icon of that name, else installedIcon.
QIcon applicationIcon(const QString &programFolder);
// Sets the desktop file name and the window icon of every window. Call once the application
// object exists.
void apply();

} // namespace DesktopIdentity

} // namespace tovra
