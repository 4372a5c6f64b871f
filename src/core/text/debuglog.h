#pragma once

#include <QByteArray>
#include <QString>

namespace tovra {

// The process-wide diagnostic log: time-stamped lines appended to a private file, each message
// also copied to the system log. Entries may contain transcript text, so the file lives in the
// user's runtime folder ($XDG_RUNTIME_DIR/tovra.log) or, without one, in the user's cache folder
// (~/.cache/Tovra/tovra.log), never in a shared folder. The file grows across launches; nothing
// truncates or rotates it.
namespace DebugLog {

// Appends "[HH:mm:ss.SSS] message\n" (local time) to the file and writes "OVDBG message" to the
// system log. Callable from any thread. The file is written on the log's own queue, so the caller
// never waits for the disk; entries keep the order in which they were logged, and a failed write
// is dropped without a word.
void log(const QString &message);

// Waits until every entry logged so far is in the file. For tests and for shut-down.
void flush();

// The file the entries go to (decided on first use, once per process); empty when there is none.
QString filePath();

namespace detail {

// Where the log's location comes from: XDG_RUNTIME_DIR and the generic cache folder
// (XDG_CACHE_HOME, or ~/.cache).
struct LogEnvironment
{
    QString runtimeDir;
    QString cacheDir;

    static LogEnvironment current();
};

// <runtimeDir>/tovra.log when runtimeDir is an existing folder given as an absolute path;
// otherwise <cacheDir>/Tovra/tovra.log, creating the Tovra folder (mode 0700) when missing.
// Empty when neither can be had.
QString chooseLogFilePath(const LogEnvironment &environment);

// Appends bytes to the regular file at path, creating it with mode 0600. Refuses a symbolic link
// at path (its target is left alone) and anything that is not a regular file. The file is opened
// and closed again for this one write. False when nothing (or not everything) was written.
bool appendToLogFile(const QString &path, const QByteArray &bytes);

} // namespace detail

} // namespace DebugLog

} // namespace tovra
