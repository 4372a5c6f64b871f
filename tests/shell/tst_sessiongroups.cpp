/*
 * Checks how saved sessions are sorted into local days and months, and that a grouping changed one
 * row at a time ends equal to one built afresh. Each expected result is a line of text made by
 * describe(), so order, counts and keys are compared together. A key is the UTC text of the
 * instant at which the local day or month begins. That is why main() fixes the time zone before a
 * test runs: the expected keys hold for Berlin only.
 */
#include "shell/sessiongroups.h"

#include <QCoreApplication>
#include <QTest>

#include <ctime>

using namespace tovra;

namespace {

QDateTime utc(const char *text)
{
    return QDateTime::fromString(QString::fromLatin1(text), Qt::ISODate).toUTC();
}

// The id depends on the title alone, so two calls with one title make rows with the same id. The
// change test relies on this to replace or remove a row of the history by naming it again.
SharedSessionRow row(const QString &title, const QDateTime &start)
{
    SessionRow made;
    // The id's text orders equal starts: the title gives it, so that the order is known.
    made.id = QUuid::createUuidV5(QUuid(), title);
    made.title = title;
    made.startedAt = start;
    return std::make_shared<const SessionRow>(made);
}

// "M:<month key>/<count>|D:<day key>/<count>|S:<title>|…", newest first.
QString describe(const QList<SessionGroups::MonthGroup> &months)
{
    QStringList out;
    for (const SessionGroups::MonthGroup &month : months) {
        // The month's count is a field of its own, unlike the day's, which is read from its list.
        // Printing it shows up a count that no longer fits the rows.
        out << QStringLiteral("M:%1/%2").arg(month.key).arg(month.count);
        for (const SessionGroups::DayGroup &day : month.days) {
            out << QStringLiteral("D:%1/%2").arg(day.key).arg(day.sessions.size());
            for (const SharedSessionRow &session : day.sessions)
                out << QStringLiteral("S:") + session->title;
        }
    }
    return out.join(u'|');
}

} // namespace

// The day and month grouping of the saved sessions on its own, in a time zone whose clock
// changes (Berlin: +01:00 in winter, +02:00 from the last Sunday of March to the last of October).
class TestSessionGroups : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void dayAndMonthOfAnInstant_data();
    void dayAndMonthOfAnInstant();
    void oneChangeTouchesItsMonths_data();
    void oneChangeTouchesItsMonths();
};

void TestSessionGroups::initTestCase()
{
    // Pins the text form of a key, which the expected values below are written in: UTC, to the
    // second, whatever the default locale.
    QCOMPARE(SessionGroups::key(utc("2026-03-28T23:00:00Z")), QStringLiteral("2026-03-28T23:00:00Z"));
}

void TestSessionGroups::dayAndMonthOfAnInstant_data()
{
    QTest::addColumn<QDateTime>("instant");
    QTest::addColumn<QString>("day"); // the key of its local day
    QTest::addColumn<QString>("month"); // the key of its local month
    // 11:00Z is 12:00 in Berlin. That day began at 00:00+01:00, which is 23:00Z on the 9th, and
    // the month at 23:00Z on 31 January.
    QTest::newRow("winter noon") << utc("2026-02-10T11:00:00Z") << "2026-02-09T23:00:00Z"
                                 << "2026-01-31T23:00:00Z";
    QTest::newRow("local midnight is the new day") << utc("2026-02-09T23:00:00Z") << "2026-02-09T23:00:00Z"
                                                   << "2026-01-31T23:00:00Z";
    QTest::newRow("a second before local midnight") << utc("2026-02-09T22:59:59Z") << "2026-02-08T23:00:00Z"
                                                    << "2026-01-31T23:00:00Z";
    // The instant is at +02:00 but its midnight was still at +01:00, so the day begins at 23:00Z.
    // Using the instant's own offset would give 22:00Z.
    QTest::newRow("the day the clock goes forward begins in winter time")
        << utc("2026-03-29T12:00:00Z") << "2026-03-28T23:00:00Z"
        << "2026-02-28T23:00:00Z";
    // 22:30Z is 00:30 on 30 March. The day begins at +02:00 (22:00Z), while its month began at
    // +01:00 (23:00Z).
    QTest::newRow("the day after it begins in summer time") << utc("2026-03-29T22:30:00Z") << "2026-03-29T22:00:00Z"
                                                            << "2026-02-28T23:00:00Z";
    QTest::newRow("a summer month begins in summer time") << utc("2026-04-01T08:00:00Z") << "2026-03-31T22:00:00Z"
                                                          << "2026-03-31T22:00:00Z";
    QTest::newRow("the day the clock goes back begins in summer time")
        << utc("2026-10-25T20:00:00Z") << "2026-10-24T22:00:00Z"
        << "2026-09-30T22:00:00Z";
    // 02:30 local comes twice on this day, at 00:30Z and at 01:30Z. This is the second, and it
    // belongs to the same day.
    QTest::newRow("the hour the clock repeats") << utc("2026-10-25T01:30:00Z") << "2026-10-24T22:00:00Z"
                                                << "2026-09-30T22:00:00Z";
    // 23:30Z is 00:30 on 1 January 2027, so day and month begin at the same instant and share one
    // key.
    QTest::newRow("a new year, local") << utc("2026-12-31T23:30:00Z") << "2026-12-31T23:00:00Z"
                                       << "2026-12-31T23:00:00Z";
    QTest::newRow("the old year, local") << utc("2026-12-31T22:30:00Z") << "2026-12-30T23:00:00Z"
                                         << "2026-11-30T23:00:00Z";
}

void TestSessionGroups::dayAndMonthOfAnInstant()
{
    QFETCH(QDateTime, instant);
    QFETCH(QString, day);
    QFETCH(QString, month);
    QCOMPARE(SessionGroups::key(SessionGroups::dayStart(instant)), day);
    QCOMPARE(SessionGroups::key(SessionGroups::monthStart(instant)), month);
    // A row is placed by its start alone, in the same day and month.
    const QList<SessionGroups::MonthGroup> months = SessionGroups::monthGroups({row(QStringLiteral("a"), instant)});
    QCOMPARE(describe(months), QStringLiteral("M:%1/1|D:%2/1|S:a").arg(month, day));
}

void TestSessionGroups::oneChangeTouchesItsMonths_data()
{
    // The history: b and a on 29 March (local; the clock goes forward), c on 28 March, d in
    // February. A change is a title and a new start ("" for a removal).
    QTest::addColumn<QString>("title");
    QTest::addColumn<QDateTime>("start"); // invalid: the row goes
    QTest::addColumn<QString>("after");
    QTest::addColumn<QStringList>("changed"); // the months whose rows changed
    const QString march = QStringLiteral("2026-02-28T23:00:00Z");
    const QString february = QStringLiteral("2026-01-31T23:00:00Z");
    // 20:00Z is 22:00 local on the 29th, later than b, so e leads the day and the day's count goes
    // from 2 to 3.
    QTest::newRow("a new row, newest")
        << "e" << utc("2026-03-29T20:00:00Z")
        << "M:2026-02-28T23:00:00Z/4|D:2026-03-28T23:00:00Z/3|S:e|S:b|S:a|D:2026-03-27T23:00:00Z/1|S:c|"
           "M:2026-01-31T23:00:00Z/1|D:2026-02-09T23:00:00Z/1|S:d"
        << QStringList{march};
    // Only the new month is reported. March moves down one place, but its rows are the same.
    QTest::newRow("a new row in a new month first")
        << "e" << utc("2026-04-02T08:00:00Z")
        << "M:2026-03-31T22:00:00Z/1|D:2026-04-01T22:00:00Z/1|S:e|M:2026-02-28T23:00:00Z/3|D:2026-03-28T23:00:00Z/2|"
           "S:b|S:a|D:2026-03-27T23:00:00Z/1|S:c|M:2026-01-31T23:00:00Z/1|D:2026-02-09T23:00:00Z/1|S:d"
        << QStringList{QStringLiteral("2026-03-31T22:00:00Z")};
    // a passes b, from 08:00Z to 21:00Z (23:00 local). The counts stay as they were, yet March is
    // reported because its order changed.
    QTest::newRow("a start moved within its day keeps the day")
        << "a" << utc("2026-03-29T21:00:00Z")
        << "M:2026-02-28T23:00:00Z/3|D:2026-03-28T23:00:00Z/2|S:a|S:b|D:2026-03-27T23:00:00Z/1|S:c|"
           "M:2026-01-31T23:00:00Z/1|D:2026-02-09T23:00:00Z/1|S:d"
        << QStringList{march};
    QTest::newRow("a start moved to another day")
        << "a" << utc("2026-03-28T12:00:00Z")
        << "M:2026-02-28T23:00:00Z/3|D:2026-03-28T23:00:00Z/1|S:b|D:2026-03-27T23:00:00Z/2|S:a|S:c|"
           "M:2026-01-31T23:00:00Z/1|D:2026-02-09T23:00:00Z/1|S:d"
        << QStringList{march};
    // c was alone on 28 March, so that day goes too. In February it comes after d, which starts an
    // hour later. The list of changed months is compared in order, March first.
    QTest::newRow("a start moved to another month: both change")
        << "c" << utc("2026-02-10T09:00:00Z")
        << "M:2026-02-28T23:00:00Z/2|D:2026-03-28T23:00:00Z/2|S:b|S:a|"
           "M:2026-01-31T23:00:00Z/2|D:2026-02-09T23:00:00Z/2|S:d|S:c"
        << QStringList{march, february};
    // The key of a month that has gone is still reported, so a caller learns that it must drop it.
    QTest::newRow("the last row of a month: the month goes")
        << "d" << QDateTime()
        << "M:2026-02-28T23:00:00Z/3|D:2026-03-28T23:00:00Z/2|S:b|S:a|D:2026-03-27T23:00:00Z/1|S:c"
        << QStringList{february};
    QTest::newRow("the last row of a day: the day goes")
        << "c" << QDateTime()
        << "M:2026-02-28T23:00:00Z/2|D:2026-03-28T23:00:00Z/2|S:b|S:a|M:2026-01-31T23:00:00Z/1|"
           "D:2026-02-09T23:00:00Z/1|S:d"
        << QStringList{march};
    QTest::newRow("a row not held")
        << "z" << QDateTime()
        << "M:2026-02-28T23:00:00Z/3|D:2026-03-28T23:00:00Z/2|S:b|S:a|D:2026-03-27T23:00:00Z/1|"
           "S:c|M:2026-01-31T23:00:00Z/1|D:2026-02-09T23:00:00Z/1|S:d"
        << QStringList{};
}

void TestSessionGroups::oneChangeTouchesItsMonths()
{
    QFETCH(QString, title);
    QFETCH(QDateTime, start);
    QFETCH(QString, after);
    QFETCH(QStringList, changed);
    // Newest first, the order that describe() is expected to show.
    const QList<SharedSessionRow> history{
        row(QStringLiteral("b"), utc("2026-03-29T18:00:00Z")), row(QStringLiteral("a"), utc("2026-03-29T08:00:00Z")),
        row(QStringLiteral("c"), utc("2026-03-28T10:00:00Z")), row(QStringLiteral("d"), utc("2026-02-10T10:00:00Z"))};
    SessionGroups::Grouping grouping;
    grouping.reset(history);
    QCOMPARE(grouping.size(), history.size());
    const QUuid id = row(title, QDateTime())->id;
    // An invalid start stands for a removal. A put with an id already held, such as a, moves that
    // row rather than adding a second one.
    const QStringList touched = start.isValid() ? grouping.put(row(title, start)) : grouping.remove(id);
    QCOMPARE(describe(grouping.months()), after);
    QCOMPARE(touched, changed);
    for (const QString &key : changed) {
        // Null is allowed for a reported month, since its last row may have left, as with d. A
        // month that is found must carry the key asked for.
        const SessionGroups::MonthGroup *month = grouping.month(key);
        QVERIFY(!month || month->key == key);
    }
    // One change at a time ends where grouping every row anew ends.
    QList<SharedSessionRow> rows;
    for (const SessionGroups::MonthGroup &month : grouping.months())
        for (const SessionGroups::DayGroup &day : month.days)
            rows += day.sessions;
    QCOMPARE(describe(SessionGroups::monthGroups(rows)), after);
    QCOMPARE(grouping.size(), rows.size());
    // The row can be found by its id after a put and not after a removal, which also covers z,
    // never held.
    QCOMPARE(bool(grouping.row(id)), start.isValid());
}

int main(int argc, char **argv)
{
    // The zone is set before the application object and any date exist, and tzset() makes the C
    // library take it up. On a machine in another zone the expected keys would not match.
    qputenv("TZ", "Europe/Berlin");
    tzset();
    // A default locale unlike the keys' plain form, so that a key built with the locale's own date
    // format would fail the comparisons.
    QLocale::setDefault(QLocale(QLocale::Japanese, QLocale::Japan));
    QCoreApplication app(argc, argv);
    TestSessionGroups test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_sessiongroups.moc"
