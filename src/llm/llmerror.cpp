/*
 * Turns failures of the language-model layer into text for the user and picks out those where no
 * server was reached. An exception pointer is examined by rethrowing it and catching by type,
 * since its content cannot be read otherwise. The error classes keep plain data (a code, a status,
 * a limit, a detail) and build their sentence only when description() is called.
 */
#include "llm/llmerror.h"

#include "core/base/messageerror.h"
#include "core/text/catalogue.h"

namespace tovra {

namespace {

// A limit in bytes as the user reads it: whole mebibytes where it is one, else kibibytes.
QString sizeText(qsizetype bytes)
{
    constexpr qsizetype mebibyte = 1024 * 1024;
    // 1048576 bytes gives "1 MiB"; 1536 bytes gives "1.5 KiB", divided as a double so that the
    // fraction is kept.
    if (bytes % mebibyte == 0)
        return QStringLiteral("%1 MiB").arg(bytes / mebibyte);
    return QStringLiteral("%1 KiB").arg(double(bytes) / 1024.0);
}

} // namespace

QString describeError(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const LLMError &e) {
        return e.description();
    } catch (...) {
        return messageOf(error);
    }
}

bool noServerReached(const std::exception_ptr &error)
{
    try {
        // A null pointer holds no failure: it skips the rethrow, which is undefined for null, and
        // gives false.
        if (error)
            std::rethrow_exception(error);
    } catch (const TransferError &transfer) {
        switch (transfer.code()) {
        case QNetworkReply::ConnectionRefusedError:
        case QNetworkReply::HostNotFoundError:
        case QNetworkReply::ProxyConnectionRefusedError:
        case QNetworkReply::ProxyNotFoundError:
        case QNetworkReply::NetworkSessionFailedError:
        case QNetworkReply::TemporaryNetworkFailureError:
            return true;
        default:
            return false;
        }
    } catch (...) {}
    return false;
}

TransferError TransferError::idle(std::chrono::milliseconds limit)
{
    TransferError error(QNetworkReply::TimeoutError, {});
    error.m_idleLimit = limit;
    return error;
}

QString TransferError::description() const
{
    // Only idle() sets a limit, so a positive one selects this text: 60000 ms reads as 60 seconds.
    if (m_idleLimit.count() > 0)
        return Tr::tr("サーバーから %1 秒間データがありません").arg(double(m_idleLimit.count()) / 1000.0);
    return m_message;
}

QString ReplyError::description() const
{
    switch (m_kind) {
    case Kind::RedirectRefused:
        return Tr::tr("サーバーが別の場所への転送(%1)を求めました。キーと内容を守るため従いません。").arg(m_status);
    case Kind::Incomplete:
        return Tr::tr("サーバーの応答が途中で終わりました。");
    case Kind::Unreadable:
        return Tr::tr("サーバーの応答を読み取れません(想定した形式ではありません)。");
    case Kind::LineTooLong:
        return Tr::tr("サーバーの応答の 1 行が長すぎます(上限 %1)。").arg(sizeText(m_limit));
    case Kind::TooLarge:
        return Tr::tr("サーバーの応答が大きすぎます(上限 %1)。").arg(sizeText(m_limit));
    case Kind::Damaged:
        return Tr::tr("サーバーの応答が壊れています: %1").arg(m_detail);
    }
    return {};
}

} // namespace tovra
