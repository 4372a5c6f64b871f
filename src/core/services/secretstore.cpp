/*
 * Keeps secrets in a map in memory; each call holds the mutex throughout, so threads can share one
 * store.
 */
#include "core/services/secretstore.h"

namespace tovra {

std::optional<QString> InMemorySecretStore::get(const QString &account)
{
    std::lock_guard lock(m_mutex);
    const auto it = m_items.constFind(account);
    if (it == m_items.constEnd())
        return std::nullopt;
    // Copied while the lock is held, as another thread's change could invalidate the iterator.
    return *it;
}

bool InMemorySecretStore::set(const std::optional<QString> &value, const QString &account)
{
    std::lock_guard lock(m_mutex);
    if (value)
        m_items.insert(account, *value);
    else
        m_items.remove(account);
    return true;
}

void InMemorySecretStore::remove(const QString &account)
{
    std::lock_guard lock(m_mutex);
    m_items.remove(account);
}

} // namespace tovra
