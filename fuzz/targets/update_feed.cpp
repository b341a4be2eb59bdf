// The signed update feed (core/update/UpdateFeed) and the archive address it names (UpdateSource).
//
// Properties checked:
// - parse reads a feed or refuses the bytes with exactly WendarError "更新源格式不正确";
// - what it reads holds a version of one to four numbers of at most nine digits, a length of 1 ... 512 MiB
//   and a signature of exactly 64 bytes, and toJson gives a feed that parses back to the same fields;
// - versions: compareVersions is a total order on what isVersion accepts (reflexive, antisymmetric,
//   "1.2" equals "1.2.0");
// - addresses: acceptedAddress takes a valid address whose scheme as written is exactly "https", or "http"
//   to 127.0.0.1 or localhost in a development build; strictBase64 answers only the canonical padded text of exactly the asked length.
#include "FuzzSupport.h"

#include "core/update/UpdateFeed.h"
#include "core/update/UpdateSource.h"
#include "util/Errors.h"

#include <QUrl>

using namespace wendar;

namespace {

const QString kBadFeed = QStringLiteral("更新源格式不正确");

void checkAddress(const QString& text) {
    for (const bool development : {false, true}) {
        const std::optional<QUrl> url = UpdateSource::acceptedAddress(text, development);
        if (!url) continue;
        // The scheme as written, before the first colon: exactly "https", or "http" to the loopback names.
        const QString scheme = text.left(text.indexOf(u':'));
        const bool local = url->host() == QLatin1String("127.0.0.1") || url->host() == QLatin1String("localhost");
        FUZZ_REQUIRE(url->isValid() && url->scheme() == scheme, text);
        FUZZ_REQUIRE(scheme == QLatin1String("https") || (development && scheme == QLatin1String("http") && local), text);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));

    const qsizetype line = bytes.indexOf('\n');
    const QString first = QString::fromUtf8(line < 0 ? bytes : bytes.left(line));
    checkAddress(first);
    for (const qsizetype n : {qsizetype(32), qsizetype(64)}) {
        if (const auto decoded = UpdateSource::strictBase64(first, n))
            FUZZ_REQUIRE(decoded->size() == n && QString::fromLatin1(decoded->toBase64()) == first, first);
    }
    const QStringList words = first.split(u' ');
    if (words.size() >= 2 && UpdateFeed::isVersion(words[0]) && UpdateFeed::isVersion(words[1])) {
        const int ab = UpdateFeed::compareVersions(words[0], words[1]);
        FUZZ_REQUIRE(ab == -UpdateFeed::compareVersions(words[1], words[0]), first);
        FUZZ_REQUIRE(UpdateFeed::compareVersions(words[0], words[0]) == 0, first);
        FUZZ_REQUIRE(UpdateFeed::compareVersions(words[0] + QStringLiteral(".0"), words[0]) == 0 ||
                         words[0].count(u'.') == 3,
                     first);
    }

    UpdateFeed feed;
    try {
        feed = UpdateFeed::parse(bytes);
    } catch (const WendarError& e) {
        FUZZ_REQUIRE(e.message() == kBadFeed, e.message());
        return 0;
    }
    FUZZ_REQUIRE(UpdateFeed::isVersion(feed.version), feed.version);
    FUZZ_REQUIRE(feed.length >= 1 && feed.length <= UpdateFeed::kMaxArchiveBytes, QString::number(feed.length));
    FUZZ_REQUIRE(feed.signature.size() == UpdateFeed::kSignatureBytes, QStringLiteral("signature"));
    const UpdateFeed again = UpdateFeed::parse(feed.toJson());
    FUZZ_REQUIRE(again.version == feed.version && again.url == feed.url && again.length == feed.length &&
                     again.signature == feed.signature,
                 QString::fromUtf8(feed.toJson()));
    checkAddress(feed.url);
    return 0;
}
