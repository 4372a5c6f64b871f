#pragma once

#include "core/records/transcriptsegment.h"

#include <QList>
#include <QString>

namespace tovra {

// Speaker numbers of stored sessions.
namespace DiarizationService {

// The segments in the same order with their speaker numbers renumbered by first appearance
// (0, 1, 2, …); a segment without a speaker stays without, every other field is unchanged.
QList<TranscriptSegment> normalizedSpeakers(QList<TranscriptSegment> segments);

// The label of a speaker the user has not named: "話者A" to "話者Z" for 0 to 25, then "話者27",
// "話者28", … (the number + 1), through the string catalogue.
QString defaultName(qint64 speaker);

} // namespace DiarizationService

} // namespace tovra
