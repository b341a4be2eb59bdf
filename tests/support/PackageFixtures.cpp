/*
 * Builds plugin packages in memory whose files carry their real size, SHA-256 hex digest and
 * Base64 text, so package checks pass unless a test alters them.
 */
#include "support/PackageFixtures.h"

#include "support/ProbeExtension.h"

#include "util/Json.h"
#include "util/Text.h"

#include <QJsonObject>

namespace wendar::test {

PackageFile packageFile(const QString& path, const QByteArray& bytes) {
    return PackageFile(path, bytes.size(), text::sha256Hex(bytes), QString::fromLatin1(bytes.toBase64()));
}

QByteArray manifestBytes(const QString& name, const QString& version) {
    return json::write(QJsonObject{{QStringLiteral("manifest_version"), 3},
                                   {QStringLiteral("name"), name},
                                   {QStringLiteral("version"), version}});
}

// The manifest always comes first, then the given files in the map's key order, so each package's
// file list is predictable.
PluginPackage makePackage(const QString& name, const QString& version, const QMap<QString, QByteArray>& files) {
    QList<PackageFile> list{packageFile(QStringLiteral("manifest.json"), manifestBytes(name, version))};
    for (auto it = files.begin(); it != files.end(); ++it) list.append(packageFile(it.key(), it.value()));
    return PluginPackage(name, version, list);
}

// Each byte is bits 24 to 31 of a 64-bit xor-shift state seeded from `seed`, so equal seeds give
// equal bytes and no global random source is touched.
QByteArray noiseBytes(qsizetype size, quint32 seed) {
    QByteArray out(size, Qt::Uninitialized);
    quint64 state = 0x9E3779B97F4A7C15ull ^ seed;
    for (qsizetype i = 0; i < size; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        out[i] = static_cast<char>(state >> 24);
    }
    return out;
}

PluginPackage probePackage(const ProbeExtension& probe) {
    return PluginPackage(probe.name, probe.version,
                         {packageFile(QStringLiteral("manifest.json"), probe.manifest().toUtf8()),
                          packageFile(QStringLiteral("background.js"), probe.backgroundScript().toUtf8())});
}

}  // namespace wendar::test
