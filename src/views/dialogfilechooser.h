#pragma once

#include "core/services/filechooser.h"

namespace tovra {

// The desktop's save dialog (QFileDialog: the portal's or GTK's where the platform theme offers
// one, else Qt's own), starting in the user's documents folder.
class DialogFileChooser final : public FileChooser
{
public:
    std::optional<QString> chooseSaveFile(QWidget *parent, const QString &suggestedName, const QString &extension,
                                          const QString &filterLabel) override;
};

} // namespace tovra
