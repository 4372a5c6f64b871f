#include "core/base/uuidtext.h"

#include <array>

namespace tovra {

QString uuidText(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

std::optional<QUuid> parseUUID(QStringView text)
{
    if (text.size() != 36)
        return std::nullopt;
    // 16 bytes from the 32 hexadecimal digits, hyphens only at their four places.
    std::array<uchar, 16> bytes{};
    int nibble = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != u'-')
                return std::nullopt;
            continue;
        }
        int value;
        if (c >= u'0' && c <= u'9')
            value = c - u'0';
        else if (c >= u'a' && c <= u'f')
            value = c - u'a' + 10;
        else if (c >= u'A' && c <= u'F')
            value = c - u'A' + 10;
        else
            return std::nullopt;
        bytes[std::size_t(nibble / 2)] = uchar(bytes[std::size_t(nibble / 2)] | (nibble % 2 ? value : value << 4));
        ++nibble;
    }
    return QUuid::fromRfc4122(QByteArrayView(bytes.data(), bytes.size()));
}

} // namespace tovra
