/*
 * Builds application bundles and loose files on disk for tests, and throws std::runtime_error at
 * the first step that fails, so a test never runs against a half-made fixture. createFixtureBundle
 * creates the Contents/MacOS and Contents/Resources folders, writes Info.plist, then copies the
 * executable in and marks it runnable.
 */
#include "support/FixtureBundle.h"

#include "platform/BundleInfo.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <stdexcept>

namespace wendar::test {

void writeFixtureFile(const QString& folder, const QString& relative, const QByteArray& bytes) {
    const QString path = QDir(folder).filePath(relative);
    // mkpath creates every missing parent folder and succeeds when they already exist, so
    // `relative` may name nested folders such as "a/b/c.json".
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // A short write fails the same way as a failed open, and Truncate makes a rewrite replace
    // longer earlier content instead of leaving its tail behind.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        throw std::runtime_error("cannot write fixture file " + path.toStdString());
}

QString createFixtureBundle(const QString& parent, const QString& fileName, const QString& identifier,
                            const QString& executable, const QString& executableSource,
                            const platform::PlistValue::Dictionary& extraInfo) {
    const QString path = QDir(parent).filePath(fileName);
    if (!QDir().mkpath(path + QStringLiteral("/Contents/MacOS")) || !QDir().mkpath(path + QStringLiteral("/Contents/Resources")))
        throw std::runtime_error("cannot create fixture bundle " + path.toStdString());
    // The three keys are inserted after copying `extraInfo`, so they replace any same-named
    // entries the caller passed.
    platform::PlistValue::Dictionary info = extraInfo;
    info.insert(QString::fromLatin1(platform::BundleInfo::kIdentifierKey), identifier);
    info.insert(QString::fromLatin1(platform::BundleInfo::kExecutableKey), executable);
    info.insert(QString::fromLatin1(platform::BundleInfo::kShortVersionKey), QStringLiteral("1.0.0"));
    platform::PlistValue(info).writeFile(path + QStringLiteral("/Contents/Info.plist"),
                                         QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                                             QFileDevice::ReadOther);
    const QString exe = path + QStringLiteral("/Contents/MacOS/") + executable;
    // QFile::copy does not overwrite an existing file, so the old executable is removed first;
    // otherwise rebuilding a bundle in the same place would fail.
    QFile::remove(exe);
    if (!QFile::copy(executableSource, exe) ||
        !QFile::setPermissions(exe, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                        QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                        QFileDevice::ExeOther))
        throw std::runtime_error("cannot copy the fixture executable " + executableSource.toStdString());
    return path;
}

}  // namespace wendar::test
