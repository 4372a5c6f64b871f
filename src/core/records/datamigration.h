#pragma once

#include <QString>
#include <QStringList>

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
// Beside the counts it names what was not copied: the files the target folders already had
// (session files, audio files and the autosave alike), and the audio files whose copy failed.
struct Outcome
{
    std::optional<Summary> summary;
    QString error; // empty when everything went through
    QStringList alreadyPresent; // file names, in the order they were met
    QStringList failedAudio; // "<file name>: <reason>"
};

// The line the settings window shows for an outcome: the failure, or the counts (or that no
// data was found), followed by what was left out and why. Lists of more than a few names are
// cut short with the number of the rest.
QString outcomeText(const Outcome &outcome);

// The import root for the folder the user chose: the folder itself when it holds "sessions";
// its parent when it is itself a "sessions" folder; its "Tovra" subfolder when that holds
// "sessions"; else the folder. Nothing for an empty path.
std::optional<QString> resolveRoot(const QString &chosenFolder);

// Copies the data of an import root and writes one debug-log line. A session file that cannot
// be copied ends the import with its error (what was copied stays). Failed audio copies are left
// out of the count and listed. Every copy goes through AtomicFile::copyNew: a copy that does not
// reach the disk whole (a full disk) leaves nothing at the target.
// copyFile does one copy (source, target) and returns an error text, empty on success; tests
// hand in one that fails, which the file system will not do on demand.
using CopyFile = std::function<QString(const QString &source, const QString &target)>;
Outcome copy(const QString &root, const CopyFile &copyFile = {});

// Where the folder dialog starts: the data folder an earlier installation used.
QString suggestedFolder();

} // namespace DataMigration

} // namespace tovra
