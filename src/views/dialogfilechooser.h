#pragma once

#include "core/services/filechooser.h"

namespace tovra {

// The desktop's save dialog (QFileDialog: the portal's or GTK's where the platform theme offers
// one, else Qt's own), starting in the user's documents folder with the suggested name in it.
class DialogFileChooser final : public FileChooser
{
public:
    std::optional<QString> chooseSaveFile(QWidget *parent, const QString &suggestedName, const QString &extension,
                                          const QString &filterLabel) override;

    // The folder the dialog starts in: the user's documents folder (XDG_DOCUMENTS_DIR), or the home
    // folder while that does not exist (a dialog sent to a missing folder opens in the process's
    // working folder instead).
    static QString startFolder();
};

} // namespace tovra
