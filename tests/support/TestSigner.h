#pragma once

#include "BundleSigner.h"

#include "platform/SignedIdentity.h"
#include "platform/TrustedRoots.h"

#include <QString>

namespace wendar::test {

// A signing key of the test's own: signs fixture bundles and names the roots and the root hash that
// requirement texts compare against. Only the end-to-end scenario, which runs the built programs, signs
// with the build's key.
class TestSigner {
public:
    static constexpr char kTeam[] = "TESTTEAM01";

    TestSigner();
    // Signs with a given key instead (the end-to-end scenario signs with the build's key, which the built
    // programs trust).
    explicit TestSigner(codesign::SigningKey key);

    // Signs the bundle as it is now; `identifier` empty takes CFBundleIdentifier.
    void sign(const QString& bundlePath, const QString& team = QString::fromLatin1(kTeam),
              const QString& identifier = QString()) const;

    QByteArray publicKey() const { return m_key.publicKey(); }
    QString rootHash() const;                       // lower-case hex SHA-1 of the public key
    platform::TrustedRoots roots() const;           // only this key
    const codesign::SigningKey& key() const { return m_key; }

private:
    codesign::SigningKey m_key;
};

}  // namespace wendar::test
