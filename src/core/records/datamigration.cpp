/*
 * Copies session files, recordings and the autosave from a chosen folder into the places
 * SessionPersistence names, and words the result for display. resolveRoot() turns the chosen
 * folder into the root that copy() expects; copy() takes sessions, audio and autosave in that
 * order and fills an Outcome, from which outcomeText() makes its lines. A failed session file ends
 * the copy at once, while a failed recording or autosave is noted and the work goes on. Each
 * single copy runs through copyWithoutReplacing(), which looks at the target first.
 */
#include "core/records/datamigration.h"

#include "core/base/atomicfile.h"
#include "core/records/sessionpersistence.h"
#include "core/text/catalogue.h"
#include "core/text/debuglog.h"

#include <QDir>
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
        // The suffix is compared with its case, so "a.JSON" is not taken. isFile() follows links
        // and is true for a link to a file, hence the separate link test.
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

QString copyWholeFile(const QString &source, const QString &target)
{
    // Turns the Result into the CopyFile convention, in which an empty text means success.
    const Result<void> copied = AtomicFile::copyNew(source, target);
    return copied ? QString() : copied.error().message;
}

// At most this many names of a list are spelled out.
constexpr qsizetype kNamesShown = 5;

QString nameList(const QStringList &names)
{
    // Seven names give the first five, followed by a count of 2 for the rest.
    QString text = names.mid(0, kNamesShown).join(Tr::tr("、"));
    if (names.size() > kNamesShown)
        text += Tr::tr("ほか %1 件").arg(names.size() - kNamesShown);
    return text;
}

// Writes to *error only on failure, so the caller's text stays as it was for the other two
// results.
CopyResult copyWithoutReplacing(const CopyFile &copyFile, const QString &source, const QString &target, QString *error)
{
    // exists() follows links and is false for a dangling one, so the link itself is asked about
    // too.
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
    // The order of the tests decides: a folder that holds "sessions" is taken as it is, even when
    // its own name is "sessions".
    if (chosen.exists(QStringLiteral("sessions")))
        return chosen.absolutePath();
    // "/data/sessions" gives "/data".
    if (QFileInfo(chosenFolder).fileName() == u"sessions")
        return QFileInfo(chosen.absolutePath()).path();
    if (chosen.exists(QStringLiteral("Tovra/sessions")))
        return chosen.absoluteFilePath(QStringLiteral("Tovra"));
    // Without any "sessions" the folder is still handed on, since copy() may find audio or an
    // autosave in it.
    return chosen.absolutePath();
}

Outcome copy(const QString &root, const CopyFile &copyFileOrDefault)
{
    // An empty std::function tests false and selects the default, so the calls below never invoke
    // an empty one.
    const CopyFile copyFile = copyFileOrDefault ? copyFileOrDefault : CopyFile(copyWholeFile);
    const QDir source(root);
    Summary summary;
    QString error;
    QStringList alreadyPresent;
    QStringList failedAudio;

    for (const QFileInfo &file : regularFiles(source.filePath(QStringLiteral("sessions")), QStringLiteral("json"))) {
        const QString target = SessionPersistence::directory() + u'/' + file.fileName();
        switch (copyWithoutReplacing(copyFile, file.filePath(), target, &error)) {
        case CopyResult::Copied:
            ++summary.sessionCount;
            break;
        case CopyResult::TargetExists:
            alreadyPresent.append(file.fileName());
            break;
        case CopyResult::Failed:
            // The missing summary is what makes outcomeText() report a failure. Audio and autosave
            // are not attempted any more, but the names skipped so far go along.
            return Outcome{std::nullopt, error, alreadyPresent, failedAudio};
        }
    }

    for (const QFileInfo &file : regularFiles(source.filePath(QStringLiteral("audio")), QStringLiteral("m4a"))) {
        const QString target = SessionPersistence::audioDirectory() + u'/' + file.fileName();
        // Separate from the outer error, so that a failed recording ends up in its list and does
        // not show as the error of the whole import.
        QString failure;
        switch (copyWithoutReplacing(copyFile, file.filePath(), target, &failure)) {
        case CopyResult::Copied:
            ++summary.audioCount;
            break;
        case CopyResult::TargetExists:
            alreadyPresent.append(file.fileName());
            break;
        case CopyResult::Failed:
            failedAudio.append(failure);
            break;
        }
    }

    // The autosave holds a live session that was never saved to history: losing it silently
    // would lose that session, so a failed copy is reported rather than passed over.
    const QString currentSource = source.filePath(QStringLiteral("current-session.json"));
    QString currentError;
    if (isRegularFile(currentSource)) {
        const CopyResult result =
            copyWithoutReplacing(copyFile, currentSource, SessionPersistence::currentSessionPath(), &currentError);
        summary.currentCopied = result == CopyResult::Copied;
        if (result == CopyResult::TargetExists)
            alreadyPresent.append(QFileInfo(currentSource).fileName());
        if (result != CopyResult::Failed)
            currentError.clear();
    }

    DebugLog::log(
        QStringLiteral("DataMigration: sessions=%1 audio=%2 current=%3 from=%4")
            .arg(summary.sessionCount)
            .arg(summary.audioCount)
            .arg(summary.currentCopied ? QStringLiteral("true") : QStringLiteral("false"), source.absolutePath()));
    // Summary and error stand together here: the counts still hold, and outcomeText() puts this
    // text on the line below them.
    if (!currentError.isEmpty())
        error = Tr::tr("記録中だったセッションを引き継げませんでした: %1").arg(currentError);
    return Outcome{summary, error, alreadyPresent, failedAudio};
}

QString outcomeText(const Outcome &outcome)
{
    QStringList lines;
    if (!outcome.summary) {
        lines << Tr::tr("取り込みに失敗しました: %1").arg(outcome.error);
    } else {
        const Summary &summary = *outcome.summary;
        const bool nothing = summary.sessionCount == 0 && summary.audioCount == 0 && !summary.currentCopied;
        // "No data found" needs every list and the error to be empty as well. When all files were
        // already there, the counts of 0 are shown with the list of those files instead.
        if (nothing && outcome.error.isEmpty() && outcome.alreadyPresent.isEmpty() && outcome.failedAudio.isEmpty())
            return Tr::tr("取り込めるデータが見つかりませんでした。選んだフォルダをご確認ください。");
        lines << Tr::tr("取り込み完了: 履歴 %1 件・音声 %2 件").arg(summary.sessionCount).arg(summary.audioCount);
        if (!outcome.error.isEmpty())
            lines << outcome.error;
    }
    // Both lists follow either branch, so a failed import also names the files it had skipped
    // before it stopped.
    if (!outcome.alreadyPresent.isEmpty())
        lines << Tr::tr("すでにあるため取り込まなかったファイル(%1 件): %2")
                     .arg(outcome.alreadyPresent.size())
                     .arg(nameList(outcome.alreadyPresent));
    if (!outcome.failedAudio.isEmpty())
        lines << Tr::tr("コピーできなかった音声(%1 件): %2")
                     .arg(outcome.failedAudio.size())
                     .arg(nameList(outcome.failedAudio));
    return lines.join(u'\n');
}

QString suggestedFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Tovra");
}

} // namespace tovra::DataMigration
