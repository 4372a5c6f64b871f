#include "core/text/dateformatters.h"

#include "core/text/isodate.h"

#include <QtDebug>

#include <unicode/dtptngen.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

namespace tovra {

namespace {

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
        if (zone && *zone != icu::TimeZone::getUnknown())
            return zone;
        qWarning("unknown time zone %s; using the system time zone", qPrintable(timeZoneID));
    }
    return std::unique_ptr<icu::TimeZone>(icu::TimeZone::createDefault());
}

} // namespace

struct DateFormatter::ICU
{
    std::unique_ptr<icu::SimpleDateFormat> format;
};

DateFormatter::DateFormatter(Form form, const QString &patternOrTemplate)
    : DateFormatter(form, patternOrTemplate, QString(), QString())
{}

DateFormatter::DateFormatter(Form form, const QString &patternOrTemplate, const QString &localeName,
                             const QString &timeZoneID)
    : m_form(form)
{
    if (form == Form::ISO8601) {
        // Described in ICU's pattern language for diagnostics; formatISODate() does the work.
        m_pattern = QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'");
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
    m_timeZoneID = zoneID(*zone);
    icuFormat->adoptTimeZone(zone.release());

    m_icu = std::make_unique<ICU>();
    m_icu->format = std::move(icuFormat);
}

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
        std::lock_guard lock(m_mutex);
        m_icu->format->format(instant, text, nullptr, status);
    }
    if (U_FAILURE(status))
        return QString();
    return fromICU(text);
}

QString DateFormatter::icuLocaleName(const QLocale &locale)
{
    if (locale.language() == QLocale::C)
        return QStringLiteral("en_US_POSIX");
    // name() is language_territory only. Keep the script where it is not the one the language and
    // territory imply (Serbian in Latin script), since ICU would otherwise assume the usual one.
    QString name = locale.name();
    const QLocale usual(locale.language(), locale.territory());
    if (locale.script() != QLocale::AnyScript && locale.script() != usual.script()) {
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

namespace {

// The shared formatters are never destroyed: code that runs while the process exits (the debug
// log's last entries) may still format a time after static destructors have started.
const DateFormatter &shared(DateFormatter::Form form, const QString &text)
{
    return *new DateFormatter(form, text);
}

} // namespace

const DateFormatter &time()
{
    static const DateFormatter &instance = shared(DateFormatter::Form::Pattern, QStringLiteral("HH:mm"));
    return instance;
}

const DateFormatter &timeMillis()
{
    static const DateFormatter &instance = shared(DateFormatter::Form::Pattern, QStringLiteral("HH:mm:ss.SSS"));
    return instance;
}

const DateFormatter &monthDayTime()
{
    static const DateFormatter &instance = shared(DateFormatter::Form::Pattern, QStringLiteral("M/d HH:mm"));
    return instance;
}

const DateFormatter &dateTime()
{
    static const DateFormatter &instance = shared(DateFormatter::Form::Pattern, QStringLiteral("yyyy-MM-dd HH:mm"));
    return instance;
}

const DateFormatter &dateTimeSeconds()
{
    static const DateFormatter &instance = shared(DateFormatter::Form::Pattern, QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    return instance;
}

const DateFormatter &dayWithWeekday()
{
    static const DateFormatter &instance = shared(DateFormatter::Form::Template, QStringLiteral("MdEEE"));
    return instance;
}

const DateFormatter &yearMonth()
{
    static const DateFormatter &instance = shared(DateFormatter::Form::Template, QStringLiteral("yMMMM"));
    return instance;
}

const DateFormatter &fullDateTime()
{
    static const DateFormatter &instance = shared(DateFormatter::Form::Template, QStringLiteral("yMMMdEEEHm"));
    return instance;
}

const DateFormatter &iso8601()
{
    static const DateFormatter &instance = shared(DateFormatter::Form::ISO8601, QString());
    return instance;
}

} // namespace DateFormatters

} // namespace tovra
