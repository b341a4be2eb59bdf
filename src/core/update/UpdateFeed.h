#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace wendar {

// The signed update feed: one small JSON object naming the newest console build.
//
//   {"format": 2, "version": "1.2.0", "url": "https://…/OrvConsole-1.2.0.wua", "length": 23456789,
//    "signature": "<Base64 of the 64-byte Ed25519 signature over signedStatement(SHA-512 of the archive)>"}
//
// The archive is trusted only once its bytes, exactly `length` of them, hash to a digest whose statement
// verifies under the console's configured key; the version stated here is bound to it by the check that
// the bundle inside reports the same version. Signing the digest rather than the bytes themselves lets
// the console check an archive as it streams to disk: an Ed25519 check of the bytes needs all of them in
// memory at once. (Format 1 signed the bytes and is refused.)
struct UpdateFeed {
    static constexpr int kFormat = 2;
    static constexpr qint64 kMaxFeedBytes = 64 * 1024;
    static constexpr qint64 kMaxArchiveBytes = 512LL * 1024 * 1024;
    static constexpr qsizetype kSignatureBytes = 64;

    QString version;
    QString url;       // the archive's address, as written (checked like the feed's own address)
    qint64 length = 0;
    QByteArray signature;  // raw 64 bytes

    // Reads a feed strictly: every key present with its type, "format" 2, a version (isVersion), a length
    // of 1 … kMaxArchiveBytes and a signature in strict Base64 of 64 bytes. Throws WendarError
    // "更新源格式不正确".
    static UpdateFeed parse(const QByteArray& bytes);
    // The feed's JSON text (compact, sorted keys).
    QByteArray toJson() const;

    // Version texts: one to four dot-separated numbers of at most nine digits each ("1", "1.2", "3.0.10").
    static bool isVersion(const QString& text);
    // <0, 0, >0 as `a` is older than, the same as, or newer than `b`; missing parts count as 0 ("1.2" ==
    // "1.2.0"). Both must be versions.
    static int compareVersions(const QString& a, const QString& b);

    // Whether `signature` (64 bytes) is a valid Ed25519 signature by `publicKey` (32 bytes) over `message`.
    static bool verify(const QByteArray& publicKey, const QByteArray& message, const QByteArray& signature);

    // What the feed's signature signs for an archive whose SHA-512 digest is `archiveSha512` (64 bytes):
    // "WNDRUPD1-SHA512" and a zero byte, then the digest. It can never be read as an archive itself.
    static QByteArray signedStatement(const QByteArray& archiveSha512);
    // The SHA-512 digest of a whole archive held in memory (the signing side; the console hashes as it
    // downloads).
    static QByteArray archiveDigest(const QByteArray& archive);
};

}  // namespace wendar
