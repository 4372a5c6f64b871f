/*
 * Saves pictures of a widget in the light and the dark appearance. Style and palette belong to the
 * whole application, so saveShots() switches them around each grab and ends on light. The folder
 * is looked up on each call and made if needed.
 */
#include "viewshots.h"

#include "testsupport.h"
#include "widgets/applicationstyle.h"
#include "widgets/viewcolors.h"

#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QWidget>

namespace tovra::test {

QString shotsFolder()
{
    const QString chosen = qEnvironmentVariable("TOVRA_SHOTS");
    return chosen.isEmpty() ? test::builtPath(TOVRA_DEFAULT_SHOTS) : chosen;
}

void useAppearance(bool dark)
{
    // The application's style (Fusion with its focus ring), as the program shows it.
    if (!dynamic_cast<const ApplicationStyle *>(QApplication::style()))
        QApplication::setStyle(new ApplicationStyle);
    QApplication::setPalette(dark ? ViewColors::darkPalette() : ViewColors::lightPalette());
}

bool saveShots(QWidget &widget, const QString &name)
{
    const QDir folder(shotsFolder());
    if (!folder.mkpath(QStringLiteral(".")))
        return false;
    if (!widget.isVisible())
        widget.show();
    bool written = true;
    for (const bool dark : {false, true}) {
        useAppearance(dark);
        // Delivers the palette change to the widget before it is grabbed.
        QApplication::processEvents();
        const QString path =
            folder.filePath(name + (dark ? QStringLiteral("-dark.png") : QStringLiteral("-light.png")));
        // The save stands before the && so that a failed light picture does not keep the dark one
        // from being written.
        written = widget.grab().save(path) && written;
    }
    useAppearance(false);
    QApplication::processEvents();
    return written;
}

} // namespace tovra::test
