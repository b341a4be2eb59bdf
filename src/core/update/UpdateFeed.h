#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace wendar {

// The signed update feed: one small JSON object naming the newest console build.
//
//   {"format": 1, "version": "1.2.0", "url": "https://…/OrvConsole-1.2.0.wua", "length": 23456789,
//    "signature": "<Base64 of the 64-byte Ed25519 signature over the archive's bytes>"}
//
// The archive is trusted only once its bytes, exactly `length` of them, verify under the console's
// configured key; the version stated here is bound to it by the check that the bundle inside reports the
// same version.
struct UpdateFeed {
    static constexpr int kFormat = 1;
    static constexpr qint64 kMaxFeedBytes = 64 * 1024;
    static constexpr qint64 kMaxArchiveBytes = 512LL * 1024 * 1024;
    static constexpr qsizetype kSignatureBytes = 64;

    QString version;
    QString url;       // the archive's address, as written (checked like the feed's own address)
    qint64 length = 0;
    QByteArray signature;  // raw 64 bytes

    // Reads a feed strictly: every key present with its type, "format" 1, a version (isVersion), a length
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
};

}  // namespace wendar
