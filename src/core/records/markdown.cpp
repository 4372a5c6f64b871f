// The Markdown export and time codes of SessionPersistence.

#include "core/records/enginenames.h"
#include "core/records/sessionpersistence.h"
#include "core/records/sessiontime.h"
#include "core/text/catalogue.h"
#include "core/text/dateformatters.h"

#include <QStringList>

#include <cmath>

namespace tovra {

// Splits the whole seconds into hours, minutes and seconds, so 3725.9 gives 01:02:05. Two digits
// are a minimum width, not a limit: 360000 seconds gives 100:00:00.
QString SessionPersistence::timecode(double seconds)
{
    // Only values inside the signed 64-bit range have a time code.
    if (!std::isfinite(seconds) || seconds >= 9223372036854775808.0 || seconds <= -9223372036854775808.0)
        return QStringLiteral("--:--:--");
    // The range check above must come first, as converting a double that does not fit a qint64 is
    // undefined behaviour.
    const auto total = static_cast<qint64>(seconds); // toward zero
    const qint64 hours = total / 3600;
    const qint64 minutes = (total % 3600) / 60;
    const qint64 secs = total % 60;
    return QString::asprintf("%02lld:%02lld:%02lld", static_cast<long long>(hours), static_cast<long long>(minutes),
                             static_cast<long long>(secs));
}

// Collects the document as a list joined at the end, where an empty string stands for a blank
// line. Titles and texts go in as stored, without Markdown escaping.
QString SessionPersistence::markdown(const TranscriptSession &session)
{
    const DateFormatter &dateFormat = DateFormatters::dateTimeSeconds();
    QStringList lines;
    lines << QStringLiteral("# ") + session.title;
    lines << QString();
    lines << Tr::tr("- 開始: %1").arg(dateFormat.format(session.startedAt));
    if (session.endedAt)
        lines << Tr::tr("- 終了: %1").arg(dateFormat.format(*session.endedAt));
    // The stored name stays as it is; the export names the engine that ran.
    lines << Tr::tr("- エンジン: %1").arg(EngineNames::displayName(session.engine));
    lines << QString();
    lines << Tr::tr("## 文字起こし");
    lines << QString();
    // One SessionTime serves the whole loop: next() is asked once for each segment, in stored
    // order, and a segment it gives no time for becomes a bullet without a time code.
    SessionTime times(session.startedAt);
    for (const TranscriptSegment &segment : session.segments) {
        if (const std::optional<double> at = times.next(segment))
            lines << QStringLiteral("- `[") + timecode(*at) + QStringLiteral("]` ") + segment.text;
        else
            lines << QStringLiteral("- ") + segment.text;
    }
    // Without chat messages the heading is left out too.
    if (!session.chat.isEmpty()) {
        lines << QString();
        lines << Tr::tr("## AI 相談ログ");
        lines << QString();
        for (const ChatMessage &message : session.chat) {
            const QString label = message.role == ChatMessage::Role::User ? Tr::tr("🧑 ユーザー")
                                                                          : Tr::tr("🤖 アシスタント");
            lines << QStringLiteral("**") + label + QStringLiteral("**");
            lines << QString();
            lines << message.text;
            lines << QString();
        }
    }
    // The join adds no line feed after the last entry; with chat, the closing empty entry makes
    // the text end in one.
    return lines.join(u'\n');
}

} // namespace tovra
