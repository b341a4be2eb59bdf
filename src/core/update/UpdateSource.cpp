#include "core/update/UpdateSource.h"

#include <QRegularExpression>

namespace wendar {

namespace {

// The host of an absolute address exactly as written: the authority after "<scheme>://" up to the path,
// query or fragment, without user information and port. Empty when there is none.
QString writtenHost(const QString& text) {
    const qsizetype start = text.indexOf(QStringLiteral("://"));
    if (start < 0) return {};
    QString authority = text.mid(start + 3);
    const qsizetype end = authority.indexOf(QRegularExpression(QStringLiteral("[/?#]")));
    if (end >= 0) authority.truncate(end);
    const qsizetype at = authority.lastIndexOf(u'@');
    if (at >= 0) authority = authority.mid(at + 1);
    if (authority.startsWith(u'[')) return authority.left(authority.indexOf(u']') + 1);
    const qsizetype colon = authority.lastIndexOf(u':');
    if (colon >= 0) authority.truncate(colon);
    return authority;
}

}  // namespace

std::optional<QUrl> UpdateSource::acceptedAddress(const QString& text, bool developmentBuild) {
    const QUrl url(text, QUrl::StrictMode);
    if (text.isEmpty() || !url.isValid()) return std::nullopt;
    const qsizetype colon = text.indexOf(u':');
    const QString scheme = colon < 0 ? QString() : text.left(colon);
    if (scheme == QLatin1String("https")) return url;
    if (!developmentBuild || scheme != QLatin1String("http")) return std::nullopt;
    const QString host = writtenHost(text);
    if (host != QLatin1String("127.0.0.1") && host != QLatin1String("localhost")) return std::nullopt;
    // The parser must agree on the host, so that what is requested is what was checked.
    if (url.host() != host) return std::nullopt;
    return url;
}

std::optional<QByteArray> UpdateSource::strictBase64(const QString& text, qsizetype bytes) {
    const QByteArray ascii = text.toLatin1();
    if (QString::fromLatin1(ascii) != text) return std::nullopt;
    const auto decoded = QByteArray::fromBase64Encoding(ascii, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != bytes) return std::nullopt;
    // Only the canonical text of those bytes: no missing padding, no stray bits, no white space.
    if (decoded.decoded.toBase64() != ascii) return std::nullopt;
    return decoded.decoded;
}

std::optional<UpdateSource> UpdateSource::fromBundle(const platform::BundleInfo& info) {
    const auto feedText = info.string(QString::fromLatin1(kFeedKey));
    if (!feedText) return std::nullopt;
    const bool development = info.boolean(QString::fromLatin1(kDevelopmentBuildKey)) == true;
    const auto feed = acceptedAddress(*feedText, development);
    if (!feed) return std::nullopt;
    const auto keyText = info.string(QString::fromLatin1(kPublicKeyKey));
    if (!keyText) return std::nullopt;
    const auto key = strictBase64(*keyText, kPublicKeyBytes);
    if (!key) return std::nullopt;
    return UpdateSource{*feed, *key, development};
}

}  // namespace wendar
