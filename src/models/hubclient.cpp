#include "models/hubclient.h"

#include "core/base/ownedreply.h"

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
#include <cmath>
#include <functional>
#include <utility>

namespace tovra {

namespace {

// The largest size a JSON number carries exactly.
constexpr double kLargestExactSize = 9007199254740992.0;

QString encodedPath(const QString &path)
{
    QStringList parts;
    for (const QString &part : path.split(u'/'))
        parts.append(QString::fromLatin1(QUrl::toPercentEncoding(part)));
    return parts.join(u'/');
}

// A repository path as a message shows it: control characters (a NUL, a line break) written out,
// so that a hostile name can neither cut the message short nor start a new log line.
QString shownPath(const QString &path)
{
    QString shown;
    for (const QChar c : path) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            shown += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            shown += c;
    }
    return shown;
}

// Shell wildcards as the hub's clients match them: "*" any run of characters ("/" included), "?"
// one character, "[…]" a set.
QRegularExpression wildcard(const QString &pattern)
{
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
                expression += QStringLiteral("\\[");
                continue;
            }
            QString set = pattern.mid(i + 1, close - i - 1);
            if (set.startsWith(u'!'))
                set[0] = u'^';
            expression += u'[' + set.replace(QStringLiteral("\\"), QStringLiteral("\\\\")) + u']';
            i = close;
        } else {
            expression += QRegularExpression::escape(QString(c));
        }
    }
    return QRegularExpression(QRegularExpression::anchoredPattern(expression),
                              QRegularExpression::DotMatchesEverythingOption);
}

using PathFilter = std::function<bool(const QString &)>;

QUrl listingURL(const QUrl &base, const QString &repo)
{
    // The repository goes into the path as it is: its slash separates owner and name.
    return QUrl(base.toString(QUrl::StripTrailingSlash) + QStringLiteral("/api/models/") + repo
                    + QStringLiteral("?blobs=true"),
                QUrl::StrictMode);
}

// Every request to the hub: a bound on silence, and redirects followed whatever the network
// manager's own policy is (the hub sends files from another host), but never from https to http
// and not in an endless chain.
QNetworkRequest hubRequest(const QUrl &url)
{
    QNetworkRequest request(url);
    request.setTransferTimeout(HubClient::transferTimeoutMs);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setMaximumRedirectsAllowed(HubClient::maxRedirects);
    return request;
}

// A small answer read whole, but never more than `limit` bytes of it.
struct Fetched
{
    QByteArray body;
    bool tooLarge = false;
    bool answered = false; // an HTTP status came back
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QString errorString;
};

Task<Fetched> fetchBounded(QPointer<QNetworkAccessManager> network, QUrl url, qint64 limit)
{
    Fetched fetched;
    if (!network) {
        fetched.error = QNetworkReply::UnknownNetworkError;
        co_return fetched;
    }
    OwnedReply reply(network->get(hubRequest(url)), limit);
    try {
        fetched.body = co_await reply.readAll();
    } catch (const ReplyTooLargeError &) {
        fetched.tooLarge = true;
        co_return fetched;
    } catch (const SignalSourceDestroyed &) {
        fetched.error = QNetworkReply::OperationCanceledError;
        co_return fetched;
    }
    fetched.answered = reply.status().has_value();
    fetched.error = reply->error();
    fetched.errorString = reply->errorString();
    co_return fetched;
}

// The file list of a repository; `name` is what the messages call the model.
Task<std::vector<HubEntry>> fetchListing(QPointer<QNetworkAccessManager> network, QUrl base, QString repo, QString name)
{
    const QUrl url = listingURL(base, repo);
    if (!network || !url.isValid())
        throw HubDownloadError(Tr::tr("モデル %1 のダウンロード先が正しくありません").arg(name));
    const Fetched fetched = co_await fetchBounded(network, url, HubClient::maxListingBytes);
    if (fetched.tooLarge)
        throw HubDownloadError(Tr::tr("モデル %1 のファイル一覧が大きすぎます").arg(name));
    if (fetched.error != QNetworkReply::NoError)
        throw HubDownloadError(
            Tr::tr("モデル %1 のファイル一覧を取得できませんでした: %2").arg(name, fetched.errorString));
    std::optional<std::vector<HubEntry>> files = HubClient::parseListing(fetched.body);
    if (!files)
        throw HubDownloadError(Tr::tr("モデル %1 のファイル一覧を読み取れませんでした").arg(name));
    co_return std::move(*files);
}

// One file into its temporary file, then into place.
Task<void> fetchFile(QPointer<QNetworkAccessManager> network, QUrl url, HubEntry file, QString destination)
{
    QTemporaryFile temp(QDir::tempPath() + u'/' + HubClient::downloadTempPrefix.toString()
                        + QStringLiteral("_XXXXXX.tmp"));
    if (!temp.open())
        throw HubDownloadError(Tr::tr("一時ファイルを作成できませんでした: %1").arg(temp.errorString()));
    // On Linux the file starts without a name (O_TMPFILE); asking for it links it into the
    // folder, where the progress measurement looks for it.
    if (temp.fileName().isEmpty())
        throw HubDownloadError(Tr::tr("一時ファイルを作成できませんでした: %1").arg(temp.errorString()));
    if (!network)
        throw HubDownloadError(Tr::tr("ファイル %1 をダウンロードできませんでした: %2")
                                   .arg(shownPath(file.path), Tr::tr("ネットワークがありません")));

    QNetworkRequest request = hubRequest(url);
    // The bytes as stored: what is written is compared with the listed size and Content-Length.
    request.setRawHeader("Accept-Encoding", "identity");
    // Past its listed size a file is cut off at once; an unlisted one is bounded all the same.
    OwnedReply reply(network->get(request), file.size.value_or(HubClient::maxUnlistedFileBytes));
    const QString shown = shownPath(file.path);
    const auto tooLarge = [&shown, &file] {
        return HubDownloadError(
            Tr::tr("ファイル %1 が一覧にある大きさ (%2 バイト) より大きいため、ダウンロードを止めました")
                .arg(shown, QString::number(file.size.value_or(HubClient::maxUnlistedFileBytes))));
    };
    const auto gone = [&shown] {
        return HubDownloadError(
            Tr::tr("ファイル %1 をダウンロードできませんでした: %2").arg(shown, Tr::tr("ネットワークがありません")));
    };

    qint64 written = 0;
    bool fileAnswer = false;
    try {
        co_await reply.waitForHead();
        fileAnswer = reply.status() == 200;
        // An answer that announces more than the listed size is refused before its first byte.
        const QVariant announced = reply->header(QNetworkRequest::ContentLengthHeader);
        if (fileAnswer && file.size && announced.isValid() && announced.toLongLong() > *file.size)
            throw tooLarge();
        while (true) {
            const QByteArray bytes = co_await reply.read();
            if (bytes.isEmpty())
                break;
            if (!fileAnswer)
                continue; // the body of an error answer is read and dropped
            // Flushed at once: the progress figure is read from the file's size on disk.
            if (temp.write(bytes) != bytes.size() || !temp.flush())
                throw HubDownloadError(Tr::tr("ファイル %1 を書き込めませんでした: %2").arg(shown, temp.errorString()));
            written += bytes.size();
        }
    } catch (const ReplyTooLargeError &) {
        throw tooLarge();
    } catch (const SignalSourceDestroyed &) {
        throw gone();
    }

    if (reply->error() != QNetworkReply::NoError)
        throw HubDownloadError(
            Tr::tr("ファイル %1 をダウンロードできませんでした: %2").arg(shown, reply->errorString()));
    if (!fileAnswer)
        throw HubDownloadError(Tr::tr("ファイル %1 をダウンロードできませんでした: %2")
                                   .arg(shown, QStringLiteral("HTTP %1").arg(reply.status().value_or(0))));
    // Short of the listed size, or (unlisted) of what the answer announced: the connection ended
    // early. Without either, only a body that marks its own end (chunked) can be whole: one that
    // just stops at the close may have been cut anywhere.
    const QVariant announced = reply->header(QNetworkRequest::ContentLengthHeader);
    const bool chunked = reply->rawHeader("Transfer-Encoding").toLower().contains("chunked");
    const std::optional<qint64> expected = file.size ? file.size
        : announced.isValid()                        ? std::optional<qint64>(announced.toLongLong())
                                                     : std::nullopt;
    if ((expected && written != *expected) || (!expected && !chunked))
        throw HubDownloadError(Tr::tr("ファイル %1 が途中で途切れました").arg(shown));

    temp.close();
    const QFileInfo target(destination);
    if (!QDir().mkpath(target.absolutePath()) || (target.exists() && !QFile::remove(destination))
        || !QFile::rename(temp.fileName(), destination))
        throw HubDownloadError(Tr::tr("ファイル %1 を保存できませんでした").arg(shown));
    temp.setAutoRemove(false); // it is the model's file now
}

// Every file into <root>/<path>, one after the other; a file already there with its listed size
// is kept.
Task<void> fetchAll(QPointer<QNetworkAccessManager> network, QUrl base, QString repo, QString revision,
                    std::vector<HubEntry> files, QString root)
{
    for (const HubEntry &file : files) {
        if (!HubClient::isPlainRelativePath(file.path))
            throw HubDownloadError(Tr::tr("リポジトリのファイル名 %1 は使えません").arg(shownPath(file.path)));
    }
    const QDir into(root);
    const QString prefix = base.toString(QUrl::StripTrailingSlash) + u'/' + repo + QStringLiteral("/resolve/")
        + QString::fromLatin1(QUrl::toPercentEncoding(revision)) + u'/';
    for (const HubEntry &file : files) {
        const QString destination = into.filePath(file.path);
        const QFileInfo present(destination);
        if (file.size && present.isFile() && present.size() == *file.size)
            continue;
        const QUrl url(prefix + encodedPath(file.path));
        co_await fetchFile(network, url, file, destination);
    }
}

Task<QString> fetchFolder(QPointer<QNetworkAccessManager> network, QUrl base, QString repo, QString folder,
                          QString destinationRoot)
{
    if (!HubClient::isPlainRelativePath(folder))
        throw HubDownloadError(Tr::tr("モデル %1 のダウンロード先が正しくありません").arg(shownPath(folder)));
    std::vector<HubEntry> listed = co_await fetchListing(network, base, repo, folder);
    const QString prefix = folder + u'/';
    std::vector<HubEntry> files;
    std::copy_if(listed.begin(), listed.end(), std::back_inserter(files),
                 [&prefix](const HubEntry &file) { return file.path.startsWith(prefix); });
    if (files.empty())
        throw HubDownloadError(Tr::tr("モデル %1 はリポジトリ %2 にありません").arg(folder, repo));
    co_await fetchAll(network, base, repo, QStringLiteral("main"), std::move(files), destinationRoot);
    co_return QDir(destinationRoot).filePath(folder);
}

Task<QString> fetchRepository(QPointer<QNetworkAccessManager> network, QUrl base, QString repo, QString revision,
                              QStringList patterns, QString destination)
{
    if (revision.isEmpty())
        throw HubDownloadError(Tr::tr("モデル %1 のダウンロード先が正しくありません").arg(repo));
    std::vector<HubEntry> listed = co_await fetchListing(network, base, repo, repo);
    std::vector<QRegularExpression> matchers;
    for (const QString &pattern : std::as_const(patterns))
        matchers.push_back(wildcard(pattern));
    const PathFilter matching = [&matchers](const QString &path) {
        if (matchers.empty())
            return true;
        return std::any_of(matchers.begin(), matchers.end(),
                           [&path](const QRegularExpression &m) { return m.match(path).hasMatch(); });
    };
    std::vector<HubEntry> files;
    std::copy_if(listed.begin(), listed.end(), std::back_inserter(files),
                 [&matching](const HubEntry &file) { return matching(file.path); });
    if (files.empty())
        throw HubDownloadError(Tr::tr("リポジトリ %1 にダウンロードするファイルがありません").arg(repo));
    co_await fetchAll(network, base, repo, revision, std::move(files), destination);
    co_return destination;
}

Task<std::optional<qint64>> fetchExpectedBytes(QPointer<QNetworkAccessManager> network, QUrl base, QString repo,
                                               std::optional<QString> pathPrefix)
{
    const QUrl url = listingURL(base, repo);
    if (!url.isValid() || !network)
        co_return std::nullopt;
    const Fetched fetched = co_await fetchBounded(network, url, HubClient::maxListingBytes);
    // Only a failed transfer counts; whatever body an answer has is read, its status is not.
    if (!fetched.answered || fetched.tooLarge)
        co_return std::nullopt;
    const qint64 total = HubClient::totalBytes(fetched.body, pathPrefix);
    co_return total > 0 ? std::optional<qint64>(total) : std::nullopt;
}

} // namespace

QUrl HubClient::defaultBase()
{
    return QUrl(QStringLiteral("https://huggingface.co"));
}

HubClient::HubClient(QNetworkAccessManager *network, QUrl base)
    : m_network(network)
    , m_base(std::move(base))
{}

Task<std::vector<HubEntry>> HubClient::files(QString repo) const
{
    return fetchListing(m_network, m_base, repo, repo);
}

Task<std::optional<qint64>> HubClient::expectedBytes(QString repo, std::optional<QString> pathPrefix) const
{
    return fetchExpectedBytes(m_network, m_base, std::move(repo), std::move(pathPrefix));
}

Task<QString> HubClient::downloadFolder(QString repo, QString folder, QString destinationRoot) const
{
    return fetchFolder(m_network, m_base, std::move(repo), std::move(folder), std::move(destinationRoot));
}

Task<QString> HubClient::downloadRepository(QString repo, QString revision, QStringList patterns,
                                            QString destination) const
{
    return fetchRepository(m_network, m_base, std::move(repo), std::move(revision), std::move(patterns),
                           std::move(destination));
}

std::optional<std::vector<HubEntry>> HubClient::parseListing(const QByteArray &document)
{
    const QJsonDocument parsed = QJsonDocument::fromJson(document);
    const QJsonValue siblings = parsed.object().value(u"siblings");
    if (!parsed.isObject() || !siblings.isArray())
        return std::nullopt;
    std::vector<HubEntry> files;
    for (const QJsonValue &entry : siblings.toArray()) {
        const QJsonObject sibling = entry.toObject();
        const QJsonValue name = sibling.value(u"rfilename");
        if (!name.isString())
            continue; // nothing that could be fetched
        const QJsonValue size = sibling.value(u"size");
        const double bytes = size.toDouble(-1);
        const bool whole = size.isDouble() && bytes >= 0 && bytes <= kLargestExactSize && std::floor(bytes) == bytes;
        files.push_back(HubEntry{name.toString(), whole ? std::optional<qint64>(qint64(bytes)) : std::nullopt});
    }
    return files;
}

qint64 HubClient::totalBytes(const QByteArray &document, const std::optional<QString> &pathPrefix)
{
    const QJsonDocument parsed = QJsonDocument::fromJson(document);
    if (!parsed.isObject())
        return 0;
    const QJsonValue siblings = parsed.object().value(u"siblings");
    if (!siblings.isArray())
        return 0;
    qint64 total = 0;
    for (const QJsonValue &entry : siblings.toArray()) {
        const QJsonObject sibling = entry.toObject();
        if (pathPrefix) {
            const QJsonValue name = sibling.value(u"rfilename");
            if (!name.isString() || !name.toString().startsWith(*pathPrefix))
                continue;
        }
        total += sibling.value(u"size").toInteger(0);
    }
    return total;
}

bool HubClient::isPlainRelativePath(const QString &path)
{
    // A NUL would end the name where the file system reads it, somewhere other than checked.
    if (path.contains(QChar(u'\0')))
        return false;
    const QStringList parts = path.split(u'/');
    return std::none_of(parts.begin(), parts.end(),
                        [](const QString &part) { return part.isEmpty() || part == u"." || part == u".."; });
}

} // namespace tovra
