/*
 * Fetches a repository's JSON file list, picks the wanted paths and transfers those files one
 * after the other. Both entry points check their arguments, await fetchListing(), filter with
 * listedFiles() and hand the result to fetchAll(), which calls fetchFile() for what is not in
 * place yet. Failures travel as HubDownloadError through the awaiting coroutines. The coroutines
 * take strings, URLs and lists by value, since a reference could dangle while they are suspended;
 * the network manager is a bare pointer and must outlive the download.
 */
#include "platform/hubdownloader.h"

#include "platform/modeldownloadutil.h"
#include "platform/ownedreply.h"

#include "core/text/catalogue.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QTemporaryFile>

#include <algorithm>
#include <functional>

#include <optional>
#include <vector>

namespace tovra {

namespace {

constexpr int kTransferTimeoutMs = 60000; // without a byte for this long, a transfer fails

struct HubFile
{
    QString path; // inside the repository
    // Empty when the listing gives no number; the file is then fetched every time and its length
    // is not checked.
    std::optional<qint64> size;
};

// Repository paths become local paths: only plain names separated by slashes may pass.
bool isPlainRelativePath(const QString &path)
{
    // Empty parts are kept by split(), so "/a", "a//b", "a/" and the empty path are all refused,
    // while "a..b" passes as an ordinary name.
    const QStringList parts = path.split(u'/');
    for (const QString &part : parts) {
        if (part.isEmpty() || part == u"." || part == u"..")
            return false;
    }
    return true;
}

// Encodes each part by itself, because encoding the whole path would turn its slashes into %2F: "a
// b/c#1" becomes "a%20b/c%231".
QString encodedPath(const QString &path)
{
    QStringList parts;
    for (const QString &part : path.split(u'/'))
        parts.append(QString::fromLatin1(QUrl::toPercentEncoding(part)));
    return parts.join(u'/');
}

// Shell wildcards as the hub's clients match them: "*" any run of characters ("/" included), "?"
// one character, "[…]" a set.
QRegularExpression wildcard(const QString &pattern)
{
    // Translated piece by piece: "*.json" becomes ".*\.json", which matches "a/b.json" but, being
    // anchored at both ends, not "b.json.bak".
    QString expression;
    for (qsizetype i = 0; i < pattern.size(); ++i) {
        const QChar c = pattern.at(i);
        if (c == u'*') {
            expression += QStringLiteral(".*");
        } else if (c == u'?') {
            expression += u'.';
        } else if (c == u'[') {
            const qsizetype close = pattern.indexOf(u']', i + 1);
            if (close < 0) {
                // A bracket that is never closed stands for itself.
                expression += QStringLiteral("\\[");
                continue;
            }
            QString set = pattern.mid(i + 1, close - i - 1);
            // Shell sets negate with "!", regular expressions with "^".
            if (set.startsWith(u'!'))
                set[0] = u'^';
            // Backslashes are doubled so that they stay literal inside the set.
            expression += u'[' + set.replace(QStringLiteral("\\"), QStringLiteral("\\\\")) + u']';
            // Continues at the closing bracket; the loop's increment then steps past it.
            i = close;
        } else {
            expression += QRegularExpression::escape(QString(c));
        }
    }
    return QRegularExpression(QRegularExpression::anchoredPattern(expression),
                              QRegularExpression::DotMatchesEverythingOption);
}

using PathFilter = std::function<bool(const QString &)>;

std::vector<HubFile> listedFiles(const QByteArray &listing, const PathFilter &wanted)
{
    std::vector<HubFile> files;
    // Text that is not the expected JSON yields an empty array here rather than an error, and the
    // callers then report that no files were found.
    const QJsonArray siblings = QJsonDocument::fromJson(listing).object().value(u"siblings").toArray();
    for (const QJsonValue &entry : siblings) {
        const QJsonObject sibling = entry.toObject();
        const QString path = sibling.value(u"rfilename").toString();
        if (!wanted(path))
            continue;
        const QJsonValue size = sibling.value(u"size");
        files.push_back(HubFile{path, size.isDouble() ? std::optional<qint64>(size.toInteger()) : std::nullopt});
    }
    return files;
}

Task<QByteArray> fetchListing(QNetworkAccessManager *network, QUrl url, QString folder)
{
    QNetworkRequest request(url);
    request.setTransferTimeout(kTransferTimeoutMs);
    const OwnedReply reply(network->get(request));
    co_await reply.finished();
    if (reply->error() != QNetworkReply::NoError)
        throw HubDownloadError(
            Tr::tr("モデル %1 のファイル一覧を取得できませんでした: %2").arg(folder, reply->errorString()));
    co_return reply->readAll();
}

// One file into its temporary file, then into place.
Task<void> fetchFile(QNetworkAccessManager *network, QUrl url, HubFile file, QString destination)
{
    // Auto-removal stays on until the file is in place, so an exception at any step below also
    // deletes the partial data.
    QTemporaryFile temp(QDir::tempPath() + u'/' + ModelDownloadUtil::downloadTempPrefix.toString()
                        + QStringLiteral("_XXXXXX.tmp"));
    if (!temp.open())
        throw HubDownloadError(Tr::tr("一時ファイルを作成できませんでした: %1").arg(temp.errorString()));
    // On Linux the file starts without a name (O_TMPFILE); asking for it links it into the
    // folder, where the progress measurement looks for it.
    if (temp.fileName().isEmpty())
        throw HubDownloadError(Tr::tr("一時ファイルを作成できませんでした: %1").arg(temp.errorString()));

    bool writeFailed = false;
    QObject receiver; // ends the connection below with this call
    QNetworkRequest request(url);
    request.setTransferTimeout(kTransferTimeoutMs);
    const OwnedReply reply(network->get(request));
    QNetworkReply *const raw = reply.get();
    // Appends whatever the reply has buffered. After a failed write, later data is read and
    // discarded, so nothing is written behind a gap.
    const auto store = [&temp, &writeFailed, raw] {
        const QByteArray chunk = raw->readAll();
        if (writeFailed || chunk.isEmpty())
            return;
        // Flushed at once: the progress figure is read from the file's size on disk.
        if (temp.write(chunk) != chunk.size() || !temp.flush()) {
            // Set before abort(), which itself makes the reply emit finished(): the code after the
            // await must already see the flag.
            writeFailed = true;
            raw->abort();
        }
    };
    QObject::connect(raw, &QNetworkReply::readyRead, &receiver, store);
    co_await reply.finished();
    // Picks up bytes still buffered when the reply finished.
    store();

    // Tested before the reply's own error, because abort() leaves a cancellation error there that
    // would hide the real cause.
    if (writeFailed)
        throw HubDownloadError(Tr::tr("ファイル %1 を書き込めませんでした: %2").arg(file.path, temp.errorString()));
    if (reply->error() != QNetworkReply::NoError)
        throw HubDownloadError(
            Tr::tr("ファイル %1 をダウンロードできませんでした: %2").arg(file.path, reply->errorString()));
    // Catches a transfer that ended without a network error but whose length differs from the
    // listed one.
    if (file.size && temp.size() != *file.size)
        throw HubDownloadError(Tr::tr("ファイル %1 が途中で途切れました").arg(file.path));

    // An old file is removed first because QFile::rename() does not overwrite. When the temporary
    // folder is on another file system, rename() falls back to copying.
    temp.close();
    const QFileInfo target(destination);
    if (!QDir().mkpath(target.absolutePath()) || (target.exists() && !QFile::remove(destination))
        || !QFile::rename(temp.fileName(), destination))
        throw HubDownloadError(Tr::tr("ファイル %1 を保存できませんでした").arg(file.path));
    temp.setAutoRemove(false); // it is the model's file now
}

// Strict parsing makes a repository name with characters illegal in a URL give an invalid address,
// which both callers reject before any request.
QUrl listingURL(const QString &base, const QString &repo)
{
    return QUrl(base + QStringLiteral("/api/models/") + repo + QStringLiteral("?blobs=true"), QUrl::StrictMode);
}

// Every file into <root>/<path>, one after the other; a file already there with its listed size
// is kept.
Task<void> fetchAll(QNetworkAccessManager *network, QString base, QString repo, QString revision,
                    std::vector<HubFile> files, QString root)
{
    // All names are checked before the first transfer, so a bad one late in the list cannot leave
    // earlier files behind.
    for (const HubFile &file : files) {
        if (!isPlainRelativePath(file.path))
            throw HubDownloadError(Tr::tr("リポジトリのファイル名 %1 は使えません").arg(file.path));
    }
    const QDir into(root);
    // The revision is encoded as a whole, slashes included, to stay a single path segment:
    // "refs/pr/1" becomes "refs%2Fpr%2F1".
    const QString resolve = QStringLiteral("/resolve/") + QString::fromLatin1(QUrl::toPercentEncoding(revision)) + u'/';
    for (const HubFile &file : files) {
        const QString destination = into.filePath(file.path);
        const QFileInfo present(destination);
        if (file.size && present.isFile() && present.size() == *file.size)
            continue;
        const QUrl url(base + u'/' + repo + resolve + encodedPath(file.path));
        // Awaited inside the loop, so a failure ends the download at this file and leaves the
        // finished ones for the next attempt to skip.
        co_await fetchFile(network, url, file, destination);
    }
}

} // namespace

Task<QString> HubDownloader::download(QNetworkAccessManager *network, QUrl hubBase, QString repo, QString folder,
                                      QString destinationRoot)
{
    const QString base = hubBase.toString(QUrl::StripTrailingSlash);
    const QUrl listURL = listingURL(base, repo);
    if (!network || !listURL.isValid() || !isPlainRelativePath(folder))
        throw HubDownloadError(Tr::tr("モデル %1 のダウンロード先が正しくありません").arg(folder));

    const QByteArray listing = co_await fetchListing(network, listURL, folder);
    // The slash keeps out siblings that share the beginning of the name: "base/" does not match
    // "base.en/model.bin".
    const QString prefix = folder + u'/';
    const PathFilter underFolder = [prefix](const QString &path) { return path.startsWith(prefix); };
    std::vector<HubFile> files = listedFiles(listing, underFolder);
    if (files.empty())
        throw HubDownloadError(Tr::tr("モデル %1 はリポジトリ %2 にありません").arg(folder, repo));
    // The listed paths already start with the folder, so the root is passed here and not the
    // folder's own path.
    co_await fetchAll(network, base, repo, QStringLiteral("main"), std::move(files), destinationRoot);
    co_return QDir(destinationRoot).filePath(folder);
}

Task<QString> HubDownloader::downloadRepository(QNetworkAccessManager *network, QUrl hubBase, QString repo,
                                                QString revision, QStringList patterns, QString destination)
{
    const QString base = hubBase.toString(QUrl::StripTrailingSlash);
    const QUrl listURL = listingURL(base, repo);
    if (!network || !listURL.isValid() || revision.isEmpty())
        throw HubDownloadError(Tr::tr("モデル %1 のダウンロード先が正しくありません").arg(repo));

    const QByteArray listing = co_await fetchListing(network, listURL, repo);
    std::vector<QRegularExpression> matchers;
    for (const QString &pattern : std::as_const(patterns))
        matchers.push_back(wildcard(pattern));
    // Holds its own copy of the compiled patterns. An empty list accepts every path; otherwise one
    // match is enough.
    const PathFilter matching = [matchers](const QString &path) {
        if (matchers.empty())
            return true;
        return std::any_of(matchers.begin(), matchers.end(),
                           [&path](const QRegularExpression &m) { return m.match(path).hasMatch(); });
    };
    std::vector<HubFile> files = listedFiles(listing, matching);
    if (files.empty())
        throw HubDownloadError(Tr::tr("リポジトリ %1 にダウンロードするファイルがありません").arg(repo));
    co_await fetchAll(network, base, repo, revision, std::move(files), destination);
    co_return destination;
}

} // namespace tovra
