#include "shell/appearance.h"

#include "views/viewcolors.h"

#include <QApplication>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>

namespace tovra {

namespace {

// What the desktop chose, taken before the first change.
struct SystemLook
{
    QString styleName;
    QPalette palette;
};

const SystemLook &systemLook()
{
    static const SystemLook look{QApplication::style()->name(), QApplication::palette()};
    return look;
}

void useFusion(const QPalette &palette)
{
    if (QApplication::style()->name().compare(QStringLiteral("fusion"), Qt::CaseInsensitive) != 0)
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QApplication::setPalette(palette);
}

} // namespace

void applyAppearance(AppAppearance appearance)
{
    const SystemLook &look = systemLook();
    switch (appearance) {
    case AppAppearance::System:
        if (QApplication::style()->name() != look.styleName)
            QApplication::setStyle(QStyleFactory::create(look.styleName));
        QApplication::setPalette(look.palette);
        break;
    case AppAppearance::Light:
        useFusion(QApplication::style()->standardPalette());
        break;
    case AppAppearance::Dark:
        useFusion(ViewColors::darkPalette());
        break;
    }
}

} // namespace tovra
