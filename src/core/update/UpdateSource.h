#pragma once

#include "platform/BundleInfo.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <optional>

namespace wendar {

// Where the console's updates come from, as its Info.plist configures it: the address of the signed feed
// and the 32-byte Ed25519 key that every update archive must be signed with.
struct UpdateSource {
    static constexpr char kFeedKey[] = "OrvUpdateFeedURL";
    static constexpr char kPublicKeyKey[] = "OrvUpdatePublicKey";
    static constexpr char kDevelopmentBuildKey[] = "OrvDevelopmentBuild";
    static constexpr qsizetype kPublicKeyBytes = 32;

    QUrl feed;
    QByteArray publicKey;           // raw 32 bytes
    bool developmentBuild = false;  // "OrvDevelopmentBuild" is the Boolean true

    // The source a bundle configures, or nullopt when the feed address or the key is missing, not text or
    // refused (acceptedAddress, strictBase64Key). Never throws.
    static std::optional<UpdateSource> fromBundle(const platform::BundleInfo& info);

    // An address of the feed or of an update archive, judged on its raw text: the scheme exactly "https"
    // (any host); or exactly "http" when `developmentBuild` holds and the host, as written, is "127.0.0.1"
    // or "localhost". The text must parse as a URL. nullopt when refused.
    static std::optional<QUrl> acceptedAddress(const QString& text, bool developmentBuild);

    // Strict Base64 (canonical padded form, nothing else) of exactly `bytes` bytes; nullopt otherwise.
    static std::optional<QByteArray> strictBase64(const QString& text, qsizetype bytes);
};

}  // namespace wendar
