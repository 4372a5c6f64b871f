#pragma once

#include <QLatin1StringView>
#include <QString>
#include <QStringView>
#include <QUuid>

#include <array>
#include <optional>

namespace tovra {

// The one text form of identifiers in file names, JSON and entry ids: 36 characters, upper-case
// hexadecimal in groups of 8-4-4-4-12 joined by hyphens, without braces.
QString uuidText(const QUuid &id);

// Reads exactly that form (hexadecimal digits of either case); anything else gives nothing.
std::optional<QUuid> parseUUID(QStringView text);
std::optional<QUuid> parseUUID(QLatin1StringView text);

// The value of each hexadecimal digit by its byte (or code unit below 256), -1 for every other.
// Looked up rather than compared: the digits of random identifiers defeat branch prediction, and
// a session file holds one identifier per line of transcript.
inline constexpr std::array<signed char, 256> kHexDigitValues = [] {
    std::array<signed char, 256> table{};
    for (auto &value : table)
        value = -1;
    for (int c = 0; c < 10; ++c)
        table[std::size_t('0' + c)] = static_cast<signed char>(c);
    for (int c = 0; c < 6; ++c) {
        table[std::size_t('a' + c)] = static_cast<signed char>(10 + c);
        table[std::size_t('A' + c)] = static_cast<signed char>(10 + c);
    }
    return table;
}();

} // namespace tovra
