#pragma once

#include <QLatin1StringView>
#include <QString>
#include <QStringView>
#include <QUuid>

#include <optional>

namespace tovra {

// The one text form of identifiers in file names, JSON and entry ids: 36 characters, upper-case
// hexadecimal in groups of 8-4-4-4-12 joined by hyphens, without braces.
QString uuidText(const QUuid &id);

// Reads exactly that form (hexadecimal digits of either case); anything else gives nothing.
std::optional<QUuid> parseUUID(QStringView text);
std::optional<QUuid> parseUUID(QLatin1StringView text);

} // namespace tovra
