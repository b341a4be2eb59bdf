/*
 * Builds and inspects the bundles the update tests compare: console bundles with a version,
 * helpers, a trusted-roots file and a signature; a sorted text digest of a whole tree, so two
 * trees compare as strings; and a sorted listing of one folder.
 */
#include "UpdateFixture.h"

#include "support/FixtureBundle.h"

#include "util/Text.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <stdexcept>

#include <unistd.h>

namespace wendar::test {

QString consoleRequirement() {
    // The test signer's team constant is appended in quotes as the expected leaf organisational
    // unit.
    return QStringLiteral(R"(identifier "quorlen.orv.wendar.console" and anchor apple generic and certificate leaf[subject.OU] = ")") +
           QString::fromLatin1(TestSigner::kTeam) + QLatin1Char('"');
}

QString makeConsoleBundle(const QString& parent, const QString& version, const TestSigner* signer,
                          const QString& executable, const platform::PlistValue::Dictionary& extraInfo,
                          const QStringList& helpers, const QString& identifier, const QString& fileName,
                          const QByteArray& trustedRoot) {
    QDir().mkpath(parent);
    const QString bundle = createFixtureBundle(parent, fileName, identifier, QStringLiteral("OrvConsole"), executable, extraInfo);
    const QString plist = bundle + QStringLiteral("/Contents/Info.plist");
    // The version is not passed to createFixtureBundle: its Info.plist is read back, given the
    // version and rewritten with mode 0644.
    auto info = *platform::PlistValue::readFile(plist).toDictionary();
    info.insert(QStringLiteral("CFBundleShortVersionString"), version);
    platform::PlistValue(info).writeFile(plist, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                                                    QFileDevice::ReadOther);
    for (const QString& helper : helpers) {
        QDir().mkpath(bundle + QStringLiteral("/Contents/Helpers"));
        const QString target = bundle + QStringLiteral("/Contents/Helpers/") + QFileInfo(helper).fileName();
        if (!QFile::copy(helper, target)) throw std::runtime_error("cannot copy helper " + helper.toStdString());
    }
    // The trusted root is the explicit one when given, else the signer's public key, else 32 bytes
    // each of value 1, so an unsigned bundle still gets a roots file; it is stored hex-encoded
    // with a newline.
    const QByteArray root = !trustedRoot.isEmpty() ? trustedRoot : signer ? signer->publicKey() : QByteArray(32, '\1');
    writeFixtureFile(bundle, QStringLiteral("Contents/Resources/trusted-roots"), root.toHex() + "\n");
    // Signing comes last, so the plist, the helpers and the roots file are all in place when the
    // bundle is signed.
    if (signer) signer->sign(bundle, QString::fromLatin1(TestSigner::kTeam), identifier);
    return bundle;
}

QString treeDigest(const QString& path) {
    QStringList lines;
    QDirIterator it(path, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString entry = it.next();
        const QFileInfo info(entry);
        const QString rel = QDir(path).relativeFilePath(entry);
        if (info.isSymLink()) {
            char target[4096];
            // readlink adds no terminating zero, so only the n bytes it returns are used; on
            // failure (n < 0) the target is recorded as empty.
            const ssize_t n = ::readlink(QFile::encodeName(entry).constData(), target, sizeof target);
            lines << rel + QStringLiteral(" -> ") + QFile::decodeName(QByteArray(target, n < 0 ? 0 : n));
        } else if (info.isDir()) {
            lines << rel + QStringLiteral("/");
        } else {
            QFile f(entry);
            f.open(QIODevice::ReadOnly);
            // The executable mark means a lost execute bit also changes the digest; folders end in
            // "/", so an empty folder and an empty file never give the same line.
            lines << rel + QLatin1Char(' ') + text::sha256Hex(f.readAll()) +
                         (info.isExecutable() ? QStringLiteral(" x") : QString());
        }
    }
    lines.sort();
    return lines.join(u'\n');
}

QStringList folderEntries(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

}  // namespace wendar::test
