#pragma once

#include "core/text/servertext.h"

#include <QNetworkReply>
#include <QString>

#include <chrono>
#include <exception>

namespace tovra {

// An error of the language-model layer, raised inside tasks. Callers show a failure by its
// description, which is looked up in the catalogue when asked for and never holds an API key.
class LLMError : public std::exception
{
public:
    virtual QString description() const = 0;
};

// The readable text of a task's failure: an LLMError's description, else messageOf(error).
QString describeError(const std::exception_ptr &error);
// Whether the failure is that no server could be reached at all (a connection refused, a host
// or proxy not found, no network), as opposed to a server that refused, stalled or answered
// with something unusable.
bool noServerReached(const std::exception_ptr &error);

// The transfer itself failed: no connection, a connection that broke off, or no data within the
// idle limit. The message is Qt's own description of the failure, with any key removed; the idle
// limit has a text of its own (code TimeoutError).
class TransferError : public LLMError
{
public:
    TransferError(QNetworkReply::NetworkError code, QString message)
        : m_code(code)
        , m_message(std::move(message))
    {}

    // The server sent nothing for `limit`: "サーバーから 60 秒間データがありません".
    static TransferError idle(std::chrono::milliseconds limit);

    QNetworkReply::NetworkError code() const { return m_code; }
    QString description() const override;
    const char *what() const noexcept override { return "the HTTP transfer failed"; }

private:
    QNetworkReply::NetworkError m_code;
    QString m_message;
    std::chrono::milliseconds m_idleLimit{0};
};

// An answer that cannot be taken as one: its head was fine (or it wanted to go elsewhere), but its
// body is not a whole answer of the expected form.
class ReplyError : public LLMError
{
public:
    enum class Kind {
        // A redirection the client does not follow (another origin, or one that would turn the
        // POST into a GET); `status` is the redirection's.
        RedirectRefused,
        // The body ended (or the connection was reset) before the answer's end.
        Incomplete,
        // The body is not what the API answers with (an HTML page where JSON belongs).
        Unreadable,
        // One line of a stream is longer than the limit (`limit` bytes).
        LineTooLong,
        // A whole reply is larger than the limit (`limit` bytes).
        TooLarge,
        // The body could not be decoded after a successful head (a corrupt or oversized
        // compressed body); `detail` is Qt's description.
        Damaged,
    };

    static ReplyError redirectRefused(int status) { return ReplyError(Kind::RedirectRefused, status, 0, {}); }
    static ReplyError incomplete() { return ReplyError(Kind::Incomplete, 0, 0, {}); }
    static ReplyError unreadable() { return ReplyError(Kind::Unreadable, 0, 0, {}); }
    static ReplyError lineTooLong(qsizetype limit) { return ReplyError(Kind::LineTooLong, 0, limit, {}); }
    static ReplyError tooLarge(qsizetype limit) { return ReplyError(Kind::TooLarge, 0, limit, {}); }
    static ReplyError damaged(QString detail) { return ReplyError(Kind::Damaged, 0, 0, std::move(detail)); }

    Kind kind() const { return m_kind; }
    int status() const { return m_status; }
    qsizetype limit() const { return m_limit; }
    const QString &detail() const { return m_detail; }

    QString description() const override;
    const char *what() const noexcept override { return "the server's answer is not usable"; }

private:
    ReplyError(Kind kind, int status, qsizetype limit, QString detail)
        : m_kind(kind)
        , m_status(status)
        , m_limit(limit)
        , m_detail(std::move(detail))
    {}

    Kind m_kind;
    int m_status;
    qsizetype m_limit;
    QString m_detail;
};

} // namespace tovra
