/*
 * Turns instants into text, through ICU for patterns and locale templates, through formatISODate()
 * for the ISO form, and by plain arithmetic for the time-of-day stamp. A DateFormatter settles its
 * pattern, locale and zone in the constructor and afterwards only formats; TimeOfDayStamp
 * remembers the zone's offset together with the span in which it holds. The functions in
 * DateFormatters hand out shared formatters and ask Catalogue::isEnglish() at each call, so a
 * switch of language shows from the next call on. A mutex in each object guards the ICU format or
 * the remembered offset.
 */
#include "core/text/dateformatters.h"

#include "core/text/catalogue.h"
#include "core/text/isodate.h"

#include <QtDebug>

#include <unicode/basictz.h>
#include <unicode/dtptngen.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/tztrans.h>
#include <unicode/unistr.h>

#include <atomic>
#include <cmath>
#include <limits>

namespace tovra {

namespace {

// Both sides hold UTF-16, so the units are copied without conversion. The length is passed because
// a string view need not end in a null.
icu::UnicodeString toICU(const QString &text)
{
    return icu::UnicodeString(QStringView(text).utf16(), static_cast<int32_t>(text.size()));
}

QString fromICU(const icu::UnicodeString &text)
{
    return QString::fromUtf16(text.getBuffer(), text.length());
}

QString zoneID(const icu::TimeZone &zone)
{
    icu::UnicodeString id;
    zone.getID(id);
    return fromICU(id);
}

// The zone of timeZoneID, or the system zone when it is empty or unknown to ICU.
std::unique_ptr<icu::TimeZone> makeZone(const QString &timeZoneID)
{
    if (!timeZoneID.isEmpty()) {
        std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(toICU(timeZoneID)));
        // For a name it does not know, ICU returns its "unknown" zone, which behaves like GMT, and
        // not null; without the comparison a misspelt name would silently give GMT times.
        if (zone && *zone != icu::TimeZone::getUnknown())
            return zone;
        qWarning("unknown time zone %s; using the system time zone", qPrintable(timeZoneID));
    }
    return std::unique_ptr<icu::TimeZone>(icu::TimeZone::createDefault());
}

} // namespace

// Exists only after a complete set-up: a null m_icu tells format() that the constructor gave up.
struct DateFormatter::ICU
{
    std::unique_ptr<icu::SimpleDateFormat> format;
};

DateFormatter::DateFormatter(Form form, const QString &patternOrTemplate)
    : DateFormatter(form, patternOrTemplate, QString(), QString())
{}

// An empty locale name means the default QLocale, an empty zone the system's. Each failure logs a
// warning and returns before m_icu is set, so the object stays usable but formats everything as an
// empty string.
DateFormatter::DateFormatter(Form form, const QString &patternOrTemplate, const QString &localeName,
                             const QString &timeZoneID)
    : m_form(form)
{
    if (form == Form::ISO8601) {
        // Described in ICU's pattern language for diagnostics; formatISODate() does the work.
        m_pattern = QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'");
        // The locale name stays empty and m_icu null in this form, which is why format() tests the
        // form before it tests m_icu.
        m_timeZoneID = QStringLiteral("UTC");
        return;
    }

    m_localeName = localeName.isEmpty() ? icuLocaleName(QLocale()) : localeName;
    const icu::Locale locale(m_localeName.toUtf8().constData());

    UErrorCode status = U_ZERO_ERROR;
    if (form == Form::Template) {
        std::unique_ptr<icu::DateTimePatternGenerator> generator(
            icu::DateTimePatternGenerator::createInstance(locale, status));
        if (U_FAILURE(status) || !generator) {
            qWarning("no date pattern generator for locale %s: %s", qPrintable(m_localeName), u_errorName(status));
            return;
        }
        // A template only names the wanted fields; the locale decides their order and punctuation.
        // "MdEEE" gives "EEE, M/d" in en_US, for example.
        const icu::UnicodeString best = generator->getBestPattern(toICU(patternOrTemplate), status);
        if (U_FAILURE(status)) {
            qWarning("no date pattern for template %s in locale %s: %s", qPrintable(patternOrTemplate),
                     qPrintable(m_localeName), u_errorName(status));
            return;
        }
        m_pattern = fromICU(best);
    } else {
        m_pattern = patternOrTemplate;
    }

    auto icuFormat = std::make_unique<icu::SimpleDateFormat>(toICU(m_pattern), locale, status);
    if (U_FAILURE(status)) {
        qWarning("cannot format dates as %s in locale %s: %s", qPrintable(m_pattern), qPrintable(m_localeName),
                 u_errorName(status));
        return;
    }
    std::unique_ptr<icu::TimeZone> zone = makeZone(timeZoneID);
    // The name is read from the zone really in use, so after a fallback it is the system zone's
    // and not the one asked for. It must be read before release() empties the pointer.
    m_timeZoneID = zoneID(*zone);
    // ICU takes ownership of the zone here, hence the release().
    icuFormat->adoptTimeZone(zone.release());

    m_icu = std::make_unique<ICU>();
    m_icu->format = std::move(icuFormat);
}

// Defined where ICU is a complete type, as deleting it through the unique_ptr requires.
DateFormatter::~DateFormatter() = default;

QString DateFormatter::format(const QDateTime &dateTime) const
{
    if (!dateTime.isValid())
        return QString();
    if (m_form == Form::ISO8601)
        return formatISODate(dateTime);
    if (!m_icu)
        return QString();

    // Both count milliseconds since 1970 UTC; UDate is a double.
    const auto instant = static_cast<UDate>(dateTime.toMSecsSinceEpoch());
    icu::UnicodeString text;
    UErrorCode status = U_ZERO_ERROR;
    {
        // Formatting changes the calendar inside SimpleDateFormat, so two threads must not use the
        // same one at once.
        std::lock_guard lock(m_mutex);
        m_icu->format->format(instant, text, nullptr, status);
    }
    if (U_FAILURE(status))
        return QString();
    return fromICU(text);
}

struct TimeOfDayStamp::Zone
{
    std::unique_ptr<icu::TimeZone> zone;
};

TimeOfDayStamp::TimeOfDayStamp(const QString &timeZoneID)
    : m_zone(std::make_unique<Zone>(Zone{makeZone(timeZoneID)}))
{}

TimeOfDayStamp::~TimeOfDayStamp() = default;

// Called with m_mutex held, since it may replace the remembered offset and its span. The span
// includes m_from and excludes m_until; an instant inside it is answered without asking ICU.
qint64 TimeOfDayStamp::offsetAt(qint64 msecsSinceEpoch) const
{
    if (msecsSinceEpoch >= m_from && msecsSinceEpoch < m_until)
        return m_offset;
    const auto instant = static_cast<UDate>(msecsSinceEpoch);
    int32_t raw = 0;
    int32_t daylight = 0;
    UErrorCode status = U_ZERO_ERROR;
    // The false says that the instant is in UTC, not local time. Both parts are milliseconds: a
    // raw offset of 3,600,000 with 3,600,000 of daylight saving makes 7,200,000, two hours.
    m_zone->zone->getOffset(instant, false, raw, daylight, status);
    m_offset = U_FAILURE(status) ? 0 : qint64(raw) + daylight;
    // The offset holds from the zone's last transition up to its next one; a zone that cannot
    // say its transitions is asked at every instant.
    m_from = msecsSinceEpoch;
    // A span of one millisecond, which remains if the lookup failed or the zone is no
    // BasicTimeZone; practically every call then asks again.
    m_until = msecsSinceEpoch + 1;
    if (const auto *zone = dynamic_cast<const icu::BasicTimeZone *>(m_zone->zone.get()); zone && U_SUCCESS(status)) {
        icu::TimeZoneTransition transition;
        // A transition exactly at the instant counts as the previous one (true) and not as the
        // next (false), so the instant lies within its own span. Where there is no transition the
        // span is open on that side. Transition times are doubles, and rounding up gives the first
        // whole millisecond at or after them.
        m_from = zone->getPreviousTransition(instant, true, transition) ? qint64(std::ceil(transition.getTime()))
                                                                        : std::numeric_limits<qint64>::min();
        m_until = zone->getNextTransition(instant, false, transition) ? qint64(std::ceil(transition.getTime()))
                                                                      : std::numeric_limits<qint64>::max();
    }
    return m_offset;
}

QString TimeOfDayStamp::format(qint64 msecsSinceEpoch) const
{
    qint64 offset = 0;
    {
        // The lock covers only the shared offset; the rest works on local variables.
        std::lock_guard lock(m_mutex);
        offset = offsetAt(msecsSinceEpoch);
    }
    constexpr qint64 day = 86'400'000;
    // In C++ the remainder of a negative number is negative, so a day is added before the second
    // remainder. With offset 0, the instant -1 gives -1, then 86,399,999, which is 23:59:59.999 of
    // the day before.
    const qint64 local = ((msecsSinceEpoch + offset) % day + day) % day;
    // Fills the digits from right to left, with leading zeros: 7 in two digits becomes "07".
    const auto put = [](char16_t *at, qint64 value, int digits) {
        for (int i = digits - 1; i >= 0; --i, value /= 10)
            at[i] = char16_t(u'0' + value % 10);
    };
    // Twelve units without a terminating null, so the length is passed below. A local time of
    // 3,723,004 ms comes out as 01:02:03.004.
    char16_t text[12] = {0, 0, u':', 0, 0, u':', 0, 0, u'.', 0, 0, 0};
    put(text, local / 3'600'000, 2);
    put(text + 3, local / 60'000 % 60, 2);
    put(text + 6, local / 1000 % 60, 2);
    put(text + 9, local % 1000, 3);
    return QString(reinterpret_cast<const QChar *>(text), 12);
}

QString DateFormatter::icuLocaleName(const QLocale &locale)
{
    // Qt calls this locale "C"; ICU's counterpart is its POSIX variant of US English.
    if (locale.language() == QLocale::C)
        return QStringLiteral("en_US_POSIX");
    // name() is language_territory only. Keep the script where it is not the one the language and
    // territory imply (Serbian in Latin script), since ICU would otherwise assume the usual one.
    QString name = locale.name();
    // Built from language and territory alone, to learn which script Qt assumes for them.
    const QLocale usual(locale.language(), locale.territory());
    if (locale.script() != QLocale::AnyScript && locale.script() != usual.script()) {
        // ICU expects the script between language and territory: "sr_RS" in Latin script becomes
        // "sr_Latn_RS". Without a territory the script goes at the end.
        const qsizetype underscore = name.indexOf(u'_');
        const QString script = u'_' + QLocale::scriptToCode(locale.script());
        if (underscore < 0)
            name += script;
        else
            name.insert(underscore, script);
    }
    return name;
}

namespace DateFormatters {

// The user's own locale is used when its language matches the interface, which keeps regional
// habits: a user of en_GB gets en_GB in English but ja_JP in Japanese.
QString localeName(bool english, const QLocale &user)
{
    const QLocale::Language language = english ? QLocale::English : QLocale::Japanese;
    if (user.language() == language)
        return DateFormatter::icuLocaleName(user);
    return english ? QStringLiteral("en_US") : QStringLiteral("ja_JP");
}

namespace {

// One form in the two interface languages, each made on first use. The formatters are never
// destroyed: code that runs while the process exits (the debug log's last entries) may still
// format a time after static destructors have started.
class Shared
{
public:
    Shared(DateFormatter::Form form, QString text)
        : m_form(form)
        , m_text(std::move(text))
    {}

    const DateFormatter &get()
    {
        const bool english = Catalogue::isEnglish();
        std::atomic<const DateFormatter *> &slot = english ? m_english : m_japanese;
        // The usual path takes no lock. The acquire pairs with the release in the store below, so
        // a thread that sees the pointer also sees the finished formatter.
        if (const DateFormatter *made = slot.load(std::memory_order_acquire))
            return *made;
        std::lock_guard lock(m_mutex);
        // Another thread may have made the formatter while this one waited for the mutex; without
        // this second look it would be made twice.
        if (const DateFormatter *made = slot.load(std::memory_order_relaxed))
            return *made;
        // The empty zone is resolved now, so this formatter keeps the system time zone found at
        // its first use.
        const auto *made = new DateFormatter(
            m_form, m_text, m_form == DateFormatter::Form::ISO8601 ? QString() : localeName(english), QString());
        slot.store(made, std::memory_order_release);
        return *made;
    }

private:
    const DateFormatter::Form m_form;
    const QString m_text;
    std::mutex m_mutex;
    std::atomic<const DateFormatter *> m_english{nullptr};
    std::atomic<const DateFormatter *> m_japanese{nullptr};
};

// Returns a reference to a heap object, so the static references below have no destructor to run
// at exit.
Shared &shared(DateFormatter::Form form, const char *text)
{
    return *new Shared(form, QString::fromLatin1(text));
}

} // namespace

const DateFormatter &time()
{
    // The static is initialised once, even with several threads; get() still picks the language at
    // each call.
    static Shared &instance = shared(DateFormatter::Form::Pattern, "HH:mm");
    return instance.get();
}

const DateFormatter &timeMillis()
{
    static Shared &instance = shared(DateFormatter::Form::Pattern, "HH:mm:ss.SSS");
    return instance.get();
}

const DateFormatter &monthDayTime()
{
    static Shared &instance = shared(DateFormatter::Form::Pattern, "M/d HH:mm");
    return instance.get();
}

const DateFormatter &dateTime()
{
    static Shared &instance = shared(DateFormatter::Form::Pattern, "yyyy-MM-dd HH:mm");
    return instance.get();
}

const DateFormatter &dateTimeSeconds()
{
    static Shared &instance = shared(DateFormatter::Form::Pattern, "yyyy-MM-dd HH:mm:ss");
    return instance.get();
}

const DateFormatter &dayWithWeekday()
{
    static Shared &instance = shared(DateFormatter::Form::Template, "MdEEE");
    return instance.get();
}

const DateFormatter &yearMonth()
{
    static Shared &instance = shared(DateFormatter::Form::Template, "yMMMM");
    return instance.get();
}

const DateFormatter &fullDateTime()
{
    // The H asks for a 24-hour clock whatever the locale prefers.
    static Shared &instance = shared(DateFormatter::Form::Template, "yMMMdEEEHm");
    return instance.get();
}

const DateFormatter &iso8601()
{
    // The text is empty because the ISO form ignores it. The form looks the same in both
    // languages, yet each language gets its own object on first use.
    static Shared &instance = shared(DateFormatter::Form::ISO8601, "");
    return instance.get();
}

} // namespace DateFormatters

} // namespace tovra
