#pragma once

#include "core/async/task.h"
#include "core/base/messageerror.h"

#include <QString>
#include <QStringList>
#include <QUrl>

#include <exception>
#include <string>

class QNetworkAccessManager;

namespace tovra {

// Why a download failed, in words for the user.
class HubDownloadError : public MessageError
{
public:
    using MessageError::MessageError;
};

// Downloads files of a model-hub repository into a local folder over HTTP: one folder of it (a
// Whisper model: the repository's files under "<folder>/"), or the whole repository (a local
// language model).
//
// The file list with sizes comes from <hub>/api/models/<repo>?blobs=true, each file from
// <hub>/<repo>/resolve/main/<path>. A file is written, as it arrives, to a temporary file named
// "tovra-download…" in the process's temporary folder (QDir::tempPath(); progress is
// measured from there, ModelDownloadUtil::liveDownloadTmpBytes) and moved to
// <destinationRoot>/<path> once complete. Files already there with the listed size are kept, so
// a download cut off earlier goes on where it stopped. A repository path that is not made of
// plain names (empty, ".", ".." components) fails the download before anything is written.
class HubDownloader
{
public:
    // Returns <destinationRoot>/<folder>. Raises HubDownloadError on failure and
    // CancellationError when the task is cancelled (the file in transfer is dropped; completed
    // files stay). Main thread.
    static Task<QString> download(QNetworkAccessManager *network, QUrl hubBase, QString repo, QString folder,
                                  QString destinationRoot);

    // The files of the whole repository at this revision whose path matches one of the patterns
    // (shell wildcards, "*" matching across "/" as well; every file for an empty list) into
    // <destination>/<path>, the same way. Returns the destination. A repository that lists no
    // matching file fails.
    static Task<QString> downloadRepository(QNetworkAccessManager *network, QUrl hubBase, QString repo,
                                            QString revision, QStringList patterns, QString destination);
};

} // namespace tovra
