#pragma once

#include <QByteArray>
#include <QString>

namespace wendar::platform {

// Who signed a bundle, as its verified signature states it.
struct SignedIdentity {
    QString identifier;   // the code identifier (normally the bundle's CFBundleIdentifier)
    QString team;         // the signing team (what `certificate leaf[subject.OU]` compares)
    QByteArray key;       // the 32-byte Ed25519 public key that made the signature; the root of its chain

    // Lower-case hexadecimal SHA-1 of `key` (what `certificate root = H"..."` compares, case-insensitively).
    QString rootHash() const;
};

}  // namespace wendar::platform
