#include "core/text/isodate.h"

#include <QTimeZone>

namespace tovra {

namespace {

// Digits at [pos, pos + count) as a number, or -1.
int digits(QStringView text, qsizetype pos, qsizetype count)
{
    if (pos + count > text.size())
        return -1;
    int value = 0;
    for (qsizetype i = pos; i < pos + count; ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9')
            return -1;
        value = value * 10 + (c - u'0');
    }
    return value;
}

} // namespace

QString formatISODate(const QDateTime &dateTime)
{
    const qint64 ms = dateTime.toMSecsSinceEpoch();
    // Round down to the second, also before 1970.
    const qint64 wholeMs = ms - (((ms % 1000) + 1000) % 1000);
    // The years of four digits are written here as Qt writes them (a long history's day keys are
    // many); others, and an invalid time, by Qt.
    const qint64 seconds = wholeMs / 1000;
    const qint64 days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
    const qint64 secondOfDay = seconds - days * 86400;
    int year = 0;
    int month = 0;
    int day = 0;
    QDate(1970, 1, 1).addDays(days).getDate(&year, &month, &day);
    if (!dateTime.isValid() || year < 1 || year > 9999)
        return QDateTime::fromMSecsSinceEpoch(wholeMs, Qt::UTC).toString(Qt::ISODate);
    char16_t text[20];
    const auto put = [&text](int at, int value, int width) {
        for (int i = width - 1; i >= 0; --i, value /= 10)
            text[at + i] = char16_t(u'0' + value % 10);
    };
    put(0, year, 4);
    text[4] = u'-';
    put(5, month, 2);
    text[7] = u'-';
    put(8, day, 2);
    text[10] = u'T';
    put(11, int(secondOfDay / 3600), 2);
    text[13] = u':';
    put(14, int(secondOfDay / 60 % 60), 2);
    text[16] = u':';
    put(17, int(secondOfDay % 60), 2);
    text[19] = u'Z';
    return QString(reinterpret_cast<const QChar *>(text), 20);
}

std::optional<QDateTime> parseISODate(QStringView text)
{
    // yyyy-MM-ddTHH:mm:ss
    if (text.size() < 20 || text[4] != u'-' || text[7] != u'-' || text[10] != u'T' || text[13] != u':'
        || text[16] != u':')
        return std::nullopt;
    const int year = digits(text, 0, 4);
    const int month = digits(text, 5, 2);
    const int day = digits(text, 8, 2);
    const int hour = digits(text, 11, 2);
    const int minute = digits(text, 14, 2);
    const int second = digits(text, 17, 2);
    if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0)
        return std::nullopt;

    qsizetype pos = 19;
    int ms = 0;
    if (text[pos] == u'.') {
        ++pos;
        const qsizetype start = pos;
        int scale = 100;
        while (pos < text.size() && text[pos] >= u'0' && text[pos] <= u'9') {
            ms += (text[pos].unicode() - u'0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == start)
            return std::nullopt;
    }

    int offsetSeconds = 0;
    if (pos < text.size() && text[pos] == u'Z') {
        ++pos;
    } else if (pos < text.size() && (text[pos] == u'+' || text[pos] == u'-')) {
        const int sign = text[pos] == u'-' ? -1 : 1;
        const int offHours = digits(text, pos + 1, 2);
        if (pos + 3 >= text.size() || text[pos + 3] != u':')
            return std::nullopt;
        const int offMinutes = digits(text, pos + 4, 2);
        if (offHours < 0 || offMinutes < 0 || offHours > 23 || offMinutes > 59)
            return std::nullopt;
        offsetSeconds = sign * (offHours * 3600 + offMinutes * 60);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != text.size())
        return std::nullopt;

    const QDate date(year, month, day);
    const QTime time(hour, minute, second, ms);
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    const QDateTime local(date, time, Qt::OffsetFromUTC, offsetSeconds);
    return local.toUTC();
}

} // namespace tovra
