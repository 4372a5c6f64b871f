#pragma once

#include "core/async/task.h"
#include "core/base/result.h"

#include <QString>
#include <QStringList>

namespace tovra {

// Joining session recordings end to end (merging two sessions) and reading a recording's
// duration. The work runs on the thread pool; the tasks resume on the main thread.
namespace AudioConcat {

// Writes the audio of the inputs, in order, into a new file at output (AAC in .m4a, 16 kHz
// mono). Inputs without audio or with no duration are skipped; an input that cannot be read
// fails the join (inputs are opened as AudioFileReader opens them: regular MPEG-4 audio or WAV
// files only, nothing they refer to). Fails when nothing was left to join, when output already
// exists (it is never replaced), or when writing failed (a partial output may be left for the
// caller to remove); the error's message is the reason, a user text naming the file. The inputs
// are never changed.
Task<Result<void>> concatenate(QStringList inputs, QString output);

// The duration in seconds; 0 when it cannot be read.
Task<double> duration(QString path);

// The same work, blocking the calling thread.
Result<void> concatenateNow(const QStringList &inputs, const QString &output);
double durationNow(const QString &path);

} // namespace AudioConcat

} // namespace tovra
