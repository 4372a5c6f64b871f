#include "viewshots.h"

#include "testsupport.h"
#include "widgets/viewcolors.h"

#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QProxyStyle>
#include <QStyle>
#include <QStyleFactory>
#include <QWidget>

namespace tovra::test {

QString shotsFolder()
{
    const QString chosen = qEnvironmentVariable("TOVRA_SHOTS");
    return chosen.isEmpty() ? test::builtPath(TOVRA_DEFAULT_SHOTS) : chosen;
}

void useAppearance(bool dark)
{
    // Fusion, or the application's style over it (the shell's appearance) as it is.
    const QStyle *style = QApplication::style();
    if (const auto *proxy = qobject_cast<const QProxyStyle *>(style))
        style = proxy->baseStyle();
    if (style->name().compare(QStringLiteral("fusion"), Qt::CaseInsensitive) != 0)
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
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
        QApplication::processEvents();
        const QString path =
            folder.filePath(name + (dark ? QStringLiteral("-dark.png") : QStringLiteral("-light.png")));
        written = widget.grab().save(path) && written;
    }
    useAppearance(false);
    QApplication::processEvents();
    return written;
}

} // namespace tovra::test
