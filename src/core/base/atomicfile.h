#pragma once

#include "core/base/regularfile.h"
#include "core/base/result.h"

#include <QByteArray>
#include <QString>

namespace tovra {

// Whole-file writes that either happen completely or leave what was there. Every file the
// program writes whole (session files, the live-session autosave, the settings file, the
// files of an import) goes through here.
//
// Both operations write into a new temporary file in the target's folder (created exclusively,
// mode 0600, named ".<name>.XXXXXX" so that no listing by extension picks it up), unbuffered,
// checking every write and the sync to disk; only a file that holds every byte is moved into
// place. A failure of any step removes the temporary file and leaves the target as it was. The
// error's message is the system's reason (callers name the file); its code is the errno value.
//
// Blocking; any thread.
namespace AtomicFile {

// Replaces the file at path with bytes. A symbolic link at path is replaced itself, never
// written through (rename() replaces the link, not its target). Fails when the folder does not
// exist or when path is a folder. With `written`, it receives the stamp of the file moved into
// place, taken from the file that was written (not from the path, where another writer may have
// put a file of its own meanwhile).
Result<void> write(const QString &path, const QByteArray &bytes, FileStamp *written = nullptr);

// Copies the regular file at source to target, which must not exist: an existing target (a
// file, a folder, a link, even a dangling one) is never replaced and fails with EEXIST. A source
// that is a symbolic link, a FIFO, a device or a folder is refused (ELOOP, or EINVAL for what is
// not a regular file) without being read.
Result<void> copyNew(const QString &source, const QString &target);

// Moves whatever is at source (the name itself: a link is moved, not its target) to target,
// which must not exist: an existing target is never replaced and fails with EEXIST.
Result<void> renameNew(const QString &source, const QString &target);

// Makes folder and each folder missing above it, the user's alone (mode 0700, whatever the
// umask); true when folder is then a folder of the user's, itself no link. Where the program
// keeps files of its own that others must not read (the debug log, derived caches).
bool makePrivateFolder(const QString &folder);

} // namespace AtomicFile

} // namespace tovra
