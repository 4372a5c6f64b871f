/*
 * Renumbers the speakers of a segment list and makes the default label for a speaker number;
 * neither function keeps anything between calls.
 */
#include "audio/diarizationservice.h"

#include "core/text/catalogue.h"

#include <QHash>

namespace tovra::DiarizationService {

QList<TranscriptSegment> normalizedSpeakers(QList<TranscriptSegment> segments)
{
    QHash<qint64, qint64> renumbered;
    for (TranscriptSegment &segment : segments) {
        if (!segment.speakerID)
            continue;
        const auto found = renumbered.constFind(*segment.speakerID);
        if (found != renumbered.cend()) {
            segment.speakerID = *found;
        } else {
            // The map's size before the insert is the next free number, so speakers 7, 3, 7 become
            // 0, 1, 0.
            const qint64 next = renumbered.size();
            renumbered.insert(*segment.speakerID, next);
            segment.speakerID = next;
        }
    }
    return segments;
}

QString defaultName(qint64 speaker)
{
    static const QString letters = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    // The lower bound keeps a negative number from indexing the letters: -1 gives "0".
    const QString mark =
        speaker >= 0 && speaker < letters.size() ? QString(letters[speaker]) : QString::number(speaker + 1);
    return Tr::tr("話者%1").arg(mark);
}

} // namespace tovra::DiarizationService
