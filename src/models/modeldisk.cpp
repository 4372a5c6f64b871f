/*
 * Measures a download by its bytes on disk and turns them into a share to show. One count walks
 * the model folder, another picks recent temporary files by name prefix, and their sum feeds the
 * share. Nothing is kept between calls, so the caller passes the previous share back in.
 */
#include "models/modeldisk.h"

#include "models/hubclient.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

#include <algorithm>

namespace tovra::ModelDisk {

qint64 directorySize(const QString &folder)
{
    // Without QDir::Hidden the iterator neither lists hidden entries nor enters hidden folders;
    // links are left out so that a link cannot make a folder look larger than what it holds.
    QDirIterator it(folder, QDir::Files | QDir::NoSymLinks | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    qint64 total = 0;
    while (it.hasNext()) {
        it.next();
        total += it.fileInfo().size();
    }
    return total;
}

qint64 liveDownloadTmpBytes(const QString &folder, double recentWindowSeconds, const QDateTime &now)
{
    const QFileInfoList entries = QDir(folder).entryInfoList(QDir::Files | QDir::NoDotAndDotDot);
    qint64 total = 0;
    for (const QFileInfo &entry : entries) {
        if (!entry.fileName().startsWith(HubClient::downloadTempPrefix))
            continue;
        const QDateTime modified = entry.lastModified();
        if (!modified.isValid())
            continue;
        // A file dated after `now` gets a negative age and counts as recent; 9500 ms gives 9.5,
        // inside a window of 10.
        const double age = double(modified.msecsTo(now)) / 1000.0;
        if (age <= recentWindowSeconds)
            total += entry.size();
    }
    return total;
}

std::optional<double> nextFraction(std::optional<double> previous, qint64 total, std::optional<qint64> expected)
{
    if (!expected || *expected <= 0)
        return previous;
    // With 1000 expected and 0.5 before, 300 bytes stay at 0.5 and 1200 bytes give 0.99.
    return std::max(previous.value_or(0), std::min(0.99, double(total) / double(*expected)));
}

DownloadMeasurement measureDownload(const QString &folder)
{
    // The folder is counted first, so a file moved into it between the two counts is in neither
    // and the total can dip.
    return DownloadMeasurement{
        directorySize(folder),
        liveDownloadTmpBytes(QDir::tempPath(), liveWindowSeconds, QDateTime::currentDateTimeUtc())};
}

Task<DownloadMeasurement> measureDownloadInPool(QString folder)
{
    auto measure = [folder] { return measureDownload(folder); };
    co_return co_await runInPool(std::move(measure));
}

} // namespace tovra::ModelDisk
