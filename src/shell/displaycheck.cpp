/*
 * Works out from the arguments and the environment which platforms Qt will try, and names the
 * package to install when Wayland is wanted but its plugin is nowhere to be found. The platforms
 * are tried in order against the given plugin folders and DISPLAY, and an empty result means there
 * is no package to suggest.
 */
#include "shell/displaycheck.h"

#include <QDir>
#include <QLibraryInfo>

namespace tovra::DisplayCheck {

namespace {

// Qt's choice: the -platform argument, else QT_QPA_PLATFORM, else Wayland first in a Wayland
// session with X11 after it.
QStringList chosenPlatforms(const QProcessEnvironment &environment, const QStringList &arguments)
{
    QString choice;
    const qsizetype option = arguments.indexOf(QStringLiteral("-platform"));
    // An option that comes last has no value and is passed over, leaving the choice to the
    // environment.
    if (option >= 0 && option + 1 < arguments.size())
        choice = arguments.at(option + 1);
    if (choice.isEmpty())
        choice = environment.value(QStringLiteral("QT_QPA_PLATFORM"));
    if (choice.isEmpty()) {
        const QString session = environment.value(QStringLiteral("XDG_SESSION_TYPE"));
        // WAYLAND_DISPLAY counts only when the session type is neither wayland nor x11: "tty" with
        // "wayland-0" gives "wayland;xcb", while "x11" with the same value gives "xcb".
        const bool wayland = session == u"wayland"
            || (session != u"x11" && !environment.value(QStringLiteral("WAYLAND_DISPLAY")).isEmpty());
        choice = wayland ? QStringLiteral("wayland;xcb") : QStringLiteral("xcb");
    }
    QStringList names;
    for (const QString &entry : choice.split(u';', Qt::SkipEmptyParts))
        names << entry.section(u':', 0, 0).trimmed(); // "wayland:option=value"
    return names;
}

bool holdsWaylandPlugin(const QStringList &folders)
{
    // A folder that does not exist lists no files and is simply passed over.
    for (const QString &folder : folders) {
        if (!QDir(folder).entryList({QStringLiteral("libqwayland-*.so")}, QDir::Files).isEmpty())
            return true;
    }
    return false;
}

} // namespace

QStringList pluginFolders(const QProcessEnvironment &environment)
{
    QStringList folders;
    const QString direct = environment.value(QStringLiteral("QT_QPA_PLATFORM_PLUGIN_PATH"));
    if (!direct.isEmpty())
        folders << direct;
    // These entries are plugin roots, so "/a:/b" gives "/a/platforms" and "/b/platforms"; the
    // direct path above is used as it is.
    for (const QString &entry : environment.value(QStringLiteral("QT_PLUGIN_PATH")).split(u':', Qt::SkipEmptyParts))
        folders << entry + QStringLiteral("/platforms");
    folders << QLibraryInfo::path(QLibraryInfo::PluginsPath) + QStringLiteral("/platforms");
    return folders;
}

QString missingPackage(const QProcessEnvironment &environment, const QStringList &arguments, const QStringList &folders)
{
    bool waylandMissing = false;
    for (const QString &name : chosenPlatforms(environment, arguments)) {
        if (name == u"wayland" || name.startsWith(u"wayland-")) {
            if (holdsWaylandPlugin(folders))
                return {};
            // Only noted, since a later xcb may still work: with "wayland;xcb" and DISPLAY ":0"
            // the result is empty, without DISPLAY it is "qt6-wayland".
            waylandMissing = true;
        } else if (name == u"xcb") {
            if (!environment.value(QStringLiteral("DISPLAY")).isEmpty())
                return {};
        } else {
            return {}; // another platform (offscreen, a framebuffer): Qt says what it lacks
        }
    }
    return waylandMissing ? QStringLiteral("qt6-wayland") : QString();
}

} // namespace tovra::DisplayCheck
