/*
 * Signs application bundles with Ed25519 keys held through OpenSSL. SigningKey keeps its EVP_PKEY
 * in a private Key struct that frees it, so a key is only ever moved, never copied. generate() or
 * readFile() makes a key; writeFile(), publicKey() and sign() use it. signBundle() scans the
 * bundle's contents into a manifest, adds the identifier, team and public key, signs the whole
 * manifest and writes it as the bundle's signature file.
 */
#include "BundleSigner.h"

#include "platform/Bundle.h"
#include "platform/CodeIdentityError.h"
#include "platform/CodeSignature.h"

#include "util/Errors.h"
#include "util/FileOps.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace wendar::codesign {

struct SigningKey::Key {
    // Owned here alone; EVP_PKEY_free accepts null, so a Key whose generation or parse failed
    // destroys cleanly.
    EVP_PKEY* pkey = nullptr;
    ~Key() { EVP_PKEY_free(pkey); }
};

SigningKey::SigningKey(std::unique_ptr<Key> key) : m_key(std::move(key)) {}
SigningKey::~SigningKey() = default;
SigningKey::SigningKey(SigningKey&&) noexcept = default;
SigningKey& SigningKey::operator=(SigningKey&&) noexcept = default;

SigningKey SigningKey::generate() {
    auto key = std::make_unique<Key>();
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    // The && chain stops at the first failure, and the context is freed on every path.
    const bool ok = ctx && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &key->pkey) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) throw PlatformError(QStringLiteral("cannot generate an Ed25519 key"));
    return SigningKey(std::move(key));
}

SigningKey SigningKey::readFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw PlatformError(QStringLiteral("open %1: %2").arg(path, file.errorString()));
    // Only the first 64 KiB are handed to the PEM parser.
    const QByteArray pem = file.read(64 * 1024);
    BIO* bio = BIO_new_mem_buf(pem.constData(), static_cast<int>(pem.size()));
    auto key = std::make_unique<Key>();
    key->pkey = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    // A valid PEM key of another algorithm, such as RSA or EC, is refused with the same message as
    // unreadable data.
    if (!key->pkey || EVP_PKEY_get_id(key->pkey) != EVP_PKEY_ED25519)
        throw PlatformError(path + QStringLiteral(": not an Ed25519 private key"));
    return SigningKey(std::move(key));
}

void SigningKey::writeFile(const QString& path) const {
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio || PEM_write_bio_PrivateKey(bio, m_key->pkey, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        BIO_free(bio);
        throw PlatformError(QStringLiteral("cannot encode the private key"));
    }
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    const QByteArray pem(data, n);
    BIO_free(bio);
    const QByteArray native = QFile::encodeName(path);
    // O_EXCL makes an existing file fail with EEXIST instead of being replaced. Mode 0600 applies
    // from creation, so the key is never briefly readable by others.
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throwErrno(QStringLiteral("create ") + path, errno);
    try {
        fileops::writeAll(fd, pem.constData(), pem.size(), path);
    } catch (...) {
        ::close(fd);
        throw;
    }
    if (::close(fd) != 0) throwErrno(QStringLiteral("write ") + path, errno);
}

QByteArray SigningKey::publicKey() const {
    QByteArray raw(32, '\0');
    size_t len = 32;
    // len is both input and output; any length but 32 throws, so callers always get exactly 32
    // bytes.
    if (EVP_PKEY_get_raw_public_key(m_key->pkey, reinterpret_cast<unsigned char*>(raw.data()), &len) != 1 || len != 32)
        throw PlatformError(QStringLiteral("cannot read the public key"));
    return raw;
}

QByteArray SigningKey::sign(const QByteArray& message) const {
    QByteArray signature(64, '\0');
    size_t len = 64;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 signs in one shot: no digest is given to DigestSignInit, and EVP_DigestSign takes
    // the whole message at once.
    const bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, m_key->pkey) == 1 &&
                    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &len,
                                   reinterpret_cast<const unsigned char*>(message.constData()),
                                   static_cast<size_t>(message.size())) == 1 &&
                    len == 64;
    EVP_MD_CTX_free(ctx);
    if (!ok) throw PlatformError(QStringLiteral("cannot sign"));
    return signature;
}

void signBundle(const QString& bundlePath, const SigningKey& key, const QString& team, const QString& identifier) {
    const platform::Bundle bundle = platform::Bundle::open(bundlePath);
    const QString id = identifier.isEmpty() ? bundle.info().identifier() : identifier;
    // An explicit identifier overrides Info.plist; an empty result from both sources is refused.
    if (id.isEmpty()) throw platform::CodeIdentityError(bundlePath + QStringLiteral(": no identifier to sign"));
    if (team.isEmpty()) throw platform::CodeIdentityError(QStringLiteral("no team to sign"));

    const QString signaturePath = bundle.path() + QLatin1Char('/') + QString::fromLatin1(platform::CodeSignature::kRelativePath);
    const QString folder = bundle.contentsPath() + QStringLiteral("/_CodeSignature");
    // mkpath also succeeds when the folder exists, so re-signing works, and the atomic write has
    // its parent folder.
    if (!QDir().mkpath(folder)) throw PlatformError(QStringLiteral("mkdir %1: failed").arg(folder));

    QJsonObject manifest = platform::CodeSignature::scanContents(bundle.path());
    manifest.insert(QStringLiteral("format"), platform::CodeSignature::kFormat);
    manifest.insert(QStringLiteral("identifier"), id);
    manifest.insert(QStringLiteral("team"), team);
    manifest.insert(QStringLiteral("key"), QString::fromLatin1(key.publicKey().toBase64()));
    // The signature covers the identifier, team and public key together with the scanned contents,
    // because they are inserted before signedMessage is built.
    const QByteArray signature = key.sign(platform::CodeSignature::signedMessage(manifest));
    const QByteArray bytes = platform::CodeSignature::fileBytes(manifest, signature);

    fileops::writeAtomically(signaturePath, bytes, {.mode = 0644});
}

}  // namespace wendar::codesign
