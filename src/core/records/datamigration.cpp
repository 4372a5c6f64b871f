#include "core/records/datamigration.h"

#include "core/records/sessionpersistence.h"
#include "core/text/catalogue.h"
#include "core/text/debuglog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

namespace tovra::DataMigration {

namespace {

// Regular files only: a link could pull in a file from anywhere, and a folder named like a
// session file is none.
QFileInfoList regularFiles(const QString &folder, const QString &suffix)
{
    QFileInfoList files;
    for (const QFileInfo &entry :
         QDir(folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::System, QDir::Unsorted)) {
        if (entry.suffix() == suffix && !entry.isSymLink() && entry.isFile())
            files.append(entry);
    }
    return files;
}

bool isRegularFile(const QString &path)
{
    const QFileInfo info(path);
    return info.exists() && info.isFile() && !info.isSymLink();
}

// Copies without ever replacing: a target that exists (as anything, even a dangling link) is
// left alone.
enum class CopyResult { Copied = 1, TargetExists, Failed };

QString copyFileWithQt(const QString &source, const QString &target)
{
    QFile file(source);
    return file.copy(target) ? QString() : file.errorString();
}

CopyResult copyWithoutReplacing(const CopyFile &copyFile, const QString &source, const QString &target, QString *error)
{
    if (QFileInfo(target).exists() || QFileInfo(target).isSymLink())
        return CopyResult::TargetExists;
    const QString failure = copyFile(source, target);
    if (failure.isEmpty())
        return CopyResult::Copied;
    *error = QStringLiteral("%1: %2").arg(QFileInfo(source).fileName(), failure);
    return CopyResult::Failed;
}

} // namespace

std::optional<QString> resolveRoot(const QString &chosenFolder)
{
    if (chosenFolder.isEmpty())
        return std::nullopt;
    const QDir chosen(chosenFolder);
    if (chosen.exists(QStringLiteral("sessions")))
        return chosen.absolutePath();
    if (QFileInfo(chosenFolder).fileName() == u"sessions")
        return QFileInfo(chosen.absolutePath()).path();
    if (chosen.exists(QStringLiteral("Tovra/sessions")))
        return chosen.absoluteFilePath(QStringLiteral("Tovra"));
    return chosen.absolutePath();
}

Outcome copy(const QString &root, const CopyFile &copyFileOrDefault)
{
    const CopyFile copyFile = copyFileOrDefault ? copyFileOrDefault : CopyFile(copyFileWithQt);
    const QDir source(root);
    Summary summary;
    QString error;

    for (const QFileInfo &file : regularFiles(source.filePath(QStringLiteral("sessions")), QStringLiteral("json"))) {
        const QString target = SessionPersistence::directory() + u'/' + file.fileName();
        switch (copyWithoutReplacing(copyFile, file.filePath(), target, &error)) {
        case CopyResult::Copied:
            ++summary.sessionCount;
            break;
        case CopyResult::TargetExists:
            break;
        case CopyResult::Failed:
            return Outcome{std::nullopt, error};
        }
    }

    for (const QFileInfo &file : regularFiles(source.filePath(QStringLiteral("audio")), QStringLiteral("m4a"))) {
        const QString target = SessionPersistence::audioDirectory() + u'/' + file.fileName();
        QString ignored;
        if (copyWithoutReplacing(copyFile, file.filePath(), target, &ignored) == CopyResult::Copied)
            ++summary.audioCount;
    }

    // The autosave holds a live session that was never saved to history: losing it silently
    // would lose that session, so a failed copy is reported rather than passed over.
    const QString currentSource = source.filePath(QStringLiteral("current-session.json"));
    QString currentError;
    if (isRegularFile(currentSource)) {
        const CopyResult result =
            copyWithoutReplacing(copyFile, currentSource, SessionPersistence::currentSessionPath(), &currentError);
        summary.currentCopied = result == CopyResult::Copied;
        if (result != CopyResult::Failed)
            currentError.clear();
    }

    DebugLog::log(
        QStringLiteral("DataMigration: sessions=%1 audio=%2 current=%3 from=%4")
            .arg(summary.sessionCount)
            .arg(summary.audioCount)
            .arg(summary.currentCopied ? QStringLiteral("true") : QStringLiteral("false"), source.absolutePath()));
    if (!currentError.isEmpty())
        return Outcome{summary, Tr::tr("記録中だったセッションを引き継げませんでした: %1").arg(currentError)};
    return Outcome{summary, QString()};
}

QString suggestedFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Tovra");
}

} // namespace tovra::DataMigration
