#pragma once

#include <QNetworkReply>
#include <QString>

#include <exception>

namespace tovra {

// An error of the language-model layer, raised inside tasks. Callers show a failure by its
// description, which is looked up in the catalogue when asked for and never holds an API key.
class LLMError : public std::exception
{
public:
    virtual QString description() const = 0;
};

// The transfer itself failed: no connection, no data within the time limit, a connection that
// broke off. The message is Qt's own description of the failure, with any key removed.
class TransferError : public LLMError
{
public:
    TransferError(QNetworkReply::NetworkError code, QString message)
        : m_code(code)
        , m_message(std::move(message))
    {}

    QNetworkReply::NetworkError code() const { return m_code; }
    QString description() const override { return m_message; }
    const char *what() const noexcept override { return "the HTTP transfer failed"; }

private:
    QNetworkReply::NetworkError m_code;
    QString m_message;
};

// `text` with every occurrence of `secret` (as given and with blanks trimmed) replaced, so that an
// answer that echoes a key cannot carry it into an error text.
QString withoutSecret(QString text, const QString &secret);

} // namespace tovra
