#pragma once

#include <QMap>
#include <QString>

#include <mutex>
#include <optional>

namespace tovra {

// Text secrets (API keys, the calendar refresh token) kept by the desktop's secret store under
// the service "jp.co.kelb.Tovra", one item per account name. The program uses the Secret Service
// implementation of the platform layer; tests use InMemorySecretStore.
//
// Callable from any thread. A secret is never written to a log, an error text or a status line.
class SecretStore
{
public:
    static constexpr const char *service = "jp.co.kelb.Tovra";

    virtual ~SecretStore() = default;

    // The text stored for the account; nothing when there is none, it cannot be read, or it is
    // not valid UTF-8.
    virtual std::optional<QString> get(const QString &account) = 0;

    // Stores the text for the account, replacing an earlier one; an absent value removes the
    // item. True when the store now holds exactly that (for an absent value: no item). A failure
    // is logged with the account name only.
    virtual bool set(const std::optional<QString> &value, const QString &account) = 0;

    // Removes the item of the account; a missing item is fine.
    virtual void remove(const QString &account) = 0;
};

// A secretstore in memory, for tests and for a desktop without a secret store in tests.
class InMemorySecretStore final : public SecretStore
{
public:
    std::optional<QString> get(const QString &account) override;
    bool set(const std::optional<QString> &value, const QString &account) override;
    void remove(const QString &account) override;

private:
    std::mutex m_mutex;
    QMap<QString, QString> m_items;
};

} // namespace tovra
