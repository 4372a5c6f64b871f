#pragma once

#include "core/services/secretstore.h"

#include <QList>
#include <QString>
#include <QThread>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

namespace tovra::test {

// A secret store over another that counts writes and can make each one slow or refused (a
// locked keyring), and notes every read with the thread it ran on; reads and removals pass
// through.
class CountingSecretStore final : public SecretStore
{
public:
    explicit CountingSecretStore(SecretStore &inner)
        : m_inner(inner)
    {}
    std::atomic<int> sets{0};
    std::atomic<bool> refuse{false};
    std::atomic<bool> slow{false};
    std::optional<QString> get(const QString &account) override
    {
        {
            const std::lock_guard lock(m_mutex);
            m_reads.append({account, QThread::currentThread()});
        }
        return m_inner.get(account);
    }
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

    // The accounts read so far, in order, each with the thread that read it.
    QList<std::pair<QString, QThread *>> reads() const
    {
        const std::lock_guard lock(m_mutex);
        return m_reads;
    }
    // How often the account was read.
    int readsOf(const QString &account) const
    {
        const std::lock_guard lock(m_mutex);
        int count = 0;
        for (const auto &read : m_reads)
            count += read.first == account ? 1 : 0;
        return count;
    }

private:
    SecretStore &m_inner;
    mutable std::mutex m_mutex;
    QList<std::pair<QString, QThread *>> m_reads;
};

} // namespace tovra::test
