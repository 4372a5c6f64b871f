/*
 * Saves pictures of a settings widget in a light and a dark look. The look is set for the whole
 * application through its style and palette, so each picture is taken after the switch has been
 * processed, and the light look is put back at the end.
 */
#include "settingsshots.h"

#include "testsupport.h"
#include "widgets/applicationstyle.h"

#include <QApplication>
#include <QDir>
#include <QPalette>
#include <QPixmap>
#include <QStyle>
#include <QStyleFactory>
#include <QWidget>

namespace tovra::test {

namespace {

QPalette darkPalette()
{
    QPalette p;
    const QColor window(0x2b, 0x2b, 0x2e), base(0x1e, 0x1e, 0x20), text(0xf0, 0xf0, 0xf2);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, window);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, QColor(0x3a, 0x3a, 0x3e));
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::Highlight, QColor(0x3d, 0x7e, 0xe6));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::ToolTipBase, base);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, QColor(0x9a, 0x9a, 0xa0));
    p.setColor(QPalette::Light, QColor(0x50, 0x50, 0x55));
    p.setColor(QPalette::Midlight, QColor(0x45, 0x45, 0x4a));
    p.setColor(QPalette::Mid, QColor(0x30, 0x30, 0x34));
    p.setColor(QPalette::Dark, QColor(0x18, 0x18, 0x1a));
    p.setColor(QPalette::Shadow, Qt::black);
    // Has to follow the calls above: setColor without a group sets the role for all groups and
    // would overwrite these greys.
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, QColor(0x80, 0x80, 0x86));
    return p;
}

} // namespace

void useSettingsAppearance(bool dark)
{
    // Installs the style only when another one is in use, so repeated calls don't replace it.
    // QApplication takes ownership of the new object.
    if (!dynamic_cast<const ApplicationStyle *>(QApplication::style()))
        QApplication::setStyle(new ApplicationStyle);
    QApplication::setPalette(dark ? darkPalette() : QApplication::style()->standardPalette());
}

bool saveSettingsShots(QWidget &widget, const QString &name)
{
    QString folder = qEnvironmentVariable("TOVRA_SHOTS");
    // The environment variable takes precedence; the built-in path serves when it is unset or
    // empty.
    if (folder.isEmpty())
        folder = test::builtPath(TOVRA_SETTINGS_SHOTS);
    if (!QDir().mkpath(folder))
        return false;
    if (!widget.isVisible())
        widget.show();
    bool written = true;
    for (const bool dark : {false, true}) {
        useSettingsAppearance(dark);
        // Lets the widget handle the palette change before it is grabbed.
        QApplication::processEvents();
        // The save stands before "&& written", so the dark picture is still attempted after the
        // light one failed, and one failure is enough to make the result false.
        written = widget.grab().save(
                      QDir(folder).filePath(name + (dark ? QStringLiteral("-dark.png") : QStringLiteral("-light.png"))))
            && written;
    }
    useSettingsAppearance(false);
    QApplication::processEvents();
    return written;
}

} // namespace tovra::test
