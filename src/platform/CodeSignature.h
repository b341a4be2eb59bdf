#pragma once

#include "platform/SignedIdentity.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

namespace wendar::platform {

// The signature file of a bundle, Contents/_CodeSignature/Signature.json:
//
//   {"manifest": {"format": 1, "identifier": "...", "team": "...", "key": "<base64 32-byte Ed25519 key>",
//                 "folders": ["Contents", "Contents/MacOS", ...],
//                 "files": {"Contents/Info.plist": {"sha256": "<hex>", "executable": false}, ...},
//                 "links": {"Contents/Current": "A", ...}},
//    "signature": "<base64 Ed25519 signature over signedMessage(manifest)>"}
//
// Every entry of the bundle except the signature file itself is listed by its path relative to the bundle
// folder ('/'-separated): folders, regular files (SHA-256 and whether any execute bit is set) and symbolic
// links (their target text, which must stay inside the bundle). Nothing else (sockets, devices) may exist.
// This class only reads and checks; making a signature needs the private key and lives in the signing tool.
// Whether `signature` (64 bytes) is a valid Ed25519 signature by the 32-byte `key` over `message`.
bool verifyEd25519(const QByteArray& key, const QByteArray& message, const QByteArray& signature);

class CodeSignature {
public:
    static constexpr char kRelativePath[] = "Contents/_CodeSignature/Signature.json";
    static constexpr qint64 kMaxFileBytes = 16 * 1024 * 1024;
    static constexpr int kFormat = 1;
    // What the files of one bundle may hold together; a check never reads more.
    static constexpr qint64 kMaxContentBytes = 512LL * 1024 * 1024;

    // Reads the bundle's signature file (a regular file, not a link, at most kMaxFileBytes) and verifies
    // its Ed25519 signature with the key it names. Says nothing yet about the bundle's contents.
    // Throws CodeIdentityError.
    static CodeSignature read(const QString& bundlePath);

    const SignedIdentity& identity() const { return m_identity; }
    const QJsonObject& manifest() const { return m_manifest; }

    // The static check of the bundle's contents against the manifest: every listed entry present with the
    // same kind, digest, execute bit and link target; no entry that is not listed; no link whose target
    // leaves the bundle (absolute, or climbing above the bundle folder). Links are never followed. A file
    // that is not listed, or files holding more than kMaxContentBytes, fail before their bytes are read.
    // Throws CodeIdentityError naming the first difference.
    void checkContents(const QString& bundlePath) const;

    // For the signing tool: the "folders", "files" and "links" members describing the bundle as it is now.
    // Throws CodeIdentityError for a link leaving the bundle or an entry that is neither folder, regular
    // file nor link.
    static QJsonObject scanContents(const QString& bundlePath);
    // The exact bytes the signature covers: a fixed prefix and the manifest as compact sorted-key JSON.
    static QByteArray signedMessage(const QJsonObject& manifest);
    // The signature file's bytes for a manifest and its 64-byte signature.
    static QByteArray fileBytes(const QJsonObject& manifest, const QByteArray& signature);

private:
    SignedIdentity m_identity;
    QJsonObject m_manifest;
};

}  // namespace wendar::platform
