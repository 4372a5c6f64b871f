#pragma once

#include "core/records/datamigration.h"

#include <optional>

class QWidget;

namespace tovra {

// Asks for the data folder of an earlier installation (starting in the folder such an
// installation used) and imports from it. Nothing when the user cancels. Main thread; modal.
std::optional<DataMigration::Outcome> runDataImport(QWidget *parent = nullptr);

} // namespace tovra
