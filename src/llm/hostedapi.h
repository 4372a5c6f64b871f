#pragma once

#include "llm/apierror.h"
#include "llm/textstream.h"

#include "core/async/task.h"

#include <QByteArray>
#include <QJsonObject>
#include <QNetworkRequest>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <optional>

class QNetworkAccessManager;

namespace tovra {

// A request of a hosted client, ready to send: the POST's head and its JSON body.
struct APIRequest
{
    QNetworkRequest request;
    QByteArray body;
};

// What the hosted language-model clients have in common: the form of their requests, how a whole
// reply and a stream of server-sent events are read, and how their failures are told apart.
namespace HostedAPI {

// The longest wait for data: a whole reply or a long stream is not cut off while bytes arrive.
constexpr int transferTimeoutMs = 60000;

// Blanks at both ends removed: the tab and every Unicode space separator (U+3000 too), never a
// line break.
QString trimBlanks(const QString &text);

// A POST to the URL with "Content-Type: application/json" and the transfer time limit.
QNetworkRequest jsonPost(const QUrl &url);
QByteArray compactJSON(const QJsonObject &object);

// The payload of a server-sent-events line: the line without its first five characters
// ("data:") and with blanks trimmed; nothing for every other line (blank lines, "event:",
// comments).
std::optional<QString> dataPayload(const QString &line);
// The payload parsed as a JSON object; nothing when it does not parse or is no object.
std::optional<QJsonObject> jsonObject(const QString &payload);

// Bytes decoded as UTF-8; the empty text when they are not valid UTF-8.
QString strictUTF8(const QByteArray &bytes);

// Sends the request and reads the whole answer. Returns the body of a status-200 answer; any
// other status raises APIError::http(status, body text), an answer that is not HTTP raises it
// with -1. A failed transfer raises TransferError, a cancelled task CancellationError.
Task<QByteArray> fetchReply(QNetworkAccessManager *network, APIRequest request, APIError::Client client,
                            QString secret);

// Builds the request (its errors end the task), fetches the whole reply as fetchReply does and
// returns the text that `text` finds in its JSON object (an empty object when the body is none).
Task<QString> fetchReplyText(QNetworkAccessManager *network, std::function<APIRequest()> build, APIError::Client client,
                             QString secret, std::function<QString(const QJsonObject &)> text);

// What one event of a stream gives: texts to pass on, and whether the stream ends here. A rule
// may raise an error, which ends the stream with it.
struct EventStep
{
    QStringList texts;
    bool end = false;
};
using EventRule = std::function<EventStep(const QString &payload)>;

// A stream of server-sent events: its task builds the request (an error there, such as
// notConfigured, ends the stream before anything is sent), sends it, ends with
// APIError::http(status, "ストリーム開始失敗") unless the answer has status 200 (without reading
// the body), and then hands the payload of each data line to the rule as the lines arrive. The
// stream ends normally when the body ends or the rule says so.
TextStream openEventStream(QNetworkAccessManager *network, std::function<APIRequest()> build, APIError::Client client,
                           QString secret, EventRule rule);

} // namespace HostedAPI

} // namespace tovra
