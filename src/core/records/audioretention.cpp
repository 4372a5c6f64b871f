/*
 * Picks the recordings in a folder that were last modified before a cut-off, deletes them, and
 * adds up file sizes. purge() leaves the choice to expiredFiles() and removes each file by itself,
 * so one failure does not stop the rest. Nothing is kept between calls: the caller passes in the
 * current time and the names to leave alone.
 */
#include "core/records/audioretention.h"

#include "core/text/debuglog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace tovra::AudioRetention {

QStringList expiredFiles(const QString &folder, qint64 retentionDays, const QDateTime &now,
                         const QSet<QString> &excluding)
{
    if (retentionDays < 1)
        return {};
    const QDir dir(folder);
    if (!dir.exists())
        return {};
    // Past about 290 million years the cut-off would leave the range of dates; nothing is older.
    if (retentionDays > 100'000'000)
        return {};
    // For 7 days this is now minus 604800 s. The limit above keeps the product at 8.64e12 at most,
    // well inside qint64.
    const QDateTime cutoff = now.addSecs(-retentionDays * 86400);
    QStringList expired;
    for (const QFileInfo &entry : dir.entryInfoList(QDir::Files | QDir::System, QDir::Unsorted)) {
        if (entry.suffix() != u"m4a" || excluding.contains(entry.fileName()))
            continue;
        const QDateTime modified = entry.lastModified();
        // A file modified exactly at the cut-off is kept, and so is one whose time cannot be read.
        if (modified.isValid() && modified < cutoff)
            expired.append(entry.filePath());
    }
    return expired;
}

PurgeResult purge(const QString &folder, qint64 retentionDays, const QSet<QString> &excluding, const QDateTime &now)
{
    PurgeResult result;
    for (const QString &path : expiredFiles(folder, retentionDays, now, excluding)) {
        QFile file(path);
        // Read before the removal, as the file has no size to ask for afterwards.
        const qint64 size = QFileInfo(path).size();
        if (file.remove()) {
            ++result.count;
            result.bytes += size;
        } else {
            DebugLog::log(QStringLiteral("音声保存期間: 削除失敗 ") + QFileInfo(path).fileName() + u' '
                          + file.errorString());
        }
    }
    if (result.count > 0) {
        DebugLog::log(QStringLiteral("音声保存期間: %1日超の音声を %2 件削除(%3MB 解放)")
                          .arg(retentionDays)
                          .arg(result.count)
                          .arg(QString::asprintf("%.1f", double(result.bytes) / 1048576.0)));
    }
    return result;
}

qint64 totalBytes(const QString &folder)
{
    const QDir dir(folder);
    if (!dir.exists())
        return 0;
    qint64 total = 0;
    // Subfolders are listed but add 0; their contents are not counted.
    for (const QFileInfo &entry :
         dir.entryInfoList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted))
        total += entry.isFile() ? entry.size() : 0;
    return total;
}

} // namespace tovra::AudioRetention
