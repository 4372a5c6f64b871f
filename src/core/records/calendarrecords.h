#pragma once

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

namespace tovra {

// One event of the linked calendar.
struct CalEvent
{
    QString id;
    QString title;
    QDateTime start; // an all-day event starts at local midnight of its first day
    QDateTime end;
    QString calendarId;
    QList<QString> attendees; // display names or e-mail addresses, without the account and rooms
    std::optional<QString> recurringEventId;

    bool operator==(const CalEvent &) const = default;
};

// One calendar of the linked account.
struct CalendarInfo
{
    QString id;
    QString summary;
    bool primary = false;

    bool operator==(const CalendarInfo &) const = default;
};

size_t qHash(const CalEvent &event, size_t seed = 0);
size_t qHash(const CalendarInfo &calendar, size_t seed = 0);

} // namespace tovra
