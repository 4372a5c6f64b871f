#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

namespace tovra {

// Where the sign-in and the calendar requests go. The defaults are Google's own services; tests
// point them at local servers.
struct GoogleEndpoints
{
    // The consent page, opened in the browser.
    QUrl authorization = QUrl(QStringLiteral("https://accounts.google.com/o/oauth2/v2/auth"));
    // Code exchange and renewal of access tokens.
    QUrl token = QUrl(QStringLiteral("https://oauth2.googleapis.com/token"));
    // The Calendar API's origin; the request paths begin with "/calendar/v3/".
    QUrl calendarAPI = QUrl(QStringLiteral("https://www.googleapis.com"));
    // Read-only access: the calendar list, then the events.
    QStringList scopes = {QStringLiteral("https://www.googleapis.com/auth/calendar.calendarlist.readonly"),
                          QStringLiteral("https://www.googleapis.com/auth/calendar.events.readonly")};
};

} // namespace tovra
