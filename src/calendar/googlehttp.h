#pragma once

#include "core/async/task.h"
#include "core/base/messageerror.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QUrl>

class QNetworkAccessManager;

namespace tovra {

// A request that got no HTTP answer: no connection, a reset, no answer within the time limit, or
// an answer longer than its cap. The message is "通信できませんでした: " and the reason.
class TransportError : public MessageError
{
public:
    explicit TransportError(const QString &reason);
};

// The requests of the sign-in and the calendar client: one GET or form POST at a time, a time
// limit for the whole exchange, a cap on the body, and redirects never followed (a 3xx comes back
// as its status, which both clients treat as a failure), so that a token or an authorization
// header never travels to another origin.
namespace GoogleHTTP {

constexpr double timeoutSeconds = 60;
constexpr qsizetype maxTokenReplyBytes = 64 * 1024;
constexpr qsizetype maxCalendarReplyBytes = 8 * 1024 * 1024;
// How much of a server's error text is kept for a message.
constexpr qsizetype maxErrorTextChars = 300;

struct Reply
{
    int status = 0;
    QByteArray body;
};

// name=value pairs joined with "&"; values keep only RFC 3986's unreserved characters (ASCII
// letters, digits, "-._~"), everything else is written as %XX of its UTF-8 bytes. Names are
// written as they are.
QByteArray formEncode(const QList<QPair<QString, QString>> &fields);

// GET with "Authorization: Bearer <token>" (none when the token is empty).
Task<Reply> get(QNetworkAccessManager *network, QUrl url, QString bearerToken, qsizetype maxBytes);
// POST of an application/x-www-form-urlencoded body.
Task<Reply> postForm(QNetworkAccessManager *network, QUrl url, QByteArray body, qsizetype maxBytes);

// A server's text made fit for a message: invalid UTF-8 replaced, control characters dropped,
// every occurrence of a secret (non-empty entries), also percent-encoded, blotted out, cut to maxErrorTextChars.
QString readableText(const QByteArray &bytes, const QStringList &secrets);

} // namespace GoogleHTTP

} // namespace tovra
