#include "shell/desktopidentity.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImageReader>

namespace tovra::DesktopIdentity {

QIcon installedIcon(const QString &programFolder)
{
    const QString name = QString::fromLatin1(applicationID);
    const QDir hicolor(programFolder + QStringLiteral("/../share/icons/hicolor"));
    QIcon icon;
    for (const QString &size : hicolor.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QFileInfo png(hicolor.filePath(size + QStringLiteral("/apps/") + name + QStringLiteral(".png")));
        // The files are the build's or the package's own; a link or anything else is not taken.
        if (!png.isFile() || png.isSymLink())
            continue;
        // Given its size (read from the file's header), an icon reads a picture only when a size
        // is drawn; without one it would decode every picture (a megabyte for the largest) now.
        const QSize pictureSize = QImageReader(png.filePath()).size();
        if (pictureSize.isValid())
            icon.addFile(png.filePath(), pictureSize);
    }
    return icon;
}

QIcon applicationIcon(const QString &programFolder)
{
    return QIcon::fromTheme(QString::fromLatin1(applicationID), installedIcon(programFolder));
}

void apply()
{
    QGuiApplication::setDesktopFileName(QString::fromLatin1(applicationID));
    QGuiApplication::setWindowIcon(applicationIcon(QCoreApplication::applicationDirPath()));
}

} // namespace tovra::DesktopIdentity
