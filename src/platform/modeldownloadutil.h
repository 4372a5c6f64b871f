#pragma once

#include "core/async/task.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QUrl>

#include <chrono>
#include <optional>

class QNetworkAccessManager;

namespace tovra {

// Size figures shared by every model download (the Whisper models and the local language
// models): what a folder holds, what the model hub says a download will bring, and how much of
// it is still in temporary files. Free of shared state; callable from any thread, except
// expectedBytes, a task of the main thread.
namespace ModelDownloadUtil {

// The public Hugging Face hub. The hub is configuration: tests point it at a local server.
QUrl defaultHubBase();

// The name prefix of the temporary files in which HubDownloader keeps a file while it arrives.
inline constexpr QStringView downloadTempPrefix = u"tovra-download";

// The total size of the regular files beneath the folder, recursively, leaving out hidden
// entries and symbolic links. 0 for a missing folder.
qint64 directorySize(const QString &folder);

// The sum of the "size" members of the "siblings" of a hub model-information document; with a
// prefix, only of the siblings whose "rfilename" begins with it. 0 for anything unreadable.
qint64 totalBytes(const QByteArray &siblingsJSON, const std::optional<QString> &pathPrefix);

// The expected download size of a repository (or of its files under the prefix), from
// <hub>/api/models/<repo>?blobs=true; nothing when the hub cannot be asked or names no sizes.
Task<std::optional<qint64>> expectedBytes(QNetworkAccessManager *network, QUrl hubBase, QString repo,
                                          std::optional<QString> pathPrefix);

// The bytes of the download temporary files directly in the folder that were written to within
// the last `recentWindowSeconds` before `now`; older ones are leftovers of aborted transfers.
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
};
DownloadMeasurement measureDownload(const QString &folder);
// The same on the thread pool, for a task of the main thread.
Task<DownloadMeasurement> measureDownloadInPool(QString folder);

// The share of a download to show after a measurement of `total` bytes: never below the last
// one, at most 0.99 (the download is only done when its files are in place), unchanged while
// the expected size is unknown.
std::optional<double> nextFraction(std::optional<double> previous, qint64 total, std::optional<qint64> expected);

} // namespace ModelDownloadUtil

} // namespace tovra
