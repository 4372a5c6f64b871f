#pragma once

#include "core/records/datamigration.h"

#include <QString>

#include <optional>

class QWidget;

namespace tovra {

// Asks for the data folder of an earlier installation, starting in the folder such an
// installation used. Nothing when the user cancels. Main thread; modal.
std::optional<QString> chooseImportFolder(QWidget *parent = nullptr);

// Asks for the folder and imports from it on the calling thread. Nothing when the user cancels.
// (The settings window copies on the thread pool instead: SettingsState::runDataImport.)
std::optional<DataMigration::Outcome> runDataImport(QWidget *parent = nullptr);

} // namespace tovra
