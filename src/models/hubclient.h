#pragma once

#include "core/async/task.h"
#include "core/base/messageerror.h"

#include <QByteArray>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>
#include <vector>

class QNetworkAccessManager;

namespace tovra {

// Why a download failed, in words for the user.
class HubDownloadError : public MessageError
{
public:
    using MessageError::MessageError;
};

// One file of a repository as the hub lists it: its path inside the repository and, when the
// hub names one, its size.
struct HubEntry
{
    QString path;
    std::optional<qint64> size;
    bool operator==(const HubEntry &) const = default;
};

// The model hub over HTTP: a repository's file list with sizes, and downloads of its files into
// a local folder, one folder of the repository (a Whisper model: its files under "<folder>/") or
// the files matching patterns (a local language model).
//
// The file list comes from <hub>/api/models/<repo>?blobs=true, each file from
// <hub>/<repo>/resolve/<revision>/<path>; the hub may redirect a file to another host (its
// content delivery network), which is followed, except from https to http. A file is streamed,
// as it arrives, into a temporary file named "tovra-download…" in the process's temporary folder
// (QDir::tempPath(); ModelDisk measures progress from there), holding at most
// OwnedReply::readBufferBytes of it in memory, and moved to <destination>/<path> once complete. A
// file that grows past its listed size is cut off at once; one that ends short of its listed size
// (or, unlisted, of its Content-Length) is incomplete, and so is an unlisted one whose body has no
// length at all and ends at the close (only a chunked body marks its own end). Files already in
// place with the listed size
// are kept, so a download cut off earlier goes on where it stopped. A repository path that is
// not made of plain names (empty, ".", ".." components, a NUL) fails the download before
// anything is fetched.
//
// A value; its tasks copy what they need, so it may go before they end. Main thread.
class HubClient
{
public:
    // The name prefix of the temporary files that hold a file while it arrives.
    static constexpr QStringView downloadTempPrefix = u"tovra-download";
    // A file list larger than this is refused (the largest real ones are a few hundred KB).
    static constexpr qint64 maxListingBytes = 16 << 20;
    // The most a file without a listed size may bring (far beyond the largest model file).
    static constexpr qint64 maxUnlistedFileBytes = qint64(1) << 40;
    static constexpr int maxRedirects = 10;
    // Without a byte for this long, a transfer fails.
    static constexpr int transferTimeoutMs = 60000;

    // The public Hugging Face hub. The hub is configuration: tests point it at a local server.
    static QUrl defaultBase();

    HubClient(QNetworkAccessManager *network, QUrl base);

    QUrl base() const { return m_base; }

    // The listed files of the repository. Raises HubDownloadError when the list cannot be had or
    // is no file list.
    Task<std::vector<HubEntry>> files(QString repo) const;

    // The expected download size of a repository (or of its files under the prefix): the sum of
    // the listed sizes; nothing when the hub cannot be asked or names no sizes. The answer's
    // status is not looked at, only its body.
    Task<std::optional<qint64>> expectedBytes(QString repo, std::optional<QString> pathPrefix) const;

    // The repository's files under "<folder>/" at the main revision into
    // <destinationRoot>/<folder>/…; returns <destinationRoot>/<folder>. Raises HubDownloadError
    // on failure and CancellationError when the task is cancelled (the file in transfer is
    // dropped; completed files stay).
    Task<QString> downloadFolder(QString repo, QString folder, QString destinationRoot) const;

    // The files of the repository at this revision whose path matches one of the patterns
    // (shell wildcards, "*" matching across "/" as well; every file for an empty list) into
    // <destination>/<path>, the same way. Returns the destination. A repository that lists no
    // matching file fails.
    Task<QString> downloadRepository(QString repo, QString revision, QStringList patterns, QString destination) const;

    // The files of a hub model-information document ("siblings" with "rfilename" and "size");
    // none when it is not one.
    static std::optional<std::vector<HubEntry>> parseListing(const QByteArray &document);
    // The sum of the "size" members of the siblings of such a document; with a prefix, only of
    // the siblings whose "rfilename" begins with it. 0 for anything unreadable.
    static qint64 totalBytes(const QByteArray &document, const std::optional<QString> &pathPrefix);
    // Whether a repository path may become a local path: plain names separated by slashes.
    static bool isPlainRelativePath(const QString &path);

private:
    QPointer<QNetworkAccessManager> m_network;
    QUrl m_base;
};

} // namespace tovra
