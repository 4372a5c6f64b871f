/*
 * Checks the text that DateFormatter, the shared DateFormatters accessors and TimeOfDayStamp give
 * for known instants in chosen zones and locales. Data tables feed fixed UTC instants through the
 * formatters, and the results are compared with literal text, with formatISODate or with Qt's own
 * time-zone conversion. The tests lean on process-wide state: the TZ variable, the default QLocale
 * and the language held by Catalogue. initTestCase sets the first two before a formatter exists,
 * and a test that changes the locale or the language puts it back before it compares, so the later
 * tests still find Japanese text on Tokyo time.
 */
#include "core/text/catalogue.h"
#include "core/text/dateformatters.h"
#include "core/text/isodate.h"
#include "testsupport.h"

#include <QTest>
#include <QTimeZone>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

using namespace tovra;

namespace {

using Form = DateFormatter::Form;
using Accessor = const DateFormatter &(*)();

// Tokyo: Monday 14 Dec 2026 08:05:07.042. UTC and New York: still Sunday the 13th.
QDateTime decemberInstant()
{
    // Nine hours on, this is 08:05 on the 14th in Tokyo; five hours back, it is 18:05 on the 13th
    // in New York. Hour, date and weekday can therefore each give away a wrong zone.
    return QDateTime(QDate(2026, 12, 13), QTime(23, 5, 7, 42), Qt::UTC);
}

// New York on summer time (UTC-4): Tuesday 30 June 2026 23:30:00.999, a day before Tokyo and UTC.
QDateTime julyInstant()
{
    // Here even the month depends on the zone: 03:30 UTC less four hours is 23:30 on 30 June. The
    // 999 milliseconds would show a formatter that rounds, since the text would then move on to
    // 23:30:01.
    return QDateTime(QDate(2026, 7, 1), QTime(3, 30, 0, 999), Qt::UTC);
}

// Single-digit month and day, and a millisecond value that needs padding.
QDateTime marchInstant()
{
    // In Tokyo this is 05:06:05.007 on 5 March, so both the day and the hour change and stay
    // single-digit numbers.
    return QDateTime(QDate(2026, 3, 4), QTime(20, 6, 5, 7), Qt::UTC);
}

} // namespace

// QTest columns hold their values by meta type, so both types are declared for use in the tables.
// The macro specialises a global template and so has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(Form)
Q_DECLARE_METATYPE(Accessor)

class TestDateFormatters : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs the slots in the order they are declared, after initTestCase, and takes the
    // rows of a test from the slot with the same name plus _data.
    void initTestCase();
    void formats_data();
    void formats();
    void sharedFormatters_data();
    void sharedFormatters();
    void sharedFormattersKeepTheirCreationLocale();
    void sharedFormattersFollowTheInterfaceLanguage_data();
    void sharedFormattersFollowTheInterfaceLanguage();
    void interfaceLocale_data();
    void interfaceLocale();
    void icuLocaleName_data();
    void icuLocaleName();
    void nothingToFormat_data();
    void nothingToFormat();
    void unknownTimeZoneFallsBackToTheSystemZone();
    void concurrentFormatting();
    void timeOfDayStampIsTheFormattersText_data();
    void timeOfDayStampIsTheFormattersText();
};

void TestDateFormatters::initTestCase()
{
    // The system zone and the user's locale of the shared formatters: both must be in place
    // before ICU first reads the default zone and before the first shared formatter exists.
    tovra::test::setEnv("TZ", QStringLiteral("Asia/Tokyo"));
    // A formatter made without a locale is expected to use this default, and the kanji in the
    // shared formatters' expected text agrees with it.
    QLocale::setDefault(QLocale(QLocale::Japanese, QLocale::Japan));
    // A formatter made without a zone reports the system zone. If TZ had no effect the run stops
    // here, because Qt Test skips the tests once initTestCase has failed, instead of showing odd
    // hours later on.
    QCOMPARE(DateFormatter(Form::Pattern, QStringLiteral("HH")).timeZoneID(), QStringLiteral("Asia/Tokyo"));
}

// A row holds what the formatter is made from, the instant, the pattern it should report and the
// text it should give. For Form::Pattern the reported pattern is the text passed in; for
// Form::Template it is what the locale makes of the requested fields; for Form::ISO8601 the text
// is empty and the pattern is fixed.
void TestDateFormatters::formats_data()
{
    QTest::addColumn<Form>("form");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("zone");
    QTest::addColumn<QDateTime>("instant");
    QTest::addColumn<QString>("expectedPattern");
    QTest::addColumn<QString>("expected");

    const QString tokyo = QStringLiteral("Asia/Tokyo");
    const QString utc = QStringLiteral("UTC");
    const QString newYork = QStringLiteral("America/New_York");
    const QString ja = QStringLiteral("ja_JP");
    const QString en = QStringLiteral("en_US");
    const QString hhmm = QStringLiteral("HH:mm");
    const QString millis = QStringLiteral("HH:mm:ss.SSS");
    const QString monthDay = QStringLiteral("M/d HH:mm");
    const QString dateTime = QStringLiteral("yyyy-MM-dd HH:mm");
    const QString seconds = QStringLiteral("yyyy-MM-dd HH:mm:ss");
    // T and Z are quoted and so are plain letters in the output. The Z claims UTC whatever zone
    // was asked for, which is why the ISO rows expect UTC hours even with Tokyo or New York.
    const QString iso = QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'");
    const QDateTime december = decemberInstant();
    const QDateTime july = julyInstant();
    const QDateTime march = marchInstant();

    // Fixed patterns follow the zone they were made for, across the date line.
    QTest::newRow("time tokyo") << Form::Pattern << hhmm << en << tokyo << december << hhmm << "08:05";
    QTest::newRow("time utc") << Form::Pattern << hhmm << en << utc << december << hhmm << "23:05";
    QTest::newRow("timeMillis tokyo") << Form::Pattern << millis << en << tokyo << december << millis << "08:05:07.042";
    QTest::newRow("timeMillis utc") << Form::Pattern << millis << en << utc << december << millis << "23:05:07.042";
    QTest::newRow("timeMillis pads") << Form::Pattern << millis << ja << utc << march << millis << "20:06:05.007";
    QTest::newRow("timeMillis never rounds up")
        << Form::Pattern << millis << en << newYork << july << millis << "23:30:00.999";
    QTest::newRow("monthDayTime tokyo") << Form::Pattern << monthDay << en << tokyo << december << monthDay
                                        << "12/14 08:05";
    QTest::newRow("monthDayTime utc") << Form::Pattern << monthDay << en << utc << december << monthDay
                                      << "12/13 23:05";
    // 20:06 UTC on the 4th is 05:06 on the 5th in Tokyo. Single M and d leave the month and day
    // unpadded, while HH and mm keep their leading zeros.
    QTest::newRow("monthDayTime single digits")
        << Form::Pattern << monthDay << ja << tokyo << march << monthDay << "3/5 05:06";
    QTest::newRow("dateTime tokyo") << Form::Pattern << dateTime << en << tokyo << december << dateTime
                                    << "2026-12-14 08:05";
    QTest::newRow("dateTime utc") << Form::Pattern << dateTime << en << utc << december << dateTime
                                  << "2026-12-13 23:05";
    // Summer time decides this hour: with the winter offset of five hours the text would end in
    // 22:30 instead of 23:30.
    QTest::newRow("dateTime new york summer time")
        << Form::Pattern << dateTime << ja << newYork << july << dateTime << "2026-06-30 23:30";
    QTest::newRow("dateTimeSeconds tokyo")
        << Form::Pattern << seconds << ja << tokyo << december << seconds << "2026-12-14 08:05:07";
    QTest::newRow("dateTimeSeconds utc") << Form::Pattern << seconds << ja << utc << december << seconds
                                         << "2026-12-13 23:05:07";

    // Templates: the locale chooses order, separators and names.
    QTest::newRow("dayWithWeekday ja") << Form::Template << QStringLiteral("MdEEE") << ja << tokyo << december
                                       << QStringLiteral("M/d(EEE)") << "12/14(月)";
    QTest::newRow("dayWithWeekday en_US") << Form::Template << QStringLiteral("MdEEE") << en << tokyo << december
                                          << QStringLiteral("EEE, M/d") << "Mon, 12/14";
    // Just the zone differs from the row above, yet weekday and day both change, so the weekday
    // has to be worked out from the local date and not from the instant's UTC date in general.
    QTest::newRow("dayWithWeekday en_US utc") << Form::Template << QStringLiteral("MdEEE") << en << utc << december
                                              << QStringLiteral("EEE, M/d") << "Sun, 12/13";
    // MMMM asks for the long month name, but Japanese writes the month as a number followed by 月,
    // so the resolved pattern has a single M.
    QTest::newRow("yearMonth ja") << Form::Template << QStringLiteral("yMMMM") << ja << tokyo << december
                                  << QStringLiteral("y年M月") << "2026年12月";
    QTest::newRow("yearMonth en_US") << Form::Template << QStringLiteral("yMMMM") << en << tokyo << december
                                     << QStringLiteral("MMMM y") << "December 2026";
    QTest::newRow("yearMonth en_US new york") << Form::Template << QStringLiteral("yMMMM") << en << newYork << july
                                              << QStringLiteral("MMMM y") << "June 2026";
    QTest::newRow("fullDateTime ja") << Form::Template << QStringLiteral("yMMMdEEEHm") << ja << tokyo << december
                                     << QStringLiteral("y年M月d日(EEE) H:mm") << "2026年12月14日(月) 8:05";
    // The H in the template asks for the 24-hour clock, which en_US resolves to HH and Japanese to
    // H. The same instant therefore reads 08:05 here and 8:05 in the row above.
    QTest::newRow("fullDateTime en_US") << Form::Template << QStringLiteral("yMMMdEEEHm") << en << tokyo << december
                                        << QStringLiteral("EEE, MMM d, y, HH:mm") << "Mon, Dec 14, 2026, 08:05";
    // A morning hour could not tell the two clocks apart by its number; 18:05 can, as a 12-hour
    // clock would show 6:05.
    QTest::newRow("fullDateTime en_US evening stays 24-hour")
        << Form::Template << QStringLiteral("yMMMdEEEHm") << en << newYork << december
        << QStringLiteral("EEE, MMM d, y, HH:mm") << "Sun, Dec 13, 2026, 18:05";

    // ISO 8601 is the same text whatever the zone and locale.
    QTest::newRow("iso8601 tokyo ja") << Form::ISO8601 << QString() << ja << tokyo << december << iso
                                      << "2026-12-13T23:05:07Z";
    QTest::newRow("iso8601 utc en_US") << Form::ISO8601 << QString() << en << utc << december << iso
                                       << "2026-12-13T23:05:07Z";
    // The date stays 1 July although New York is still on 30 June at this instant.
    QTest::newRow("iso8601 new york") << Form::ISO8601 << QString() << en << newYork << july << iso
                                      << "2026-07-01T03:30:00Z";
}

// Compares the resolved pattern as well as the text, because one instant can hide a wrong pattern:
// M/d and MM/dd both give 12/14 for the December instant.
void TestDateFormatters::formats()
{
    QFETCH(Form, form);
    QFETCH(QString, text);
    QFETCH(QString, locale);
    QFETCH(QString, zone);
    QFETCH(QDateTime, instant);
    QFETCH(QString, expectedPattern);
    QFETCH(QString, expected);

    const DateFormatter formatter(form, text, locale, zone);
    QCOMPARE(formatter.pattern(), expectedPattern);
    QCOMPARE(formatter.format(instant), expected);
    // The same instant given in another zone is the same instant.
    QCOMPARE(formatter.format(instant.toTimeZone(QTimeZone("Pacific/Auckland"))), expected);
    // The ISO rows pass a locale and a zone that must not matter, so what the formatter reports
    // for them is left unchecked. Its text has to agree with formatISODate instead, which keeps
    // the two ways of writing ISO dates in step.
    if (form == Form::ISO8601) {
        QCOMPARE(formatter.format(instant), formatISODate(instant));
    } else {
        QCOMPARE(formatter.localeName(), locale);
        QCOMPARE(formatter.timeZoneID(), zone);
    }
}

// The column holds the accessor function and not a formatter, so the test can call it twice and
// compare the addresses it gets.
void TestDateFormatters::sharedFormatters_data()
{
    QTest::addColumn<Accessor>("accessor");
    QTest::addColumn<QString>("expectedPattern");
    QTest::addColumn<QString>("expected");

    // In this process the system zone is Tokyo and the user's locale Japanese (initTestCase).
    QTest::newRow("time") << &DateFormatters::time << "HH:mm"
                          << "08:05";
    QTest::newRow("timeMillis") << &DateFormatters::timeMillis << "HH:mm:ss.SSS"
                                << "08:05:07.042";
    QTest::newRow("monthDayTime") << &DateFormatters::monthDayTime << "M/d HH:mm"
                                  << "12/14 08:05";
    QTest::newRow("dateTime") << &DateFormatters::dateTime << "yyyy-MM-dd HH:mm"
                              << "2026-12-14 08:05";
    QTest::newRow("dateTimeSeconds") << &DateFormatters::dateTimeSeconds << "yyyy-MM-dd HH:mm:ss"
                                     << "2026-12-14 08:05:07";
    QTest::newRow("dayWithWeekday") << &DateFormatters::dayWithWeekday << "M/d(EEE)"
                                    << "12/14(月)";
    QTest::newRow("yearMonth") << &DateFormatters::yearMonth << "y年M月"
                               << "2026年12月";
    // The Japanese pattern has a single H, so the hour is 8:05 here but 08:05 in the rows whose
    // patterns are fixed to HH.
    QTest::newRow("fullDateTime") << &DateFormatters::fullDateTime << "y年M月d日(EEE) H:mm"
                                  << "2026年12月14日(月) 8:05";
    QTest::newRow("iso8601") << &DateFormatters::iso8601 << "yyyy-MM-dd'T'HH:mm:ss'Z'"
                             << "2026-12-13T23:05:07Z";
}

void TestDateFormatters::sharedFormatters()
{
    QFETCH(Accessor, accessor);
    QFETCH(QString, expectedPattern);
    QFETCH(QString, expected);

    const DateFormatter &formatter = accessor();
    // Equal addresses show that the accessor hands out one kept object as long as the language
    // stays the same, rather than building a formatter for each call.
    QCOMPARE(&accessor(), &formatter);
    QCOMPARE(formatter.pattern(), expectedPattern);
    QCOMPARE(formatter.format(decemberInstant()), expected);
    if (formatter.form() != Form::ISO8601) {
        QCOMPARE(formatter.localeName(), QStringLiteral("ja_JP"));
        QCOMPARE(formatter.timeZoneID(), QStringLiteral("Asia/Tokyo"));
    }
}

// Changing the default QLocale must reach formatters made afterwards and leave an existing shared
// one alone. Both are asked for the same year and month while the default is English: the new one
// answers December 2026, the shared one 2026年12月.
void TestDateFormatters::sharedFormattersKeepTheirCreationLocale()
{
    // This call also makes sure that the shared formatter exists before the default changes, even
    // when this test is run on its own.
    const QString japanese = DateFormatters::yearMonth().format(decemberInstant());
    QCOMPARE(japanese, QStringLiteral("2026年12月"));

    // A default-constructed QLocale is a copy of the current default, kept here to be put back
    // below.
    const QLocale before;
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    const DateFormatter fresh(Form::Template, QStringLiteral("yMMMM"));
    const QString freshText = fresh.format(decemberInstant());
    const QString sharedText = DateFormatters::yearMonth().format(decemberInstant());
    // The default goes back before the first comparison: a failing QCOMPARE returns from the
    // function at once and would leave the later tests with an English default.
    QLocale::setDefault(before);

    QCOMPARE(fresh.localeName(), QStringLiteral("en_US"));
    QCOMPARE(freshText, QStringLiteral("December 2026"));
    QCOMPARE(sharedText, japanese);
}

void TestDateFormatters::sharedFormattersFollowTheInterfaceLanguage_data()
{
    QTest::addColumn<Accessor>("accessor");
    QTest::addColumn<QString>("japanese");
    QTest::addColumn<QString>("english");
    // The user's locale is Japanese (initTestCase); the interface language decides.
    QTest::newRow("yearMonth") << &DateFormatters::yearMonth << "2026年12月"
                               << "December 2026";
    QTest::newRow("dayWithWeekday") << &DateFormatters::dayWithWeekday << "12/14(月)"
                                    << "Mon, 12/14";
    QTest::newRow("fullDateTime") << &DateFormatters::fullDateTime << "2026年12月14日(月) 8:05"
                                  << "Mon, Dec 14, 2026, 08:05";
    // HH:mm gives the same digits in both languages, so for this row it is the locale name that
    // shows whether the accessor switched formatters.
    QTest::newRow("time: digits alike") << &DateFormatters::time << "08:05"
                                        << "08:05";
}

// Takes one accessor from Japanese to English and back. The accessor is called again after each
// switch, since it is the call that picks the formatter for the current language.
void TestDateFormatters::sharedFormattersFollowTheInterfaceLanguage()
{
    QFETCH(Accessor, accessor);
    QFETCH(QString, japanese);
    QFETCH(QString, english);
    QCOMPARE(accessor().format(decemberInstant()), japanese);
    QVERIFY(Catalogue::setEnglish(true));
    // Text and locale name are gathered while the interface is English and compared after the
    // switch back, so that a failed comparison cannot leave English set for the following tests.
    const QString inEnglish = accessor().format(decemberInstant());
    const QString localeName = accessor().localeName();
    QVERIFY(Catalogue::setEnglish(false));
    QCOMPARE(inEnglish, english);
    // The user's locale is Japanese and names no English-speaking territory, so the English
    // interface falls back to en_US.
    QCOMPARE(localeName, QStringLiteral("en_US"));
    // Back in Japanese: the Japanese formatter, as it was.
    QCOMPARE(accessor().format(decemberInstant()), japanese);
    QCOMPARE(accessor().localeName(), QStringLiteral("ja_JP"));
}

// The user's locale counts when its language is that of the interface, which keeps en_GB for a
// British user. Otherwise the interface language brings its own default: en_US for English, ja_JP
// for Japanese.
void TestDateFormatters::interfaceLocale_data()
{
    QTest::addColumn<bool>("english");
    QTest::addColumn<QLocale>("user");
    QTest::addColumn<QString>("expected");
    QTest::newRow("English interface, Japanese locale")
        << true << QLocale(QLocale::Japanese, QLocale::Japan) << "en_US";
    QTest::newRow("English interface, British locale")
        << true << QLocale(QLocale::English, QLocale::UnitedKingdom) << "en_GB";
    QTest::newRow("Japanese interface, Japanese locale")
        << false << QLocale(QLocale::Japanese, QLocale::Japan) << "ja_JP";
    QTest::newRow("Japanese interface, American locale")
        << false << QLocale(QLocale::English, QLocale::UnitedStates) << "ja_JP";
    // The C locale does not count as English here and gets the plain default, unlike in
    // icuLocaleName, where it becomes en_US_POSIX.
    QTest::newRow("English interface, C locale") << true << QLocale::c() << "en_US";
}

// Language and user locale are both arguments, so these cases need no change to the process's own
// settings.
void TestDateFormatters::interfaceLocale()
{
    QFETCH(bool, english);
    QFETCH(QLocale, user);
    QFETCH(QString, expected);
    QCOMPARE(DateFormatters::localeName(english, user), expected);
}

void TestDateFormatters::icuLocaleName_data()
{
    QTest::addColumn<QLocale>("locale");
    QTest::addColumn<QString>("expected");

    QTest::newRow("ja_JP") << QLocale(QLocale::Japanese, QLocale::Japan) << "ja_JP";
    QTest::newRow("en_US") << QLocale(QLocale::English, QLocale::UnitedStates) << "en_US";
    QTest::newRow("C") << QLocale::c() << "en_US_POSIX";
    // Traditional Han is the script ICU assumes for Taiwan, so zh_TW already says it and the name
    // stays short.
    QTest::newRow("usual script left out")
        << QLocale(QLocale::Chinese, QLocale::TraditionalHanScript, QLocale::Taiwan) << "zh_TW";
    // Serbian is assumed to be in Cyrillic when no script is named. Dropping Latn would turn month
    // and weekday names into the other alphabet.
    QTest::newRow("unusual script kept") << QLocale(QLocale::Serbian, QLocale::LatinScript, QLocale::Serbia)
                                         << "sr_Latn_RS";
    // zh_HK alone would mean Traditional Han, so the simplified script has to be spelled out.
    QTest::newRow("unusual script of a territory")
        << QLocale(QLocale::Chinese, QLocale::SimplifiedHanScript, QLocale::HongKong) << "zh_Hans_HK";
}

void TestDateFormatters::icuLocaleName()
{
    QFETCH(QLocale, locale);
    QFETCH(QString, expected);
    QCOMPARE(DateFormatter::icuLocaleName(locale), expected);
}

// Two reasons for having no text: an instant that is invalid, tried with each form, and a pattern
// that ICU does not accept, tried with a valid instant.
void TestDateFormatters::nothingToFormat_data()
{
    QTest::addColumn<Form>("form");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QDateTime>("instant");

    QTest::newRow("invalid date, pattern") << Form::Pattern << "yyyy-MM-dd" << QDateTime();
    QTest::newRow("invalid date, template") << Form::Template << "yMMMM" << QDateTime();
    QTest::newRow("invalid date, iso8601") << Form::ISO8601 << QString() << QDateTime();
    // ICU refuses unquoted letters that are not fields; no half-formatted text comes out.
    QTest::newRow("unknown pattern letter") << Form::Pattern << "yyyy p" << decemberInstant();
}

void TestDateFormatters::nothingToFormat()
{
    QFETCH(Form, form);
    QFETCH(QString, text);
    QFETCH(QDateTime, instant);

    const DateFormatter formatter(form, text, QStringLiteral("en_US"), QStringLiteral("UTC"));
    const QString result = formatter.format(instant);
    QVERIFY2(result.isEmpty(), qPrintable(result));
    // Stricter than the check above: an empty but non-null string would pass isEmpty. Callers can
    // thus tell "nothing to format" by isNull.
    QVERIFY(result.isNull());
}

void TestDateFormatters::unknownTimeZoneFallsBackToTheSystemZone()
{
    // Announces the warning before the constructor that prints it. Qt Test also fails the test
    // when an announced message never arrives, so this checks the warning as well as hiding it.
    QTest::ignoreMessage(QtWarningMsg, "unknown time zone Not/A_Zone; using the system time zone");
    const DateFormatter formatter(Form::Pattern, QStringLiteral("yyyy-MM-dd HH:mm"), QStringLiteral("en_US"),
                                  QStringLiteral("Not/A_Zone"));
    // The formatter reports the zone it really uses, not the unknown name it was given.
    QCOMPARE(formatter.timeZoneID(), QStringLiteral("Asia/Tokyo"));
    QCOMPARE(formatter.format(decemberInstant()), QStringLiteral("2026-12-14 08:05"));
}

void TestDateFormatters::concurrentFormatting()
{
    // Each thread formats its own instants through the same formatters (and a stamp, whose kept
    // offset moves with every thread's instants) at the same time, so any state shared between
    // calls would show up as text of another thread's instant. The expected text comes from Qt's
    // time-zone code, independent of ICU.
    const DateFormatter newYork(Form::Pattern, QStringLiteral("yyyy-MM-dd HH:mm:ss.SSS"), QStringLiteral("en_US"),
                                QStringLiteral("America/New_York"));
    const DateFormatter &tokyo = DateFormatters::timeMillis();
    const DateFormatter &iso = DateFormatters::iso8601();
    const TimeOfDayStamp newYorkStamp(QStringLiteral("America/New_York"));

    constexpr int threadCount = 8;
    constexpr int perThread = 1500;
    // The 12,000 instants of all threads together, one stride apart, cover about 1,100 days from
    // here, so New York's clock changes of 2024 to 2026 lie within them.
    const qint64 start = QDateTime(QDate(2024, 1, 1), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch();
    constexpr qint64 stride = 7'919'117; // about 2.2 hours, so hours, days and DST all move

    const QTimeZone nyZone("America/New_York");
    const QTimeZone tokyoZone("Asia/Tokyo");
    std::atomic<int> mismatches{0};
    std::mutex firstMutex;
    QString first;
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                // The threads take turns along the line of instants: thread 0 gets numbers 0, 8,
                // 16 and thread 1 gets 1, 9, 17. No instant is used twice, so text from another
                // thread's instant differs from the expected text.
                const QDateTime instant =
                    QDateTime::fromMSecsSinceEpoch(start + (qint64(i) * threadCount + t) * stride, Qt::UTC);
                // The order here must match that of want below, as the two arrays are compared
                // index by index.
                const QString got[] = {newYork.format(instant), tokyo.format(instant), iso.format(instant),
                                       newYorkStamp.format(instant.toMSecsSinceEpoch())};
                // Qt writes milliseconds as zzz where ICU patterns have SSS; both give three
                // digits.
                const QString want[] = {instant.toTimeZone(nyZone).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")),
                                        instant.toTimeZone(tokyoZone).toString(QStringLiteral("HH:mm:ss.zzz")),
                                        formatISODate(instant),
                                        instant.toTimeZone(nyZone).toString(QStringLiteral("HH:mm:ss.zzz"))};
                for (int k = 0; k < 4; ++k) {
                    // Mismatches are counted instead of checked with QCOMPARE, which would merely
                    // return from the lambda. fetch_add gives the count before the addition, so a
                    // single thread sees 0 and keeps its text as the example.
                    if (got[k] != want[k] && mismatches.fetch_add(1) == 0) {
                        std::lock_guard lock(firstMutex);
                        first = got[k] + QStringLiteral(" instead of ") + want[k];
                    }
                }
            }
        });
    }
    // Once the threads are joined, their writes to first are visible here and it can be read
    // without the mutex.
    for (auto &thread : threads)
        thread.join();
    QVERIFY2(mismatches.load() == 0,
             qPrintable(QStringLiteral("%1 wrong, first: %2").arg(mismatches.load()).arg(first)));
}

void TestDateFormatters::timeOfDayStampIsTheFormattersText_data()
{
    QTest::addColumn<QString>("zone"); // empty: the system zone (Tokyo in this process)
    QTest::addColumn<int>("fromYear");
    QTest::addColumn<int>("toYear");

    QTest::newRow("Berlin") << QStringLiteral("Europe/Berlin") << 2025 << 2027;
    QTest::newRow("New York") << QStringLiteral("America/New_York") << 2025 << 2027;
    // The clock moves by 30 minutes here, which a stamp reckoning in whole hours would get wrong.
    QTest::newRow("Lord Howe: half an hour of summer time") << QStringLiteral("Australia/Lord_Howe") << 2025 << 2027;
    QTest::newRow("Chatham: +12:45 and +13:45") << QStringLiteral("Pacific/Chatham") << 2025 << 2027;
    QTest::newRow("St John's: -3:30 and -2:30") << QStringLiteral("America/St_Johns") << 2025 << 2027;
    // No transitions fall in this row, so the check at the end of the test leaves Kolkata out.
    QTest::newRow("Kolkata: +5:30, no summer time") << QStringLiteral("Asia/Kolkata") << 2025 << 2026;
    QTest::newRow("São Paulo: the last summer time") << QStringLiteral("America/Sao_Paulo") << 2018 << 2020;
    // Instants before 1970 are negative millisecond counts. One millisecond before the epoch is
    // 23:59:59.999 UTC of the day before, so the time of day has to be rounded down and not
    // towards zero.
    QTest::newRow("London before 1970: British Standard Time") << QStringLiteral("Europe/London") << 1967 << 1972;
    QTest::newRow("UTC") << QStringLiteral("UTC") << 2026 << 2027;
    QTest::newRow("system zone") << QString() << 2026 << 2027;
}

void TestDateFormatters::timeOfDayStampIsTheFormattersText()
{
    // The stamp's text is the formatter's for every instant, across the zone's transitions, an
    // instant at each of them and either side of it, forward through the years and back again
    // (the offset it keeps must follow both ways).
    QFETCH(QString, zone);
    QFETCH(int, fromYear);
    QFETCH(int, toYear);
    const DateFormatter formatter(Form::Pattern, QStringLiteral("HH:mm:ss.SSS"), QStringLiteral("en_US"), zone);
    // Formatter and stamp get the same zone string, and an empty one must mean the system zone to
    // both.
    const TimeOfDayStamp stamp(zone);

    const QDateTime from(QDate(fromYear, 1, 1), QTime(0, 0), Qt::UTC);
    const QDateTime to(QDate(toYear, 1, 1), QTime(0, 0), Qt::UTC);
    QList<qint64> instants;
    constexpr qint64 stride = 7'919'117; // about 2.2 hours, so hours, days and transitions all move
    for (qint64 ms = from.toMSecsSinceEpoch(); ms < to.toMSecsSinceEpoch(); ms += stride)
        instants.append(ms);
    int transitions = 0;
    // An empty name does not give QTimeZone the system zone, so that row runs on the evenly spaced
    // instants alone.
    if (!zone.isEmpty()) {
        for (const QTimeZone::OffsetData &transition : QTimeZone(zone.toUtf8()).transitions(from, to)) {
            const qint64 at = transition.atUtc.toMSecsSinceEpoch();
            // The last millisecond of the old offset, the first of the new one and an hour to
            // either side: a stamp that changes its offset one millisecond early or late is
            // caught.
            instants << at - 3'600'000 << at - 1 << at << at + 1 << at + 3'600'000;
            ++transitions;
        }
        // The instants around transitions were appended behind the evenly spaced ones. Sorting
        // makes the walk run steadily forward, and its reverse steadily backward.
        std::sort(instants.begin(), instants.end());
    }
    QList<qint64> back(instants.crbegin(), instants.crend());
    int wrong = 0;
    QString first;
    // One stamp serves both walks, so the walk back starts with the offset left over from the
    // latest instant and has to undo each change on the way.
    for (const QList<qint64> *walk : {&instants, &back}) {
        for (const qint64 ms : *walk) {
            const QString want = formatter.format(QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC));
            const QString got = stamp.format(ms);
            // wrong goes up just for mismatches, and the first of them is kept for the message.
            // Thousands of instants are checked without stopping at the first bad one.
            if (got != want && wrong++ == 0)
                first = QStringLiteral("%1 at %2 instead of %3").arg(got).arg(ms).arg(want);
        }
    }
    QVERIFY2(wrong == 0, qPrintable(QStringLiteral("%1 wrong, first: %2").arg(wrong).arg(first)));
    // Guards against a test that proves nothing: without transition data the stamp would never
    // have to change its offset. UTC and the empty zone have no slash and are exempt.
    if (zone.contains(u'/') && !zone.contains(QLatin1String("Kolkata")))
        QVERIFY(transitions > 0); // the years chosen hold transitions to cross
}

// Runs on a QCoreApplication, so no display is needed. The moc file is included below because the
// Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestDateFormatters)
#include "tst_dateformatters.moc"
