/*
 * Judges the progress of a model download from file sizes on disk. expectedBytes asks the hub for
 * a repository's file list and has totalBytes add up the sizes in the answer, while
 * measureDownload sums what has landed in the folder and what is still arriving in temporary
 * files. nextFraction sets a byte total against the expected size. Nothing is remembered between
 * calls, so the caller hands the previous fraction back in.
 */
#include "platform/modeldownloadutil.h"

#include "platform/ownedreply.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkRequest>

namespace tovra::ModelDownloadUtil {

QUrl defaultHubBase()
{
    return QUrl(QStringLiteral("https://huggingface.co"));
}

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

qint64 totalBytes(const QByteArray &siblingsJSON, const std::optional<QString> &pathPrefix)
{
    const QJsonDocument document = QJsonDocument::fromJson(siblingsJSON);
    if (!document.isObject())
        return 0;
    const QJsonValue siblings = document.object().value(u"siblings");
    if (!siblings.isArray())
        return 0;
    qint64 total = 0;
    for (const QJsonValue &entry : siblings.toArray()) {
        const QJsonObject sibling = entry.toObject();
        if (pathPrefix) {
            const QJsonValue name = sibling.value(u"rfilename");
            // A plain, case-sensitive text match, not a folder match: the prefix "base" also takes
            // in "base.en/x", whereas "base/" does not.
            if (!name.isString() || !name.toString().startsWith(*pathPrefix))
                continue;
        }
        // A missing or non-numeric size adds 0, so one incomplete entry does not spoil the sum.
        total += sibling.value(u"size").toInteger(0);
    }
    return total;
}

Task<std::optional<qint64>> expectedBytes(QNetworkAccessManager *network, QUrl hubBase, QString repo,
                                          std::optional<QString> pathPrefix)
{
    // The repository goes into the path as it is: its slash separates owner and name.
    const QUrl url(hubBase.toString(QUrl::StripTrailingSlash) + QStringLiteral("/api/models/") + repo
                       + QStringLiteral("?blobs=true"),
                   QUrl::StrictMode);
    if (!url.isValid() || !network)
        co_return std::nullopt;
    QNetworkRequest request(url);
    request.setTransferTimeout(60000);
    const OwnedReply reply(network->get(request));
    co_await reply.finished();
    // Only a failed transfer counts; whatever body an answer has is read, its status is not.
    if (!reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid())
        co_return std::nullopt;
    const qint64 total = totalBytes(reply->readAll(), pathPrefix);
    // An error page or a list without sizes sums to 0; it becomes "unknown" here, so that 0 never
    // passes for a real size.
    co_return total > 0 ? std::optional<qint64>(total) : std::nullopt;
}

qint64 liveDownloadTmpBytes(const QString &folder, double recentWindowSeconds, const QDateTime &now)
{
    const QFileInfoList entries = QDir(folder).entryInfoList(QDir::Files | QDir::NoDotAndDotDot);
    qint64 total = 0;
    for (const QFileInfo &entry : entries) {
        if (!entry.fileName().startsWith(downloadTempPrefix))
            continue;
        const QDateTime modified = entry.lastModified();
        if (!modified.isValid())
            continue;
        // Both times are compared as instants, whatever their time zones. With a window of 10, a
        // file written 12500 ms ago has age 12.5 and is left out; a modification time ahead of now
        // gives a negative age and counts.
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
    // With 300 of 400 bytes the share is 0.75, but a previous 0.8 stays 0.8; 400 of 400 gives
    // 0.99.
    return std::max(previous.value_or(0), std::min(0.99, double(total) / double(*expected)));
}

DownloadMeasurement measureDownload(const QString &folder)
{
    return DownloadMeasurement{
        directorySize(folder),
        liveDownloadTmpBytes(QDir::tempPath(), liveWindowSeconds, QDateTime::currentDateTimeUtc())};
}

Task<DownloadMeasurement> measureDownloadInPool(QString folder)
{
    // The lambda holds its own copy of the folder name, so the pool thread shares no string with
    // the coroutine.
    auto measure = [folder] { return measureDownload(folder); };
    co_return co_await runInPool(std::move(measure));
}

} // namespace tovra::ModelDownloadUtil
