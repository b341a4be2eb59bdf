/*
 * Builds the on-disk fixtures used by the installer tests. The file helpers throw
 * std::runtime_error on any failure, so a broken setup stops the test at once. SetupBundles writes
 * signed fake app bundles. RecordingTools writes shell scripts in place of launchctl and open, and
 * those scripts keep all their state in files beside them: a log, a loaded marker and status
 * overrides. Because the setters only write or remove those files, each change applies from the
 * scripts' next run. snapshot reduces a tree to comparable strings, so tests can tell whether an
 * install changed or replaced anything.
 */
#include "SetupFixture.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <stdexcept>

#include <sys/stat.h>
#include <unistd.h>

namespace wendar::test {

using platform::PlistValue;

namespace {

void mustMakePath(const QString& path) {
    // QDir::mkpath also succeeds when the folder already exists, so repeated calls are harmless.
    if (!QDir().mkpath(path)) throw std::runtime_error("cannot make " + path.toStdString());
}

void writeScript(const QString& path, const QByteArray& text) { writeFile(path, text, 0755); }

}  // namespace

QByteArray readFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot read " + path.toStdString());
    return f.readAll();
}

void writeFile(const QString& path, const QByteArray& bytes, int mode) {
    // The parent folders are made first, so callers may name a file deep inside a folder that does
    // not exist yet.
    mustMakePath(QFileInfo(path).path());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size())
        throw std::runtime_error("cannot write " + path.toStdString());
    f.close();
    // The file is closed before chmod, and chmod sets the exact mode after creation, so the umask
    // applied when QFile created the file does not change the result.
    if (::chmod(QFile::encodeName(path).constData(), static_cast<mode_t>(mode)) != 0)
        throw std::runtime_error("cannot chmod " + path.toStdString());
}

SetupBundles::SetupBundles(QString root) : m_root(std::move(root)) {}

QString SetupBundles::makeBundle(const QString& parent, const QString& fileName, const QString& identifier,
                                 const QString& executable, const QByteArray& executableBytes,
                                 const PlistValue::Dictionary& extraInfo, const codesign::SigningKey* signer) const {
    const QString bundle = QDir(parent).filePath(fileName);
    // extraInfo is copied first and the identifier, executable name and version are set after it.
    PlistValue::Dictionary info = extraInfo;
    info.insert(QStringLiteral("CFBundleIdentifier"), PlistValue(identifier));
    info.insert(QStringLiteral("CFBundleExecutable"), PlistValue(executable));
    info.insert(QStringLiteral("CFBundleShortVersionString"), PlistValue("1.0.0"));
    mustMakePath(bundle + QStringLiteral("/Contents/MacOS"));
    PlistValue(info).writeFile(bundle + QStringLiteral("/Contents/Info.plist"),
                               QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                                   QFileDevice::ReadOther);
    // The executable's name under Contents/MacOS matches CFBundleExecutable.
    writeFile(bundle + QStringLiteral("/Contents/MacOS/") + executable, executableBytes, 0755);
    writeFile(bundle + QStringLiteral("/Contents/Resources/strings/zh.txt"), "安装", 0644);
    writeFile(bundle + QStringLiteral("/Contents/Resources/private.bin"), QByteArray(3000, 'p'), 0600);
    // The link is relative, so it resolves inside the bundle wherever the bundle is later copied
    // or moved.
    if (::symlink("strings/zh.txt", QFile::encodeName(bundle + QStringLiteral("/Contents/Resources/current")).constData()) != 0)
        throw std::runtime_error("cannot make a link");
    // Signing comes after every file and the link are written, so the signature covers the
    // finished layout.
    if (signer) codesign::signBundle(bundle, *signer, QString::fromLatin1(kTeam), identifier);
    else m_signer.sign(bundle, QString::fromLatin1(kTeam), identifier);
    return bundle;
}

QString SetupBundles::makeHost(const QString& parent, const QString& version, const QByteArray& executableBytes) const {
    PlistValue::Dictionary extra;
    extra.insert(QStringLiteral("OrvPermissionHost"), PlistValue(true));
    // The requirement names the identifier that makeConsole gives the console.
    extra.insert(QStringLiteral("OrvClientRequirement"), PlistValue("identifier \"quorlen.orv.wendar.console\""));
    // The default script embeds the version, so two versions give different bytes and different
    // hashes.
    const QByteArray bytes = executableBytes.isEmpty()
                                 ? QByteArray("#!/bin/sh\n# device service ") + version.toUtf8() + "\nexit 0\n"
                                 : executableBytes;
    return makeBundle(parent, QStringLiteral("Orv Wendar.app"), QStringLiteral("quorlen.orv.wendar"),
                      QStringLiteral("OrvDeviceHost"), bytes, extra);
}

QString SetupBundles::makeConsole(const QString& parent, const QString& version, const QByteArray& executableBytes) const {
    PlistValue::Dictionary extra;
    extra.insert(QStringLiteral("OrvPermissionClient"), PlistValue(true));
    const QByteArray bytes = executableBytes.isEmpty()
                                 ? QByteArray("#!/bin/sh\n# console ") + version.toUtf8() + "\nexit 0\n"
                                 : executableBytes;
    return makeBundle(parent, QStringLiteral("OrvConsole.app"), QStringLiteral("quorlen.orv.wendar.console"),
                      QStringLiteral("OrvConsole"), bytes, extra);
}

RecordingTools::RecordingTools(QString folder) : m_folder(std::move(folder)) {
    mustMakePath(m_folder);
    // Each script finds its folder through dirname of $0, so the log and marker files always sit
    // beside it. A status-<first argument> file is checked before the case, so it overrides even
    // the loaded logic. An unknown subcommand exits 64.
    writeScript(launchctl(), R"sh(#!/bin/sh
dir=$(dirname "$0")
echo "launchctl $*" >> "$dir/log"
if [ -f "$dir/status-$1" ]; then exit "$(cat "$dir/status-$1")"; fi
case "$1" in
  print) if [ -f "$dir/loaded" ]; then exit 0; fi; exit 113 ;;
  bootstrap) touch "$dir/loaded"; exit 0 ;;
  bootout) if [ -f "$dir/loaded" ]; then rm -f "$dir/loaded"; exit 0; fi; exit 3 ;;
esac
exit 64
)sh");
    // open never looks at its arguments, so its override file is always status-open.
    writeScript(open(), R"sh(#!/bin/sh
dir=$(dirname "$0")
echo "open $*" >> "$dir/log"
if [ -f "$dir/status-open" ]; then exit "$(cat "$dir/status-open")"; fi
exit 0
)sh");
}

QString RecordingTools::launchctl() const { return m_folder + QStringLiteral("/launchctl"); }
QString RecordingTools::open() const { return m_folder + QStringLiteral("/open"); }

QStringList RecordingTools::log() const {
    QFile f(m_folder + QStringLiteral("/log"));
    // A missing log means no tool has run since it was cleared, so the list is empty.
    if (!f.open(QIODevice::ReadOnly)) return {};
    QStringList lines = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'));
    // The log ends with a newline, so split leaves an empty last element. For example, "open x\n"
    // splits into "open x" and "", and only "open x" is kept.
    if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
    return lines;
}

void RecordingTools::clearLog() const { QFile::remove(m_folder + QStringLiteral("/log")); }

void RecordingTools::setLoaded(bool loaded) const {
    // The marker's contents are never read; the scripts and loaded() only test whether it exists.
    if (loaded) writeFile(m_folder + QStringLiteral("/loaded"), "");
    else QFile::remove(m_folder + QStringLiteral("/loaded"));
}

bool RecordingTools::loaded() const { return QFileInfo::exists(m_folder + QStringLiteral("/loaded")); }

void RecordingTools::setStatus(const QString& subcommand, int status) const {
    writeFile(m_folder + QStringLiteral("/status-") + subcommand, QByteArray::number(status));
}

void RecordingTools::clearStatus(const QString& subcommand) const {
    QFile::remove(m_folder + QStringLiteral("/status-") + subcommand);
}

QMap<QString, QString> snapshot(const QString& root, bool inodes) {
    QMap<QString, QString> out;
    // A root that is a dangling link fails exists() but passes isSymLink(), so it is still walked.
    // A root that is neither gives an empty map.
    if (!QFileInfo(root).exists() && !QFileInfo(root).isSymLink()) return out;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat st {};
        // lstat does not follow links, so a link is reported as itself rather than as its target.
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0) throw std::runtime_error("lstat failed");
        // Only the permission and special bits are kept, printed in octal; for example, a 0755
        // file gives "755".
        const QString mode = QString::number(st.st_mode & 07777, 8);
        QString entry;
        if (S_ISLNK(st.st_mode)) entry = QStringLiteral("l ") + QFileInfo(path).symLinkTarget();
        else if (S_ISDIR(st.st_mode)) entry = QStringLiteral("d ") + mode;
        else
            entry = QStringLiteral("f ") + mode + QLatin1Char(' ') +
                    QString::fromLatin1(QCryptographicHash::hash(readFile(path), QCryptographicHash::Sha256).toHex());
        // readlink gives the link's stored text without a terminating NUL, so only n bytes are
        // used. A failure (n = -1) gives an empty target.
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            const ssize_t n = ::readlink(QFile::encodeName(path).constData(), target, sizeof target);
            entry = QStringLiteral("l ") + QString::fromUtf8(target, n > 0 ? n : 0);
        }
        // For example, the suffix reads " @16777220:4242"; a replaced file gets a new inode even
        // when its bytes are the same.
        if (inodes) entry += QStringLiteral(" @%1:%2").arg(st.st_dev).arg(st.st_ino);
        // Keys are relative to root, so two snapshots of different roots can be compared directly.
        out.insert(QDir(root).relativeFilePath(path), entry);
    }
    return out;
}

}  // namespace wendar::test
