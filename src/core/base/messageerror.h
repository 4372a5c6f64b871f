#pragma once

#include <QString>

#include <exception>
#include <string>

namespace tovra {

// An error raised inside tasks that carries a readable message for the user (already
// translated); modules derive their own error types from it.
class MessageError : public std::exception
{
public:
    explicit MessageError(QString message)
        : m_message(std::move(message))
        , m_what(m_message.toStdString())
    {}
    const QString &message() const { return m_message; }
    const char *what() const noexcept override { return m_what.c_str(); }

private:
    QString m_message;
    std::string m_what;
};

// The readable text of a task's failure: a MessageError's message, else the exception's own
// text, else "不明なエラー".
QString messageOf(const std::exception_ptr &error);

} // namespace tovra
