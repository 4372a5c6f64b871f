#pragma once

#include <QDateTime>
#include <QLocale>
#include <QString>

#include <memory>
#include <mutex>

namespace tovra {

// Turns instants into display text with ICU. One formatter may be used from any number of threads
// at once: ICU's formatters keep a working calendar and are not safe for concurrent use, so every
// call takes the formatter's own lock. Formatters only ever format; nothing parses text with them.
class DateFormatter
{
public:
    enum class Form {
        // An ICU date pattern used as written ("yyyy-MM-dd HH:mm").
        Pattern,
        // A template of the fields wanted ("yMMMdEEE"); the locale decides their order, separators
        // and spelling through ICU's pattern generator.
        Template,
        // formatISODate(): UTC, whole seconds, designator Z. Locale and time zone play no part.
        ISO8601,
    };

    // In the user's current locale (QLocale(), read now) and the system time zone.
    DateFormatter(Form form, const QString &patternOrTemplate);

    // In an explicit ICU locale ("ja_JP", "en_US") and IANA time zone ("Asia/Tokyo"). An empty
    // locale name means the user's current locale and an empty zone the system time zone. A zone
    // that ICU does not know is replaced by the system time zone, with a warning, rather than
    // ICU's silent "Etc/Unknown" (which reads as UTC).
    DateFormatter(Form form, const QString &patternOrTemplate, const QString &localeName, const QString &timeZoneID);

    ~DateFormatter();
    DateFormatter(const DateFormatter &) = delete;
    DateFormatter &operator=(const DateFormatter &) = delete;

    // The text of dateTime, or an empty string for an invalid QDateTime or when ICU reports an
    // error (an unknown letter in the pattern).
    QString format(const QDateTime &dateTime) const;

    Form form() const { return m_form; }
    // The ICU pattern in use: the resolved one for a template. For diagnostics.
    const QString &pattern() const { return m_pattern; }
    const QString &localeName() const { return m_localeName; }
    const QString &timeZoneID() const { return m_timeZoneID; }

    // The ICU locale id of a Qt locale: language, the script when it is not the usual one for the
    // language and territory, and territory ("ja_JP", "sr_Latn_RS"). Qt's "C" locale becomes
    // "en_US_POSIX", ICU's locale of fixed, untranslated forms.
    static QString icuLocaleName(const QLocale &locale);

private:
    struct ICU;

    const Form m_form;
    QString m_pattern;
    QString m_localeName;
    QString m_timeZoneID;
    std::unique_ptr<ICU> m_icu; // null for ISO8601; guarded by m_mutex while formatting
    mutable std::mutex m_mutex;
};

// The time of day of instants in one time zone as "HH:mm:ss.SSS", the text DateFormatter's pattern
// of that form gives (24-hour, ASCII digits, milliseconds cut, never rounded), for the stamps of
// the debug log: the digits are counted from the zone's offset, which is looked up once and kept
// for the span it holds for (up to the zone's next transition), so that a stamp neither formats
// through ICU nor reads the zone again. Callable from any thread at once.
class TimeOfDayStamp
{
public:
    // In the IANA zone timeZoneID; empty or unknown: the system time zone, as DateFormatter takes it.
    explicit TimeOfDayStamp(const QString &timeZoneID = QString());
    ~TimeOfDayStamp();
    TimeOfDayStamp(const TimeOfDayStamp &) = delete;
    TimeOfDayStamp &operator=(const TimeOfDayStamp &) = delete;

    QString format(qint64 msecsSinceEpoch) const;

private:
    struct Zone;

    // The zone's offset from UTC at the instant, in milliseconds; m_mutex held.
    qint64 offsetAt(qint64 msecsSinceEpoch) const;

    std::unique_ptr<Zone> m_zone;
    mutable std::mutex m_mutex;
    // The offset last looked up and the span [m_from, m_until) it holds for; empty at first.
    mutable qint64 m_offset = 0;
    mutable qint64 m_from = 0;
    mutable qint64 m_until = 0;
};

// The date and time forms shared by the whole application, in the interface language: month and
// weekday names, the order of the fields and their separators follow the language the texts are
// shown in, never the locale alone (a Japanese locale under the English interface gives
// "December 2026", an English one under the Japanese interface "2026年12月"). Each form exists
// once per language, created on first use in the locale and time zone of that moment (the
// application sets its locale with QLocale::setDefault() before it shows any date) and reused
// from then on; which of the two a call gets is decided by Catalogue::isEnglish() at the call.
namespace DateFormatters {

// The ICU locale of the dates in one interface language: the user's locale when it is of that
// language (its territory's forms kept), else "en_US" or "ja_JP".
QString localeName(bool english, const QLocale &user = QLocale());

const DateFormatter &time(); // HH:mm
const DateFormatter &timeMillis(); // HH:mm:ss.SSS
const DateFormatter &monthDayTime(); // M/d HH:mm
const DateFormatter &dateTime(); // yyyy-MM-dd HH:mm
const DateFormatter &dateTimeSeconds(); // yyyy-MM-dd HH:mm:ss
const DateFormatter &dayWithWeekday(); // month, day and short weekday in the locale's order
const DateFormatter &yearMonth(); // year and full month name in the locale's order
const DateFormatter &fullDateTime(); // year, month, day, short weekday, 24-hour time
const DateFormatter &iso8601(); // 2026-12-14T00:05:07Z

} // namespace DateFormatters

} // namespace tovra
