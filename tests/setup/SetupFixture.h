#pragma once

#include "BundleSigner.h"

#include "platform/PlistValue.h"
#include "support/QtPrinters.h"
#include "support/TestSigner.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

namespace wendar::test {

// Test-signed bundles for the installer, made in a test's own folder.
class SetupBundles {
public:
    static constexpr char kTeam[] = "SETUPTEST1";

    explicit SetupBundles(QString root);

    const QString& root() const { return m_root; }
    // Lower-case hexadecimal SHA-1 of the signing key: what "OrvSigningCertificate" names.
    QString rootHash() const { return m_signer.rootHash(); }

    // Lays out <parent>/<fileName> (Info.plist with identifier, executable name and `extraInfo`; the
    // executable with `executableBytes`, mode 0755; a resource, a nested folder, a read-only file and a link
    // inside the bundle) and signs it with `signer` (this fixture's key when null) as `identifier`.
    QString makeBundle(const QString& parent, const QString& fileName, const QString& identifier,
                       const QString& executable, const QByteArray& executableBytes,
                       const platform::PlistValue::Dictionary& extraInfo = {},
                       const codesign::SigningKey* signer = nullptr) const;

    // The packaged device service and console, as the installer's resources hold them. `version` changes the
    // executable's bytes; `executableBytes`, when given, is used instead.
    QString makeHost(const QString& parent, const QString& version, const QByteArray& executableBytes = {}) const;
    QString makeConsole(const QString& parent, const QString& version, const QByteArray& executableBytes = {}) const;

private:
    QString m_root;
    TestSigner m_signer;
};

// Recording stand-ins for launchctl and open: shell scripts that append "<tool> <arguments>" to a log.
// launchctl keeps a "loaded" marker: print exits 0 when loaded, else 113; bootstrap marks it loaded (0);
// bootout unmarks it (0, or 3 when not loaded). open exits 0. A file "status-<subcommand>" (for open:
// "status-open") in the folder overrides the status.
class RecordingTools {
public:
    explicit RecordingTools(QString folder);

    QString launchctl() const;
    QString open() const;
    QStringList log() const;
    void clearLog() const;
    void setLoaded(bool loaded) const;
    bool loaded() const;
    // Makes `subcommand` ("print", "bootstrap", "bootout" or "open") exit with `status` from now on.
    void setStatus(const QString& subcommand, int status) const;
    // Gives `subcommand` its usual behaviour back.
    void clearStatus(const QString& subcommand) const;

private:
    QString m_folder;
};

// Everything below `root` by relative path: "d <mode>", "f <mode> <sha256>" or "l <target>". With
// `inodes`, each entry also carries its device and inode, which shows whether a thing was replaced.
QMap<QString, QString> snapshot(const QString& root, bool inodes = false);

// A file's bytes, or throws.
QByteArray readFile(const QString& path);
void writeFile(const QString& path, const QByteArray& bytes, int mode = 0644);

}  // namespace wendar::test
