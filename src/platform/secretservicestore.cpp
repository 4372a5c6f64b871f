#include "platform/secretservicestore.h"

#include "core/text/debuglog.h"

#include <QStringDecoder>

#include <libsecret/secret.h>

#include <memory>

namespace tovra {

namespace {

// The items' schema. The name is stored with each item (xdg:schema) and matched on lookup, so
// items of other programs with an "account" attribute are never read or removed.
const SecretSchema schema = {
    SecretStore::service,
    SECRET_SCHEMA_NONE,
    {
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
};

// Owns the GError that a libsecret call may set.
class ErrorHolder
{
public:
    ErrorHolder() = default;
    ErrorHolder(const ErrorHolder &) = delete;
    ErrorHolder &operator=(const ErrorHolder &) = delete;
    ~ErrorHolder()
    {
        if (m_error)
            g_error_free(m_error);
    }

    GError **out() { return &m_error; }
    bool isSet() const { return m_error != nullptr; }
    QString message() const
    {
        // A call can fail without saying why (a dismissed prompt, for one).
        if (!m_error || !m_error->message)
            return QStringLiteral("(理由不明)");
        return QString::fromUtf8(m_error->message);
    }

private:
    GError *m_error = nullptr;
};

struct SecretValueUnref
{
    void operator()(SecretValue *value) const { secret_value_unref(value); }
};
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

struct ObjectListFree
{
    void operator()(GList *list) const { g_list_free_full(list, g_object_unref); }
};
using ObjectListPtr = std::unique_ptr<GList, ObjectListFree>;

// The text of stored bytes; nothing when they are not valid UTF-8. A byte-order mark is kept as
// a character so that what was stored comes back unchanged.
std::optional<QString> decodeUTF8(const char *data, gsize length)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    QString text = decoder(QByteArrayView(data, static_cast<qsizetype>(length)));
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

void logFailure(const QString &what, const QString &account, const ErrorHolder &error)
{
    // The account name only: neither the value nor anything derived from it is logged.
    DebugLog::log(QStringLiteral("SecretService: %1 account=%2: %3").arg(what, account, error.message()));
}

} // namespace

std::optional<QString> SecretServiceStore::get(const QString &account)
{
    const QByteArray accountUTF8 = account.toUtf8();
    ErrorHolder error;
    SecretValuePtr value(
        secret_password_lookup_binary_sync(&schema, nullptr, error.out(), "account", accountUTF8.constData(), nullptr));
    if (error.isSet()) {
        logFailure(QStringLiteral("読み出しに失敗"), account, error);
        return std::nullopt;
    }
    if (!value)
        return std::nullopt;
    gsize length = 0;
    const gchar *data = secret_value_get(value.get(), &length);
    std::optional<QString> text = decodeUTF8(data, length);
    if (!text)
        DebugLog::log(QStringLiteral("SecretService: UTF-8 ではない項目を無視 account=%1").arg(account));
    return text;
}

bool SecretServiceStore::set(const std::optional<QString> &value, const QString &account)
{
    const QByteArray accountUTF8 = account.toUtf8();
    if (!value) {
        ErrorHolder error;
        const gboolean cleared =
            secret_password_clear_sync(&schema, nullptr, error.out(), "account", accountUTF8.constData(), nullptr);
        if (error.isSet()) {
            logFailure(QStringLiteral("削除に失敗"), account, error);
            return false;
        }
        // False without an error says that no unlocked item matched. An item in a locked
        // collection is not cleared and not reported, so look for one before saying "gone".
        if (!cleared) {
            ErrorHolder searchError;
            ObjectListPtr left(secret_password_search_sync(&schema, SECRET_SEARCH_ALL, nullptr, searchError.out(),
                                                           "account", accountUTF8.constData(), nullptr));
            if (searchError.isSet()) {
                logFailure(QStringLiteral("削除の確認に失敗"), account, searchError);
                return false;
            }
            if (left) {
                DebugLog::log(
                    QStringLiteral("SecretService: 削除に失敗 account=%1: 項目がロックされています").arg(account));
                return false;
            }
        }
        return true;
    }

    const QByteArray bytes = value->toUtf8();
    const QByteArray label = QStringLiteral("Tovra: %1").arg(account).toUtf8();
    // secret_value_new copies the bytes; the content type marks the data as text for other
    // tools (Seahorse shows it).
    SecretValuePtr secret(secret_value_new(bytes.constData(), bytes.size(), "text/plain"));
    ErrorHolder error;
    // The default collection; storing with the same attributes replaces the earlier item.
    const gboolean stored =
        secret_password_store_binary_sync(&schema, SECRET_COLLECTION_DEFAULT, label.constData(), secret.get(), nullptr,
                                          error.out(), "account", accountUTF8.constData(), nullptr);
    if (!stored || error.isSet()) {
        logFailure(QStringLiteral("保存に失敗"), account, error);
        return false;
    }
    return true;
}

void SecretServiceStore::remove(const QString &account)
{
    const QByteArray accountUTF8 = account.toUtf8();
    ErrorHolder error;
    secret_password_clear_sync(&schema, nullptr, error.out(), "account", accountUTF8.constData(), nullptr);
    // Nothing to hand back, but a failure is worth a line when a secret seems to stay.
    if (error.isSet())
        logFailure(QStringLiteral("削除に失敗"), account, error);
}

} // namespace tovra
