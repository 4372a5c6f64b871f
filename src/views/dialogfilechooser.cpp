/*
 * Asks for a file to save to in a modal dialog that starts in the documents folder, or in the home
 * folder without one. The chosen path is returned, nothing is written.
 */
#include "views/dialogfilechooser.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QStandardPaths>

namespace tovra {

QString DialogFileChooser::startFolder()
{
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    // The reported location need not exist on disk, so it is checked.
    if (!documents.isEmpty() && QFileInfo(documents).isDir())
        return documents;
    return QDir::homePath();
}

std::optional<QString> DialogFileChooser::chooseSaveFile(QWidget *parent, const QString &suggestedName,
                                                         const QString &extension, const QString &filterLabel)
{
    const QString folder = startFolder();
    QFileDialog dialog(parent);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setDirectory(folder);
    dialog.setNameFilter(QStringLiteral("%1 (*.%2)").arg(filterLabel, extension));
    // Added to a name typed without a suffix: "notes" with "txt" gives "notes.txt".
    dialog.setDefaultSuffix(extension);
    // The whole path: a dialog of the desktop reads a bare name against its own current folder.
    dialog.selectFile(QDir(folder).filePath(suggestedName));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return dialog.selectedFiles().constFirst();
}

} // namespace tovra
