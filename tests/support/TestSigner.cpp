/*
 * Holds one signing key: it signs bundles with it, and derives the root hash and a TrustedRoots
 * set that contains only that key's public key.
 */
#include "support/TestSigner.h"

#include <utility>

namespace wendar::test {

TestSigner::TestSigner() : m_key(codesign::SigningKey::generate()) {}

TestSigner::TestSigner(codesign::SigningKey key) : m_key(std::move(key)) {}

void TestSigner::sign(const QString& bundlePath, const QString& team, const QString& identifier) const {
    codesign::signBundle(bundlePath, m_key, team, identifier);
}

QString TestSigner::rootHash() const {
    // The identity carries only the key, so the hash comes from the same code that computes it for
    // real identities.
    platform::SignedIdentity identity;
    identity.key = m_key.publicKey();
    return identity.rootHash();
}

platform::TrustedRoots TestSigner::roots() const { return platform::TrustedRoots({m_key.publicKey()}); }

}  // namespace wendar::test
