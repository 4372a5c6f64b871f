#pragma once

#include <QDateTime>
#include <QSet>
#include <QString>
#include <QStringList>

namespace tovra {

// Deletes session recordings older than the retention period and sums the audio folder's size.
// Touches only the file system; callable from any thread.
namespace AudioRetention {

struct PurgeResult
{
    qint64 count = 0;
    qint64 bytes = 0;
};

// The ".m4a" files (extension exactly "m4a") directly in the folder, not hidden, not among the
// excluded names, last modified before now − retentionDays × 86400 s, in listing order. Nothing
// when retentionDays is below 1 (0 keeps recordings for ever) or the folder cannot be listed.
QStringList expiredFiles(const QString &folder, qint64 retentionDays, const QDateTime &now,
                         const QSet<QString> &excluding);

// Deletes the expired files; a failed deletion is logged and skipped. Logs one summary line when
// anything was deleted.
PurgeResult purge(const QString &folder, qint64 retentionDays, const QSet<QString> &excluding, const QDateTime &now);

// The sizes of all entries directly in the folder, hidden ones left out; 0 when it cannot be
// listed.
qint64 totalBytes(const QString &folder);

} // namespace AudioRetention

} // namespace tovra
