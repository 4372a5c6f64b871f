#pragma once

#include "llm/apierror.h"
#include "llm/llmprovider.h"
#include "llm/textstream.h"

#include "core/async/task.h"
#include "core/text/servertext.h"

#include <QByteArray>
#include <QJsonObject>
#include <QNetworkRequest>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <chrono>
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

// The longest wait for data (60 s): a whole reply or a long stream is not cut off while bytes
// arrive, and a server that goes silent is given up after this.
inline constexpr std::chrono::milliseconds idleTimeout{60000};
// The largest whole reply taken in (8 MiB): far beyond any answer, so that a server whose body
// never ends cannot fill the memory.
inline constexpr qsizetype maxReplyBytes = 8 * 1024 * 1024;
// The most a stream may bring in all (256 MiB): some hundred times the longest answer, so that a
// server whose stream never ends is given up even while its lines look like an answer.
inline constexpr qsizetype maxStreamBytes = 256 * 1024 * 1024;

// Blanks at both ends removed: the tab and every Unicode space separator (U+3000 too), never a
// line break.
QString trimBlanks(const QString &text);

// A POST to the URL with "Content-Type: application/json", the idle limit as the transfer
// timeout, and redirections kept to the URL's origin (OwnedReply::keepToOrigin), so that neither
// the key nor the user's text ever reach another server.
QNetworkRequest jsonPost(const QUrl &url, std::chrono::milliseconds idleLimit = idleTimeout);
QByteArray compactJSON(const QJsonObject &object);

// The payload of a server-sent-events line: the line without its first five characters
// ("data:") and with blanks trimmed; nothing for every other line (blank lines, "event:",
// comments).
std::optional<QString> dataPayload(const QString &line);
// The payload parsed as a JSON object; nothing when it does not parse or is no object.
std::optional<QJsonObject> jsonObject(const QString &payload);
// What a server's answers say (core/text/servertext.h): the "error" member of an object, strict
// UTF-8, a refusal's message as plain text and the server it came from.
using ServerText::errorMessage;
using ServerText::maxMessageChars;
using ServerText::serverMessage;
using ServerText::serverOf;
using ServerText::strictUTF8;

// The most of a refused stream's body read for the server's message (16 KiB), and the longest
// that read may take (5 s, on the task's clock): a refusal is short, and one that trickles in is
// not waited for.
inline constexpr qsizetype maxRefusalBytes = 16 * 1024;
inline constexpr double refusalReadSeconds = 5;

// Gathers the data of a stream of server-sent events, line by line: the payload of each "data:"
// line (dataPayload) is joined to the earlier ones of its event with "\n", and a blank line ends
// the event and hands its data on. Other lines ("event:", "id:", comments) are passed over. The
// data of one event is limited to `maxBytes`; more raises ReplyError::lineTooLong.
class EventData
{
public:
    explicit EventData(qsizetype maxBytes);

    // The data of the event this line ends; nothing for every other line and for a blank line
    // that ends an event without data.
    std::optional<QString> line(const QByteArray &line);
    // At the end of the body: the data of a last event that no blank line ended.
    std::optional<QString> finish();
    // Whether any data line came.
    bool sawData() const { return m_sawData; }

private:
    qsizetype m_maxBytes;
    std::optional<QString> m_pending;
    bool m_sawData = false;
};

// What one event of a stream gives: texts to pass on, whether the answer is whole (`finished`:
// the body may end now; lines after it are still read), and whether the stream ends here
// (`end`, which also means whole; later lines are not read). A rule may raise an error, which
// ends the stream with it.
struct EventStep
{
    QStringList texts;
    bool finished = false;
    bool end = false;
};
using EventRule = EventStep (*)(const QString &payload);
// The text of a whole reply's JSON object.
using ReplyRule = QString (*)(const QJsonObject &body);

} // namespace HostedAPI

// The common form of the hosted clients: `stream` and `complete` send the request a client builds
// and read the answer by its rules; each client gives only the request and the rules.
//
// - The request is built when the call is made, from the provider's fields; the call keeps what it
//   needs, so the provider need not outlive it. A failure to build (notConfigured) ends the
//   stream, or the task, before anything is sent.
// - Only status 200 is an answer. Otherwise the call fails with APIError::http(status, the
//   server's message (HostedAPI::serverMessage), the server (HostedAPI::serverOf)), -1 for the
//   status when the answer is not HTTP; a stream reads at most HostedAPI::maxRefusalBytes of the
//   refusal, for at most HostedAPI::refusalReadSeconds.
// - A whole reply (at most HostedAPI::maxReplyBytes) must be a JSON object; one that is not fails
//   with ReplyError::unreadable, one with an "error" member with APIError::http(200, its message).
// - A stream is read as server-sent events, line by line as the bytes arrive (lines of at most
//   LineSplitter::defaultMaxLineBytes, HostedAPI::maxStreamBytes in all), the payload of each
//   event's data (HostedAPI::EventData) handed to the event rule.
//   A body that ends before the rule has called the answer whole fails with
//   ReplyError::incomplete (ReplyError::unreadable when it held no data line at all).
// - No data for the idle limit fails with TransferError::idle; the key never appears in an error.
class HostedProvider : public LLMProvider
{
public:
    TextStream stream(const QString &system, const QString &user) const final;
    Task<QString> complete(QString system, QString user) const final;

    const QString &apiKey() const { return m_apiKey; }
    const APIError::Client &client() const { return m_client; }
    std::chrono::milliseconds idleTimeout() const { return m_idleTimeout; }

    // The request of one call; raises APIError::notConfigured when the client lacks what it needs.
    virtual APIRequest request(bool stream, const QString &system, const QString &user) const = 0;

protected:
    HostedProvider(QNetworkAccessManager &network, APIError::Client client, QString apiKey,
                   HostedAPI::EventRule eventRule, HostedAPI::ReplyRule replyRule,
                   std::chrono::milliseconds idleTimeout);

    // A JSON POST to the URL with this provider's idle limit (HostedAPI::jsonPost).
    QNetworkRequest post(const QUrl &url) const;

private:
    struct Call;
    Call prepare(bool stream, const QString &system, const QString &user) const;
    static Task<void> pumpEvents(Call call, TextStream::Writer out);
    static Task<QString> fetchText(Call call);

    QNetworkAccessManager *m_network;
    APIError::Client m_client;
    QString m_apiKey;
    HostedAPI::EventRule m_eventRule;
    HostedAPI::ReplyRule m_replyRule;
    std::chrono::milliseconds m_idleTimeout;
};

} // namespace tovra
