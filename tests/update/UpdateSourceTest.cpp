/*
 * Checks which update settings in a bundle's Info.plist are accepted, how the update feed is
 * parsed, and how versions compare. The setting tests run tables of cases through
 * UpdateSource::fromBundle, with infoWith filling in every other setting validly, so each verdict
 * rests on the one value under test. The feed tests build JSON by hand and expect every malformed
 * feed to throw WendarError with a single message.
 */
#include "core/update/UpdateFeed.h"
#include "core/update/UpdateSource.h"
#include "util/Errors.h"
#include "support/QtPrinters.h"

#include <gtest/gtest.h>

using namespace wendar;

namespace {

// When `development` is nullopt the development key is left out entirely, which is a different
// case from storing false.
platform::BundleInfo infoWith(const QString& feed, const QString& key, std::optional<platform::PlistValue> development) {
    platform::PlistValue::Dictionary values;
    values.insert(QString::fromLatin1(UpdateSource::kFeedKey), feed);
    values.insert(QString::fromLatin1(UpdateSource::kPublicKeyKey), key);
    if (development) values.insert(QString::fromLatin1(UpdateSource::kDevelopmentBuildKey), *development);
    return platform::BundleInfo(values);
}

// 32 bytes encode to 44 characters ending in a single "=", so index 42 is the last data character;
// the key test relies on that.
const QString kKey32 = QString::fromLatin1(QByteArray(32, '\x5a').toBase64());

struct FeedCase {
    const char* feed;
    bool development;
    bool accepted;
};

TEST(UpdateSource, FeedAddressAcceptance) {
    const FeedCase cases[] = {
        {"https://updates.example.com/feed.json", false, true},
        {"https://updates.example.com/feed.json", true, true},
        {"https://127.0.0.1:8443/feed", false, true},
        {"http://127.0.0.1:8080/feed.json", true, true},
        {"http://localhost/feed.json", true, true},
        {"http://localhost:9/feed.json", true, true},
        {"http://127.0.0.1:8080/feed.json", false, false},
        {"http://localhost/feed.json", false, false},
        {"http://updates.example.com/feed.json", true, false},
        {"http://127.0.0.2/feed.json", true, false},
        {"http://[::1]/feed.json", true, false},
        {"http://LOCALHOST/feed.json", true, false},
        {"http://127.0.0.1.example.com/feed.json", true, false},
        {"http://user@updates.example.com@127.0.0.1/x", true, false},
        {"http:///feed.json", true, false},
        {"HTTPS://updates.example.com/feed.json", false, false},
        {"Http://localhost/feed.json", true, false},
        {"ftp://updates.example.com/feed.json", true, false},
        {"file:///tmp/feed.json", true, false},
        {"updates.example.com/feed.json", true, false},
        {"", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.feed) + (c.development ? " (development)" : ""));
        // acceptedAddress and fromBundle are asked about the same address, so the two must agree
        // on every case.
        EXPECT_EQ(UpdateSource::acceptedAddress(QString::fromUtf8(c.feed), c.development).has_value(), c.accepted);
        // The key is always the valid kKey32 here, so only the address and the development flag
        // decide the result.
        const auto source = UpdateSource::fromBundle(infoWith(QString::fromUtf8(c.feed), kKey32, c.development));
        EXPECT_EQ(source.has_value(), c.accepted);
    }
}

TEST(UpdateSource, OnlyTheBooleanTrueMarksADevelopmentBuild) {
    // A loopback HTTP feed is accepted only in a development build, so each refusal below shows
    // that the flag value was not taken as marking one.
    const QString feed = QStringLiteral("http://127.0.0.1:8080/feed.json");
    EXPECT_TRUE(UpdateSource::fromBundle(infoWith(feed, kKey32, platform::PlistValue(true))));
    EXPECT_FALSE(UpdateSource::fromBundle(infoWith(feed, kKey32, platform::PlistValue(false))));
    EXPECT_FALSE(UpdateSource::fromBundle(infoWith(feed, kKey32, platform::PlistValue("true"))));
    EXPECT_FALSE(UpdateSource::fromBundle(infoWith(feed, kKey32, platform::PlistValue(1))));
    EXPECT_FALSE(UpdateSource::fromBundle(infoWith(feed, kKey32, std::nullopt)));
}

TEST(UpdateSource, PublicKeyMustBeStrictBase64OfExactly32Bytes) {
    const QString feed = QStringLiteral("https://updates.example.com/feed.json");
    struct KeyCase {
        QString key;
        bool accepted;
    };
    const QString k32 = kKey32;
    QString stray = k32;
    // Index 42 holds the last data character, just before the single "=" padding at index 43.
    stray[42] = u'p';  // "…Wlo=" → "…Wlp=": the same bytes with padding bits that no encoder sets
    // The rejected keys, in order: wrong length (31 or 33 bytes), missing padding, a trailing
    // newline, a leading space, a character outside the alphabet, the URL-safe alphabet (0xfb
    // bytes encode to "-" and "_" there), non-zero padding bits, and empty text.
    const KeyCase cases[] = {
        {k32, true},
        {QString::fromLatin1(QByteArray(31, '\x5a').toBase64()), false},
        {QString::fromLatin1(QByteArray(33, '\x5a').toBase64()), false},
        {QString(k32).remove(u'='), false},
        {k32 + QStringLiteral("\n"), false},
        {QStringLiteral(" ") + k32, false},
        {QString(k32).replace(4, 1, QStringLiteral("*")), false},
        {QString::fromLatin1(QByteArray(32, '\xfb').toBase64(QByteArray::Base64UrlEncoding)), false},
        {stray, false},
        {QString(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key.toStdString());
        const auto source = UpdateSource::fromBundle(infoWith(feed, c.key, std::nullopt));
        ASSERT_EQ(source.has_value(), c.accepted);
        if (source) {
            // An accepted key is stored as its decoded 32 bytes, not as the text.
            EXPECT_EQ(source->publicKey, QByteArray(32, '\x5a'));
        }
    }
}

TEST(UpdateSource, MissingOrMistypedSettingsLeaveUpdatesUnconfigured) {
    // Settings are added to one dictionary step by step; each insert under an existing key
    // replaces the earlier value.
    platform::PlistValue::Dictionary values;
    EXPECT_FALSE(UpdateSource::fromBundle(platform::BundleInfo(values)));
    values.insert(QString::fromLatin1(UpdateSource::kFeedKey), QStringLiteral("https://u.example/f"));
    EXPECT_FALSE(UpdateSource::fromBundle(platform::BundleInfo(values)));  // no key
    // A data value holding 32 bytes is still refused: the key has to be base64 text.
    values.insert(QString::fromLatin1(UpdateSource::kPublicKeyKey), platform::PlistValue::data(QByteArray(32, 'k')));
    EXPECT_FALSE(UpdateSource::fromBundle(platform::BundleInfo(values)));  // key not text
    values.insert(QString::fromLatin1(UpdateSource::kPublicKeyKey), kKey32);
    EXPECT_TRUE(UpdateSource::fromBundle(platform::BundleInfo(values)));
    values.insert(QString::fromLatin1(UpdateSource::kFeedKey), platform::PlistValue(true));
    EXPECT_FALSE(UpdateSource::fromBundle(platform::BundleInfo(values)));  // feed not text
}

TEST(UpdateFeedFormat, VersionsCompareByNumbers) {
    struct Case {
        const char* a;
        const char* b;
        int order;
    };
    const Case cases[] = {{"1.0.1", "1.0.0", 1}, {"1.0.0", "1.0.1", -1}, {"1.10", "1.9", 1}, {"2", "1.99.99", 1},
                          {"1.2", "1.2.0", 0},   {"1.2.0.0", "1.2", 0},  {"0.9", "1.0", -1}, {"3.0.10", "3.0.9", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(UpdateFeed::compareVersions(QString::fromLatin1(c.a), QString::fromLatin1(c.b)), c.order);
    }
    // Refused, in order: empty text, a leading or trailing dot, an empty component, a letter
    // prefix, five components, a suffix, a space, a trailing newline, and a single ten-digit
    // component.
    for (const char* bad : {"", "1.", ".1", "1..2", "v1.2", "1.2.3.4.5", "1.2-beta", "1 .2", "1.2\n", "1234567890"})
        EXPECT_FALSE(UpdateFeed::isVersion(QString::fromLatin1(bad))) << bad;
}

TEST(UpdateFeedFormat, ParsesWhatItWritesAndRefusesEverythingElse) {
    UpdateFeed feed;
    feed.version = QStringLiteral("1.2.0");
    feed.url = QStringLiteral("https://u.example/OrvConsole-1.2.0.wua");
    feed.length = 12345;
    feed.signature = QByteArray(64, '\x11');
    // The round trip checks that toJson writes every field in a form parse reads back unchanged.
    const UpdateFeed back = UpdateFeed::parse(feed.toJson());
    EXPECT_EQ(back.version, feed.version);
    EXPECT_EQ(back.url, feed.url);
    EXPECT_EQ(back.length, feed.length);
    EXPECT_EQ(back.signature, feed.signature);

    const QString sig64 = QString::fromLatin1(QByteArray(64, '\x11').toBase64());
    const QString sig63 = QString::fromLatin1(QByteArray(63, '\x11').toBase64());
    // The fields are inserted raw into the JSON, so callers add the quotes for string values
    // themselves, as `v` and `s` do.
    const auto feedText = [&](const QString& format, const QString& version, const QString& length, const QString& signature) {
        return QStringLiteral(R"({"format":%1,"version":%2,"url":"https://u.example/a","length":%3,"signature":%4})")
            .arg(format, version, length, signature)
            .toUtf8();
    };
    const QString v = QStringLiteral("\"1.2.0\"");
    const QString s = QLatin1Char('"') + sig64 + QLatin1Char('"');
    // With format 2, a dotted version, a positive length and a 64-byte signature the feed parses;
    // each entry in `bad` below changes one of these.
    EXPECT_NO_THROW(UpdateFeed::parse(feedText(QStringLiteral("2"), v, QStringLiteral("10"), s)));
    // Rejected: format 1 or format given as a string; a version with a suffix or given as a
    // number; a length of zero, negative, fractional, given as a string or one byte over
    // kMaxArchiveBytes; a 63-byte or null signature; a JSON array; text that is not JSON; and a
    // feed without url and signature.
    const QByteArray bad[] = {
        feedText(QStringLiteral("1"), v, QStringLiteral("10"), s),
        feedText(QStringLiteral("\"2\""), v, QStringLiteral("10"), s),
        feedText(QStringLiteral("2"), QStringLiteral("\"1.2.0-rc\""), QStringLiteral("10"), s),
        feedText(QStringLiteral("2"), QStringLiteral("120"), QStringLiteral("10"), s),
        feedText(QStringLiteral("2"), v, QStringLiteral("0"), s),
        feedText(QStringLiteral("2"), v, QStringLiteral("-5"), s),
        feedText(QStringLiteral("2"), v, QStringLiteral("10.5"), s),
        feedText(QStringLiteral("2"), v, QStringLiteral("\"10\""), s),
        feedText(QStringLiteral("2"), v, QString::number(UpdateFeed::kMaxArchiveBytes + 1), s),
        feedText(QStringLiteral("2"), v, QStringLiteral("10"), QLatin1Char('"') + sig63 + QLatin1Char('"')),
        feedText(QStringLiteral("2"), v, QStringLiteral("10"), QStringLiteral("null")),
        QByteArray("[]"),
        QByteArray("not json"),
        QByteArray(R"({"format":2,"version":"1.2.0","length":10})"),
    };
    for (const QByteArray& text : bad) {
        SCOPED_TRACE(text.toStdString());
        try {
            UpdateFeed::parse(text);
            // Reached only when parse returns; an exception of any type other than WendarError
            // escapes and fails the test on its own.
            ADD_FAILURE() << "accepted";
        } catch (const WendarError& e) {
            // Every refusal carries the same message text, whatever field was at fault.
            EXPECT_EQ(e.message(), QStringLiteral("更新源格式不正确"));
        }
    }
}

}  // namespace
