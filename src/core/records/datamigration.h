#pragma once

#include <QString>

#include <functional>
#include <optional>

namespace tovra {

// Import of the data folder of an earlier installation: its session files, audio files and
// live-session autosave are copied into this installation's folders, never replacing a file
// that is already there. Only regular files are taken (no links, no folders with a matching
// name); the chosen folder is left as it was. The folder dialog belongs to the settings window.
namespace DataMigration {

struct Summary
{
    qint64 sessionCount = 0;
    qint64 audioCount = 0;
    bool currentCopied = false;
};

// What the import reports. A failed session-file copy gives no summary and its error; an
// autosave that could not be copied gives the summary of what was copied and an error saying so.
struct Outcome
{
    std::optional<Summary> summary;
    QString error; // empty when everything went through
};

// The import root for the folder the user chose: the folder itself when it holds "sessions";
// its parent when it is itself a "sessions" folder; its "Tovra" subfolder when that holds
// "sessions"; else the folder. Nothing for an empty path.
std::optional<QString> resolveRoot(const QString &chosenFolder);

// Copies the data of an import root and writes one debug-log line. A session file that cannot
// be copied ends the import with its error (what was copied stays). Failed audio copies are left
// out of the count.
// copyFile does one copy (source, target) and returns an error text, empty on success; tests
// hand in one that fails, which the file system will not do on demand.
using CopyFile = std::function<QString(const QString &source, const QString &target)>;
Outcome copy(const QString &root, const CopyFile &copyFile = {});

// Where the folder dialog starts: the data folder an earlier installation used.
QString suggestedFolder();

} // namespace DataMigration

} // namespace tovra
