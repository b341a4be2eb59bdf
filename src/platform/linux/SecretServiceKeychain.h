#pragma once

#include "platform/linux/Implementation.h"

#include "platform/Keychain.h"

#include <chrono>

namespace wendar::platform {

// The keychain on the Secret Service (gnome-keyring, KWallet) through libsecret's blocking calls.
//
// Items carry the attributes "service" and "account" under one schema of ours, in the default collection.
// Reads go by search and never unlock: a locked item is a failure with kLockedStatus, so a locked keyring
// never looks like a missing item. Every call runs with a cancellable that a watchdog cancels after the
// time-out (an unlock or create prompt would otherwise wait for ever). A failure's status is the platform
// error's code and its description the error's message. There is no fallback of any kind.
class SecretServiceKeychain final : public Keychain {
public:
    // Status of an item found locked: the search reports no error for it.
    static constexpr int kLockedStatus = -25308;
    static constexpr std::chrono::milliseconds kDefaultTimeout{30000};

    explicit SecretServiceKeychain(std::chrono::milliseconds timeout = kDefaultTimeout);

    Result read(const QString& service, const QString& account) override;
    Result write(const QString& service, const QString& account, const QByteArray& data) override;
    Result remove(const QString& service, const QString& account) override;

private:
    std::chrono::milliseconds m_timeout;
};

}  // namespace wendar::platform
