/*
 * Converts between QDateTime and ISO date text, working on character positions. Writing splits the
 * epoch time into a day number and a second of the day, derives the calendar date from the day
 * number and fills a 20-character buffer; years outside 1 to 9999 are left to Qt. Reading goes
 * through isoParts(), which checks form and ranges. parseISODate() builds the time from its
 * fields, while isISODate() only asks whether there were any, so the two agree on what is
 * readable.
 */
#include "core/text/isodate.h"

#include <QTimeZone>

namespace tovra {

namespace {

// Digits at [pos, pos + count) as a number, or -1.
int digits(QStringView text, qsizetype pos, qsizetype count)
{
    // A range that runs past the end fails instead of giving a shorter number. Signs and non-ASCII
    // digits fail too, and since a number read here is never negative, -1 is unambiguous.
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
    const qint64 seconds = ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
    // Division rounds toward zero, so a negative remainder takes one more off: -1 ms is second -1,
    // day -1 and second 86399 of that day, 1969-12-31T23:59:59Z.
    const qint64 days = seconds / 86400 - (seconds % 86400 < 0 ? 1 : 0);
    const int ofDay = int(seconds - days * 86400);
    // The day's date in the proleptic Gregorian calendar, counted in eras of 400 years from
    // 0000-03-01 (so that the leap day ends a year), as Qt's calendar counts.
    const qint64 shifted = days + 719468;
    // For 2025-06-01, day 20240: shifted is 739708, era 5, ofEra 9223, yearOfEra 25, dayOfYear 92
    // and monthFromMarch 3, which gives day 1, month 6, year 2025.
    const qint64 era = (shifted >= 0 ? shifted : shifted - 146096) / 146097;
    const int ofEra = int(shifted - era * 146097);
    const int yearOfEra = (ofEra - ofEra / 1460 + ofEra / 36524 - ofEra / 146096) / 365;
    const int dayOfYear = ofEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int monthFromMarch = (5 * dayOfYear + 2) / 153;
    const int day = dayOfYear - (153 * monthFromMarch + 2) / 5 + 1;
    const int month = monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9;
    // January and February end a year counted from March, so they fall in the next calendar year.
    const qint64 year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    if (year < 1 || year > 9999) // years Qt writes no ISO form of
        return QDateTime::fromMSecsSinceEpoch(seconds * 1000, Qt::UTC).toString(Qt::ISODate);
    // Written digit by digit: Qt's own formatting of the same form costs most of a session file's
    // encoding, one date a line.
    char16_t text[20];
    // Fills from the right, so 7 in two places becomes 07. Digits beyond count would be lost; the
    // year check above keeps the year to four.
    const auto digits = [&text](qsizetype at, int value, int count) {
        for (qsizetype i = at + count - 1; i >= at; --i, value /= 10)
            text[i] = char16_t(u'0' + value % 10);
    };
    digits(0, int(year), 4);
    text[4] = u'-';
    digits(5, month, 2);
    text[7] = u'-';
    digits(8, day, 2);
    text[10] = u'T';
    digits(11, ofDay / 3600, 2);
    text[13] = u':';
    digits(14, ofDay / 60 % 60, 2);
    text[16] = u':';
    digits(17, ofDay % 60, 2);
    text[19] = u'Z';
    return QString(reinterpret_cast<const QChar *>(text), 20);
}

namespace {

// The fields of the form, when they make a possible date and time.
struct ISOParts
{
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int ms = 0;
    int offsetSeconds = 0;
};

std::optional<ISOParts> isoParts(QStringView text)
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

    // The length check at the top guarantees a character here, so it can be read without another
    // test.
    qsizetype pos = 19;
    int ms = 0;
    if (text[pos] == u'.') {
        ++pos;
        const qsizetype start = pos;
        int scale = 100;
        while (pos < text.size() && text[pos] >= u'0' && text[pos] <= u'9') {
            // scale runs 100, 10, 1, then 0, so digits after the third add nothing: .1239 gives
            // 123 ms.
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
        // The length is tested before the colon is read, so a text ending inside the offset is
        // refused.
        if (pos + 3 >= text.size() || text[pos + 3] != u':')
            return std::nullopt;
        const int offMinutes = digits(text, pos + 4, 2);
        if (offHours < 0 || offMinutes < 0 || offHours > 23 || offMinutes > 59)
            return std::nullopt;
        // The sign covers the minutes as well: -03:30 is -12600 seconds.
        offsetSeconds = sign * (offHours * 3600 + offMinutes * 60);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != text.size())
        return std::nullopt;

    if (!QDate::isValid(year, month, day) || !QTime::isValid(hour, minute, second, ms))
        return std::nullopt;
    return ISOParts{year, month, day, hour, minute, second, ms, offsetSeconds};
}

} // namespace

std::optional<QDateTime> parseISODate(QStringView text)
{
    const std::optional<ISOParts> parts = isoParts(text);
    if (!parts)
        return std::nullopt;
    // The fields are local to the offset, and toUTC() takes it off: 09:30 at +09:00 becomes 00:30
    // UTC.
    const QDateTime local(QDate(parts->year, parts->month, parts->day),
                          QTime(parts->hour, parts->minute, parts->second, parts->ms), Qt::OffsetFromUTC,
                          parts->offsetSeconds);
    return local.toUTC();
}

bool isISODate(QStringView text)
{
    return isoParts(text).has_value();
}

} // namespace tovra
