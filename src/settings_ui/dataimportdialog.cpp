/*
 * Asks for a folder in a modal dialog, has DataMigration resolve it to a data root and copies from
 * there on the calling thread. A cancelled dialog and a folder that resolves to no root both come
 * back as nullopt, so callers see the same result for either.
 */
#include "settings_ui/dataimportdialog.h"

#include "core/text/catalogue.h"

#include <QFileDialog>

namespace tovra {

std::optional<QString> chooseImportFolder(QWidget *parent)
{
    QFileDialog dialog(parent);
    // Qt's own dialog: the desktop's would ignore the button text and the message.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    dialog.setDirectory(DataMigration::suggestedFolder());
    dialog.setLabelText(QFileDialog::Accept, Tr::tr("引き継ぐ"));
    dialog.setWindowTitle(Tr::tr("以前の Tovra AI のデータフォルダ(~/.local/share/Tovra)を選択してください。"
                                 "履歴と録音音声を取り込みます。"));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    // The isEmpty() test above is what makes constFirst() valid.
    return dialog.selectedFiles().constFirst();
}

std::optional<DataMigration::Outcome> runDataImport(QWidget *parent)
{
    const std::optional<QString> chosen = chooseImportFolder(parent);
    if (!chosen)
        return std::nullopt;
    const auto root = DataMigration::resolveRoot(*chosen);
    if (!root)
        return std::nullopt;
    return DataMigration::copy(*root);
}

} // namespace tovra
