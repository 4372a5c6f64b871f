#pragma once

#include <QDateTime>
#include <QString>
#include <QStringView>

#include <optional>

namespace tovra {

// The internet date-time form of stored records and day keys: UTC, whole seconds, designator Z
// (2025-06-01T09:30:00Z). A fraction of a second is dropped (the time is rounded down), so a
// date written and read back can be up to one second earlier.
QString formatISODate(const QDateTime &dateTime);

// Reads yyyy-MM-ddTHH:mm:ss, optionally with a fraction of a second, followed by Z or a numeric
// offset (+09:00). Anything else, or an impossible date or time, gives nothing.
std::optional<QDateTime> parseISODate(QStringView text);
// Whether parseISODate() reads the text, without making the date.
bool isISODate(QStringView text);

} // namespace tovra
