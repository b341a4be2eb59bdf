/*
 * Reads and writes the signed update feed, compares version texts, and builds what the feed's
 * signature covers. A feed is parsed strictly into its four fields. An archive's SHA-512 digest
 * (archiveDigest) is wrapped by signedStatement, and verify checks the feed's signature over that
 * statement with the configured key.
 */
#include "core/update/UpdateFeed.h"

#include "core/update/UpdateSource.h"
#include "util/Errors.h"
#include "util/Json.h"
#include "util/Text.h"
#include "platform/CodeSignature.h"

#include <QCryptographicHash>
#include <QJsonObject>
#include <QStringList>


namespace wendar {

namespace {

const QString kBadFeed = QStringLiteral("更新源格式不正确");

}  // namespace

UpdateFeed UpdateFeed::parse(const QByteArray& bytes) {
    UpdateFeed feed;
    // Any failure while reading keys or decoding the signature ends in the same kBadFeed error, so
    // callers see one message for every malformed feed.
    try {
        const json::Reader r(json::parseObject(bytes), QStringLiteral("feed"));
        if (r.integer(QStringLiteral("format")) != kFormat) throw WendarError(kBadFeed);
        feed.version = r.string(QStringLiteral("version"));
        feed.url = r.string(QStringLiteral("url"));
        feed.length = r.integer(QStringLiteral("length"));
        const auto signature = UpdateSource::strictBase64(r.string(QStringLiteral("signature")), kSignatureBytes);
        if (!signature) throw WendarError(kBadFeed);
        feed.signature = *signature;
    } catch (const std::exception&) {
        throw WendarError(kBadFeed);
    }
    // Checked after the try block: the version pattern and the length range 1 … kMaxArchiveBytes
    // apply only once every field has been read.
    if (!isVersion(feed.version) || feed.length < 1 || feed.length > kMaxArchiveBytes) throw WendarError(kBadFeed);
    return feed;
}

QByteArray UpdateFeed::toJson() const {
    QJsonObject o;
    o.insert(QStringLiteral("format"), kFormat);
    o.insert(QStringLiteral("version"), version);
    o.insert(QStringLiteral("url"), url);
    o.insert(QStringLiteral("length"), length);
    o.insert(QStringLiteral("signature"), QString::fromLatin1(signature.toBase64()));
    return json::write(o);
}

bool UpdateFeed::isVersion(const QString& text) {
    static const QRegularExpression pattern = text::wholeText(QStringLiteral("[0-9]{1,9}(?:\\.[0-9]{1,9}){0,3}"));
    return text::fullMatch(pattern, text);
}

int UpdateFeed::compareVersions(const QString& a, const QString& b) {
    const QStringList x = a.split(u'.');
    const QStringList y = b.split(u'.');
    // Parts compare as numbers, not text: "3.0.10" against "3.0.9" gives 10 > 9, so 1. A missing
    // part reads as 0, so "1.2" equals "1.2.0".
    for (qsizetype i = 0; i < std::max(x.size(), y.size()); ++i) {
        const qint64 p = i < x.size() ? x[i].toLongLong() : 0;
        const qint64 q = i < y.size() ? y[i].toLongLong() : 0;
        if (p != q) return p < q ? -1 : 1;
    }
    return 0;
}

bool UpdateFeed::verify(const QByteArray& publicKey, const QByteArray& message, const QByteArray& signature) {
    return platform::verifyEd25519(publicKey, message, signature);
}

QByteArray UpdateFeed::signedStatement(const QByteArray& archiveSha512) {
    // For a 64-byte digest the statement is 16 + 64 = 80 bytes.
    static const QByteArray prefix("WNDRUPD1-SHA512", 16);  // with its terminating zero byte
    return prefix + archiveSha512;
}

QByteArray UpdateFeed::archiveDigest(const QByteArray& archive) {
    return QCryptographicHash::hash(archive, QCryptographicHash::Sha512);
}

}  // namespace wendar
