/*
 * Appends one stored session to another and deletes the first. Both records are read anew, the
 * recordings are joined into a temporary file that replaces the target's, and the target's record
 * is updated. Only then is the source removed. An audio failure does not stop the merge, it only
 * costs the appended lines their audio positions. A record that cannot be read or saved does stop
 * it, and the source is kept.
 */
#include "audio/audioconcat.h"
#include "core/base/uuidtext.h"
#include "core/records/sessionpersistence.h"
#include "core/text/debuglog.h"
#include "session/transcriptstore.h"

#include <QDir>
#include <QFile>
#include <QUrl>

#include <filesystem>
#include <system_error>

namespace tovra {

namespace {

std::optional<QString> recordingPath(const TranscriptSession &session)
{
    const std::optional<QUrl> url = SessionPersistence::audioURL(session);
    if (!url)
        return std::nullopt;
    return url->toLocalFile();
}

void removeQuietly(const QString &path)
{
    QFile::remove(path);
}

Task<std::optional<TranscriptSession>> loadInPool(QUuid id)
{
    auto job = [id] { return SessionPersistence::load(id); };
    co_return co_await runInPool(std::move(job));
}

} // namespace

Task<bool> TranscriptStore::mergeHistory(TranscriptSession source, TranscriptSession target)
{
    if (source.id == target.id) {
        DebugLog::log(QStringLiteral("mergeHistory: refused, a session cannot be merged into itself (%1)")
                          .arg(uuidText(source.id)));
        co_return false;
    }
    const LifetimeGuard::Watch watch = m_guard.watch();
    // Both sides as their files hold them now: a rename or a chat made since the caller read
    // them is kept, and a session deleted meanwhile is not brought back.
    const std::optional<TranscriptSession> storedSource = co_await loadInPool(source.id);
    if (!watch.alive())
        co_return false;
    const std::optional<TranscriptSession> storedTarget = co_await loadInPool(target.id);
    if (!watch.alive())
        co_return false;
    if (!storedSource || !storedTarget) {
        DebugLog::log(QStringLiteral("mergeHistory: refused, the session file of %1 cannot be read")
                          .arg(uuidText(storedSource ? target.id : source.id)));
        co_return false;
    }
    source = *storedSource;
    target = *storedTarget;
    if (source.audioFileName && target.audioFileName && *source.audioFileName == *target.audioFileName) {
        // Deleting the source would delete the one recording both rely on.
        DebugLog::log(
            QStringLiteral("mergeHistory: refused, both sessions name the recording %1").arg(*source.audioFileName));
        co_return false;
    }

    const std::optional<QString> targetAudio = recordingPath(target);
    const std::optional<QString> sourceAudio = recordingPath(source);
    bool audioMerged = false;
    double offset = 0;
    if (targetAudio && sourceAudio) {
        // Measured before the join replaces this file, since afterwards it would include the
        // source's part.
        offset = co_await AudioConcat::duration(*targetAudio);
        if (!watch.alive())
            co_return false;
        // A fresh name, because the target's recording is itself an input. It stays untouched
        // until the rename succeeds.
        const QString joined =
            QDir(SessionPersistence::audioDirectory())
                .filePath(QStringLiteral("merge-") + uuidText(QUuid::createUuid()) + QStringLiteral(".m4a"));
        QStringList inputs{*targetAudio, *sourceAudio};
        const Result<void> joinedOK = co_await AudioConcat::concatenate(std::move(inputs), joined);
        if (!watch.alive()) {
            // The temporary file has to go even if the store is gone; the helper uses no member.
            removeQuietly(joined);
            co_return false;
        }
        if (joinedOK) {
            // With an error code, a failed rename is reported here instead of thrown, and the
            // merge goes on without joined audio.
            std::error_code error;
            std::filesystem::rename(joined.toStdString(), targetAudio->toStdString(), error);
            if (!error) {
                audioMerged = true;
            } else {
                DebugLog::log(QStringLiteral("mergeHistory: 連結音声の置換に失敗(dst の音声は維持): ")
                              + QString::fromStdString(error.message()));
                removeQuietly(joined);
            }
        } else {
            DebugLog::log(QStringLiteral("mergeHistory: 音声の連結に失敗(統合後の音声シークは無効化)"));
            removeQuietly(joined);
        }
    }

    QList<TranscriptSegment> appended = source.segments;
    // Starts are relative to the source's own recording. If the target lasts 600 seconds, a line
    // at 12.5 moves to 612.5. Without joined audio the old values would point into the wrong
    // recording, so they are removed.
    for (TranscriptSegment &segment : appended) {
        if (!audioMerged)
            segment.audioStart.reset();
        else if (segment.audioStart)
            *segment.audioStart += offset;
    }
    const QList<ChatMessage> appendedChat = source.chat;
    const QList<WebSuggestion> appendedSuggestions = source.suggestions.value_or(QList<WebSuggestion>());
    const std::optional<QDateTime> sourceEnd = source.endedAt;
    // Appends to the record that update supplies instead of writing back the copy read earlier, so
    // changes made to the target during the audio work are kept.
    SessionPersistence::Change change = [appended, appendedChat, appendedSuggestions,
                                         sourceEnd](TranscriptSession &record) {
        record.segments.append(appended);
        record.chat.append(appendedChat);
        QList<WebSuggestion> suggestions = record.suggestions.value_or(QList<WebSuggestion>());
        suggestions.append(appendedSuggestions);
        // An empty list is stored as no list at all.
        if (suggestions.isEmpty())
            record.suggestions.reset();
        else
            record.suggestions = std::move(suggestions);
        if (sourceEnd)
            record.endedAt = sourceEnd;
        // The old summary covers only the target's own lines; autoSummarize is called for the
        // merged session below.
        record.summary.reset();
    };
    const std::optional<TranscriptSession> merged = co_await SessionPersistence::update(target.id, std::move(change));
    if (!watch.alive())
        co_return false;
    if (!merged) {
        // The source stays whole (with its recording); the target keeps what its file holds.
        DebugLog::log(QStringLiteral("mergeHistory: the merged session %1 could not be saved; %2 is kept")
                          .arg(uuidText(target.id), uuidText(source.id)));
        co_return false;
    }
    // Comes after the successful update, so there is no moment at which the source's lines exist
    // in neither record.
    SessionPersistence::remove(source);
    setHistoryRevision(m_historyRevision + 1);
    autoSummarize(target.id);
    sendUsageEvent(QStringLiteral("history_merged"),
                   {{QStringLiteral("audio_merged"), audioMerged ? QStringLiteral("true") : QStringLiteral("false")}});
    co_return true;
}

} // namespace tovra
