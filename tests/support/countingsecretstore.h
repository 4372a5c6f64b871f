#pragma once

#include "core/services/secretstore.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace tovra::test {

// A secret store over another that counts writes and can make each one slow or refused (a
// locked keyring); reads and removals pass through.
class CountingSecretStore final : public SecretStore
{
public:
    explicit CountingSecretStore(SecretStore &inner)
        : m_inner(inner)
    {}
    std::atomic<int> sets{0};
    std::atomic<bool> refuse{false};
    std::atomic<bool> slow{false};
    std::optional<QString> get(const QString &account) override { return m_inner.get(account); }
    bool set(const std::optional<QString> &value, const QString &account) override
    {
        ++sets;
        if (slow) // lets keystrokes pile up behind a write, as a slow keyring does
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (refuse)
            return false;
        return m_inner.set(value, account);
    }
    void remove(const QString &account) override { m_inner.remove(account); }

private:
    SecretStore &m_inner;
};

} // namespace tovra::test
