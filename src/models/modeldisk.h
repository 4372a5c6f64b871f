#pragma once

#include "core/async/task.h"

#include <QDateTime>
#include <QString>

#include <chrono>
#include <optional>

namespace tovra {

// What model downloads look like on disk: the size of a model folder, the bytes still in the
// hub client's temporary files, and the share of a download they make. Free of shared state;
// callable from any thread, except measureDownloadInPool, a task of the main thread.
namespace ModelDisk {

// The total size of the regular files beneath the folder, recursively, leaving out hidden
// entries and symbolic links. 0 for a missing folder.
qint64 directorySize(const QString &folder);

// The bytes of the download temporary files (HubClient::downloadTempPrefix) directly in the
// folder that were written to within the last `recentWindowSeconds` before `now`; older ones are
// leftovers of aborted transfers.
qint64 liveDownloadTmpBytes(const QString &folder, double recentWindowSeconds, const QDateTime &now);

// How far a download into a folder is, measured every progressInterval: the bytes in the
// folder, and those of the download temporary files in the process's temporary folder that were
// written to within the last liveWindowSeconds (file times are real times, so the real clock).
inline constexpr std::chrono::milliseconds progressInterval{500};
inline constexpr double liveWindowSeconds = 10;
struct DownloadMeasurement
{
    qint64 folderBytes = 0;
    qint64 liveBytes = 0;
    qint64 total() const { return folderBytes + liveBytes; }
};
DownloadMeasurement measureDownload(const QString &folder);
// The same on the thread pool, for a task of the main thread.
Task<DownloadMeasurement> measureDownloadInPool(QString folder);

// The share of a download to show after a measurement of `total` bytes: never below the last
// one, at most 0.99 (the download is only done when its files are in place), unchanged while
// the expected size is unknown.
std::optional<double> nextFraction(std::optional<double> previous, qint64 total, std::optional<qint64> expected);

} // namespace ModelDisk

} // namespace tovra
