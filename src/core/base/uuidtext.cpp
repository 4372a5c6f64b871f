#include "core/base/uuidtext.h"

#include <array>

namespace tovra {

QString uuidText(const QUuid &id)
{
    // Written digit by digit (QUuid's own form is lower-case and would be converted after): a
    // session file holds one identifier a line.
    static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
    char16_t text[36];
    qsizetype at = 0;
    const auto hex = [&](quint32 value, int count) {
        for (int shift = 4 * (count - 1); shift >= 0; shift -= 4)
            text[at++] = kDigits[(value >> shift) & 0xF];
    };
    hex(id.data1, 8);
    text[at++] = u'-';
    hex(id.data2, 4);
    text[at++] = u'-';
    hex(id.data3, 4);
    text[at++] = u'-';
    for (std::size_t i = 0; i < 8; ++i) {
        if (i == 2)
            text[at++] = u'-';
        hex(id.data4[i], 2);
    }
    return QString(reinterpret_cast<const QChar *>(text), at);
}

namespace {

int hexDigit(char16_t c)
{
    return c < kHexDigitValues.size() ? kHexDigitValues[c] : -1;
}

template<class View>
std::optional<QUuid> parsed(View text)
{
    if (text.size() != 36 || QChar(text[8]) != u'-' || QChar(text[13]) != u'-' || QChar(text[18]) != u'-'
        || QChar(text[23]) != u'-')
        return std::nullopt;
    // 16 bytes from the 32 hexadecimal digits, hyphens only at their four places.
    static constexpr std::array<qsizetype, 16> kPairs{0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
    std::array<uchar, 16> bytes{};
    int invalid = 0;
    for (std::size_t i = 0; i < kPairs.size(); ++i) {
        const int high = hexDigit(QChar(text[kPairs[i]]).unicode());
        const int low = hexDigit(QChar(text[kPairs[i] + 1]).unicode());
        invalid |= high | low; // negative when either is no digit
        bytes[i] = uchar((high << 4) | (low & 0xF));
    }
    if (invalid < 0)
        return std::nullopt;
    return QUuid::fromRfc4122(QByteArrayView(bytes.data(), bytes.size()));
}

} // namespace

std::optional<QUuid> parseUUID(QStringView text)
{
    return parsed(text);
}

std::optional<QUuid> parseUUID(QLatin1StringView text)
{
    return parsed(text);
}

} // namespace tovra
