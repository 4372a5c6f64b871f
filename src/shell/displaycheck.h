#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace tovra::DisplayCheck {

// Before the application object exists: whether Qt will find a platform plugin that can show the
// windows. Qt aborts when it cannot, with a message that names no package; the program says which
// package is missing instead.

// The folders Qt looks in for its platform plugins, in its order: QT_QPA_PLATFORM_PLUGIN_PATH,
// then "platforms" below each QT_PLUGIN_PATH entry and below Qt's own plugin folder.
QStringList pluginFolders(const QProcessEnvironment &environment);

// The Debian package whose platform plugin Qt would choose and cannot find, when no platform
// after it in Qt's choice can take over (the X11 one needs a display): "qt6-wayland" when the
// session is a Wayland one (WAYLAND_DISPLAY, XDG_SESSION_TYPE, QT_QPA_PLATFORM or the -platform
// argument) and no folder holds the Wayland plugin. Empty when nothing is missing.
QString missingPackage(const QProcessEnvironment &environment, const QStringList &arguments,
                       const QStringList &folders);

} // namespace tovra::DisplayCheck
