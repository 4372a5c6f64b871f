#include "shell/appearance.h"

#include "widgets/applicationstyle.h"
#include "widgets/viewcolors.h"

#include <QApplication>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>

#include <cmath>

namespace tovra {

namespace {

// What the desktop chose, taken before the first change.
struct SystemLook
{
    QString styleName;
    QPalette palette;
    QFont font;
};

const SystemLook &systemLook()
{
    static const SystemLook look{QApplication::style()->name(), QApplication::palette(), QApplication::font()};
    return look;
}

void useApplicationStyle(const QPalette &palette)
{
    if (!dynamic_cast<ApplicationStyle *>(QApplication::style()))
        QApplication::setStyle(new ApplicationStyle);
    QApplication::setPalette(palette);
}

// Whether narrow and wide letters of the font advance alike (IPAGothic, Noto Sans Mono): judged
// by the advances, since Qt 6.4 reports some monospaced fonts as proportional.
bool monospaced(const QFont &font)
{
    const QFontMetricsF metrics(font);
    const qreal narrow = metrics.horizontalAdvance(QStringLiteral("iiii"));
    const qreal wide = metrics.horizontalAdvance(QStringLiteral("WWWW"));
    return narrow > 0 && std::abs(narrow - wide) < 0.5;
}

} // namespace

void applyAppearance(AppAppearance appearance)
{
    const SystemLook &look = systemLook();
    switch (appearance) {
    case AppAppearance::System:
        if (QApplication::style()->name() != look.styleName || dynamic_cast<ApplicationStyle *>(QApplication::style()))
            QApplication::setStyle(QStyleFactory::create(look.styleName));
        QApplication::setPalette(look.palette);
        break;
    case AppAppearance::Light:
        useApplicationStyle(ViewColors::lightPalette());
        break;
    case AppAppearance::Dark:
        useApplicationStyle(ViewColors::darkPalette());
        break;
    }
}

QStringList japaneseUIFamilies()
{
    return {QStringLiteral("Noto Sans CJK JP"), QStringLiteral("IPAPGothic")};
}

QFont applicationFont(const QFont &desktop)
{
    // The family fontconfig gives for the desktop's font: a generic name ("Sans Serif") is no
    // family of its own in a list of families.
    const QString resolved = QFontInfo(desktop).family();
    QStringList families;
    // The desktop's family first when it is proportional: its Latin letters are the desktop's.
    // Under a Japanese locale fontconfig answers the monospaced IPAGothic for it; that one then
    // stays only as the last fallback. Families that are not installed are passed over.
    const bool desktopFirst = !monospaced(desktop);
    if (desktopFirst)
        families << resolved;
    families << japaneseUIFamilies();
    if (!desktopFirst)
        families << resolved;
    families.removeDuplicates();
    QFont font = desktop;
    font.setFamilies(families);
    return font;
}

void applyApplicationFont()
{
    QApplication::setFont(applicationFont(systemLook().font));
}

} // namespace tovra
