// wendar-codesign: makes the build's signing key, signs bundles and checks them.
//
//   wendar-codesign keygen <private-key> <trusted-roots> [<extra root key hex>...]
//       makes the Ed25519 private key (mode 0600) unless the file exists, then writes the trusted-roots file:
//       its public key followed by the extra keys
//   wendar-codesign sign --key <private-key> --team <team> [--identifier <id>] <bundle>
//   wendar-codesign set-root-hash --roots <trusted-roots> <Info.plist> <key>
//       stores the SHA-1 of the first key of the roots file, as 40 hex digits, under <key>
//   wendar-codesign verify [--roots <trusted-roots>] [--requirement <text>] <bundle>
//       checks the bundle statically; prints "<identifier> <team> <root hash>"
//   wendar-codesign make-update --key <private-key> --url <archive address> <bundle> <archive> <feed>
//       packs a built console bundle into an update archive, signs the statement of the archive's SHA-512
//       digest and writes the signed feed that announces it (the bundle's CFBundleShortVersionString as its
//       version)
//   wendar-codesign public-key --key <private-key>
//       prints the Base64 of the key's 32-byte public half (the console's update key setting)
//
// Exit status 0 on success, 1 with the failure on standard error, 2 for a usage error.

#include "BundleSigner.h"

#include "platform/CodeRequirement.h"
#include "platform/CodeSignature.h"
#include "platform/PlistValue.h"
#include "platform/SignedIdentity.h"
#include "platform/TrustedRoots.h"
#include "platform/linux/LinuxCodeIdentity.h"

#include "core/update/UpdateArchive.h"
#include "core/update/UpdateFeed.h"
#include "util/Errors.h"
#include "util/FileOps.h"
#include "platform/Bundle.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QStringList>

#include <cstdio>

using namespace wendar;

namespace {

int usage() {
    std::fputs("usage: wendar-codesign keygen <private-key> <trusted-roots> [<root key hex>...]\n"
               "       wendar-codesign sign --key <private-key> --team <team> [--identifier <id>] <bundle>\n"
               "       wendar-codesign set-root-hash --roots <trusted-roots> <Info.plist> <key>\n"
               "       wendar-codesign verify [--roots <trusted-roots>] [--requirement <text>] <bundle>\n"
               "       wendar-codesign make-update --key <private-key> --url <archive address> <bundle> <archive> <feed>\n"
               "       wendar-codesign public-key --key <private-key>\n",
               stderr);
    return 2;
}

// Splits "--name value" options from positional arguments; returns false on an unknown or valueless option.
bool parseOptions(const QStringList& args, const QStringList& known, QMap<QString, QString>& options,
                  QStringList& positional) {
    for (qsizetype i = 0; i < args.size(); ++i) {
        if (args[i].startsWith(QStringLiteral("--"))) {
            if (!known.contains(args[i]) || i + 1 >= args.size()) return false;
            options.insert(args[i], args[i + 1]);
            ++i;
        } else {
            positional.append(args[i]);
        }
    }
    return true;
}

void writeText(const QString& path, const QByteArray& bytes) { fileops::writeAtomically(path, bytes); }

int keygen(const QStringList& args) {
    if (args.size() < 2) return usage();
    const QString keyPath = args[0];
    if (!QFileInfo::exists(keyPath)) codesign::SigningKey::generate().writeFile(keyPath);
    const codesign::SigningKey key = codesign::SigningKey::readFile(keyPath);
    QByteArray roots = "# Trusted root keys (Ed25519, hexadecimal)\n" + key.publicKey().toHex() + '\n';
    for (qsizetype i = 2; i < args.size(); ++i) {
        if (args[i].trimmed().isEmpty()) continue;
        roots += args[i].trimmed().toLatin1() + '\n';
    }
    platform::TrustedRoots::parse(roots);  // refuses malformed extra keys
    writeText(args[1], roots);
    return 0;
}

int sign(const QStringList& args) {
    QMap<QString, QString> o;
    QStringList pos;
    if (!parseOptions(args, {QStringLiteral("--key"), QStringLiteral("--team"), QStringLiteral("--identifier")}, o, pos) ||
        pos.size() != 1 || !o.contains(QStringLiteral("--key")) || !o.contains(QStringLiteral("--team")))
        return usage();
    const codesign::SigningKey key = codesign::SigningKey::readFile(o.value(QStringLiteral("--key")));
    codesign::signBundle(pos[0], key, o.value(QStringLiteral("--team")), o.value(QStringLiteral("--identifier")));
    return 0;
}

int setRootHash(const QStringList& args) {
    QMap<QString, QString> o;
    QStringList pos;
    if (!parseOptions(args, {QStringLiteral("--roots")}, o, pos) || pos.size() != 2 || !o.contains(QStringLiteral("--roots")))
        return usage();
    const platform::TrustedRoots roots = platform::TrustedRoots::readFile(o.value(QStringLiteral("--roots")));
    if (roots.isEmpty()) throw PlatformError(QStringLiteral("the trusted-roots file holds no key"));
    platform::SignedIdentity identity;
    identity.key = roots.keys().first();
    const platform::PlistValue info = platform::PlistValue::readFile(pos[0]);
    auto dict = info.toDictionary();
    if (!dict) throw PlatformError(pos[0] + QStringLiteral(": not a dictionary"));
    dict->insert(pos[1], platform::PlistValue(identity.rootHash()));
    platform::PlistValue(*dict).writeFile(pos[0], QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                      QFileDevice::ReadGroup | QFileDevice::ReadOther);
    return 0;
}

int verify(const QStringList& args) {
    QMap<QString, QString> o;
    QStringList pos;
    if (!parseOptions(args, {QStringLiteral("--roots"), QStringLiteral("--requirement")}, o, pos) || pos.size() != 1)
        return usage();
    const platform::TrustedRoots roots = o.contains(QStringLiteral("--roots"))
                                             ? platform::TrustedRoots::readFile(o.value(QStringLiteral("--roots")))
                                             : platform::TrustedRoots();
    platform::SignedIdentity identity;
    if (o.contains(QStringLiteral("--requirement"))) {
        identity = platform::LinuxCodeIdentity(roots).checkBundle(pos[0], o.value(QStringLiteral("--requirement")));
    } else {
        const platform::CodeSignature signature = platform::CodeSignature::read(pos[0]);
        signature.checkContents(pos[0]);
        identity = signature.identity();
    }
    const QByteArray line = (identity.identifier + QLatin1Char(' ') + identity.team + QLatin1Char(' ') +
                             identity.rootHash() + QLatin1Char('\n')).toUtf8();
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout);
    return 0;
}

int makeUpdate(const QStringList& args) {
    QMap<QString, QString> o;
    QStringList pos;
    if (!parseOptions(args, {QStringLiteral("--key"), QStringLiteral("--url")}, o, pos) || pos.size() != 3 ||
        !o.contains(QStringLiteral("--key")) || !o.contains(QStringLiteral("--url")))
        return usage();
    const codesign::SigningKey key = codesign::SigningKey::readFile(o.value(QStringLiteral("--key")));
    const platform::Bundle bundle = platform::Bundle::open(pos[0]);
    UpdateFeed feed;
    feed.version = bundle.info().shortVersion();
    if (!UpdateFeed::isVersion(feed.version))
        throw PlatformError(pos[0] + QStringLiteral(": CFBundleShortVersionString is not a version"));
    const QByteArray archive = UpdateArchive::pack(bundle.path());
    if (archive.size() > UpdateFeed::kMaxArchiveBytes) throw PlatformError(QStringLiteral("the archive is too large"));
    feed.url = o.value(QStringLiteral("--url"));
    feed.length = archive.size();
    feed.signature = key.sign(UpdateFeed::signedStatement(UpdateFeed::archiveDigest(archive)));
    writeText(pos[1], archive);
    writeText(pos[2], feed.toJson() + '\n');
    return 0;
}

int publicKey(const QStringList& args) {
    QMap<QString, QString> o;
    QStringList pos;
    if (!parseOptions(args, {QStringLiteral("--key")}, o, pos) || !pos.isEmpty() || !o.contains(QStringLiteral("--key")))
        return usage();
    const QByteArray line = codesign::SigningKey::readFile(o.value(QStringLiteral("--key"))).publicKey().toBase64() + '\n';
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    if (args.isEmpty()) return usage();
    const QString command = args.takeFirst();
    try {
        if (command == QStringLiteral("keygen")) return keygen(args);
        if (command == QStringLiteral("sign")) return sign(args);
        if (command == QStringLiteral("set-root-hash")) return setRootHash(args);
        if (command == QStringLiteral("verify")) return verify(args);
        if (command == QStringLiteral("make-update")) return makeUpdate(args);
        if (command == QStringLiteral("public-key")) return publicKey(args);
        return usage();
    } catch (const std::exception& e) {
        const QByteArray text = (QStringLiteral("wendar-codesign: ") + describe(e) + QLatin1Char('\n')).toUtf8();
        std::fwrite(text.constData(), 1, static_cast<size_t>(text.size()), stderr);
        return 1;
    }
}
