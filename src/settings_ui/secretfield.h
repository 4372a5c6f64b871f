#pragma once

#include "core/async/lifetimeguard.h"

#include <QHash>
#include <QObject>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class QLabel;
class QLineEdit;

namespace tovra {

class SecretStore;
class SerialQueue;

// Writes the API keys to the secret store off the main thread, one write at a time in the order
// asked. For each account only the newest value still waiting is written, so a fast typist never
// ends with an older prefix stored after the full key. written() reports, on the main thread,
// the outcome of the newest value of an account once it has been written.
class SecretWriter final : public QObject
{
    Q_OBJECT

public:
    explicit SecretWriter(SecretStore &store, QObject *parent = nullptr);
    // Finishes the writes still waiting.
    ~SecretWriter() override;

    // Stores the text for the account; an empty text removes the item.
    void write(const QString &account, const QString &text);
    // Reads the account behind the writes asked before; the callback runs on the main thread
    // (not when the writer has gone).
    void read(const QString &account, std::function<void(std::optional<QString>)> done);
    // Whether writes are still waiting or running.
    bool isBusy() const;

Q_SIGNALS:
    void written(const QString &account, bool ok);

private:
    SecretStore &m_store;
    mutable std::mutex m_mutex;
    QHash<QString, std::optional<QString>> m_waiting; // guarded by m_mutex
    int m_outstanding = 0; // guarded by m_mutex
    std::unique_ptr<SerialQueue> m_queue;
    LifetimeGuard m_guard; // the watches of its callbacks and tasks
};

// A masked key field bound to one account: what the user types is written as typed (empty
// removes the item); a value loaded with show() writes nothing. When the keyring refuses the
// newest value, an error caption under the field says that the key is not saved; it goes with
// the next write that succeeds. The key is never shown in the clear nor kept anywhere else.
class SecretField final : public QWidget
{
    Q_OBJECT

public:
    SecretField(SecretWriter &writer, QString account, const QString &placeholder, QWidget *parent = nullptr);

    // Loads the stored key into the field without writing it back.
    void load();
    QLineEdit *edit() const { return m_edit; }
    const QString &account() const { return m_account; }
    bool isShowingError() const;

Q_SIGNALS:
    // The user changed the text (after it was handed to the writer).
    void edited(const QString &text);

private:
    SecretWriter &m_writer;
    QString m_account;
    QLineEdit *m_edit = nullptr;
    QLabel *m_error = nullptr;
    int m_edits = 0;
    LifetimeGuard m_guard; // the watches of its callbacks and tasks
};

} // namespace tovra
