#include "views/dialogfilechooser.h"

#include <QDir>
#include <QFileDialog>
#include <QStandardPaths>

namespace tovra {

std::optional<QString> DialogFileChooser::chooseSaveFile(QWidget *parent, const QString &suggestedName,
                                                         const QString &extension, const QString &filterLabel)
{
    QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (folder.isEmpty())
        folder = QDir::homePath();
    QFileDialog dialog(parent);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setDirectory(folder);
    dialog.setNameFilter(QStringLiteral("%1 (*.%2)").arg(filterLabel, extension));
    dialog.setDefaultSuffix(extension);
    dialog.selectFile(suggestedName);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return dialog.selectedFiles().constFirst();
}

} // namespace tovra
