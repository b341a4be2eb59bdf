#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

namespace wendar::codesign {

// An Ed25519 signing key. Only the signing tool and tests hold one; the product never reads a private key.
class SigningKey {
public:
    static SigningKey generate();
    // Reads a PEM (PKCS#8) private key file. Throws PlatformError.
    static SigningKey readFile(const QString& path);

    // Writes the PEM private key with mode 0600; refuses to replace an existing file. Throws PlatformError.
    void writeFile(const QString& path) const;

    QByteArray publicKey() const;                       // raw 32 bytes
    QByteArray sign(const QByteArray& message) const;   // 64 bytes

    ~SigningKey();
    SigningKey(SigningKey&&) noexcept;
    SigningKey& operator=(SigningKey&&) noexcept;

private:
    struct Key;
    explicit SigningKey(std::unique_ptr<Key> key);
    std::unique_ptr<Key> m_key;
};

// Signs the bundle at `bundlePath` as it is now: writes Contents/_CodeSignature/Signature.json over every
// other entry of the bundle, the identifier (CFBundleIdentifier of its Info.plist when `identifier` is
// empty) and the team. A link leaving the bundle, or an entry that is neither folder, file nor link, fails
// with CodeIdentityError and nothing is written.
void signBundle(const QString& bundlePath, const SigningKey& key, const QString& team,
                const QString& identifier = QString());

}  // namespace wendar::codesign
