#pragma once

#include "core/services/secretstore.h"

namespace tovra {

// The secretstore of the desktop's Secret Service (GNOME Keyring, KWallet's service, KeePassXC)
// through libsecret. Each account is one item of the default collection, under the schema
// "jp.co.kelb.Tovra" with the attribute "account"; the item holds the UTF-8 bytes of the text.
// An empty text is an item with empty data; only an absent value removes the item. There is no
// fallback: when the service cannot be reached, nothing is stored anywhere else.
//
// Every call is synchronous and blocks: it talks D-Bus to the service and may wait for the
// keyring (a locked collection, a slow service). Callable from any thread; keep it off the main
// thread where a wait would freeze the windows.
class SecretServiceStore final : public SecretStore
{
public:
    std::optional<QString> get(const QString &account) override;
    bool set(const std::optional<QString> &value, const QString &account) override;
    void remove(const QString &account) override;
};

} // namespace tovra
