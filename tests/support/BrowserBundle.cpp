/*
 * Builds a signed app bundle under a home folder whose main executable is the system's browser
 * program. A fixture bundle is laid out first, then its Contents/MacOS is filled with every
 * regular file of the browser's program folder. The signer signs the result last, once nothing
 * more is added.
 */
#include "support/BrowserBundle.h"

#include "support/ChromiumProcess.h"
#include "support/FixtureBundle.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <stdexcept>
#include <unistd.h>

namespace wendar::test {

namespace {

// Removes the target first because link() fails on an existing path. A hard link fails across file
// systems; the file is then copied and given the source's permissions. Throws only when the copy
// fails too.
void linkOrCopy(const QString& from, const QString& to) {
    QFile::remove(to);
    if (::link(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0) return;
    if (!QFile::copy(from, to)) throw std::runtime_error("cannot place " + from.toStdString());
    QFile::setPermissions(to, QFileInfo(from).permissions());
}

}  // namespace

QString BrowserBundle::executable(const QString& bundle) { return bundle + QStringLiteral("/Contents/MacOS/chromium"); }

QString BrowserBundle::create(const QString& home, const TestSigner& signer, const QString& identifier, const QString& team) {
    const QString kernel = home + QStringLiteral("/Library/Application Support/BitBrowser/Chrome-bin");
    QDir().mkpath(kernel);
    const QString source = ChromiumProcess::executable();
    const QString bundle = createFixtureBundle(kernel, QStringLiteral("BitBrowser.app"), identifier, QStringLiteral("chromium"),
                                               QStringLiteral("/bin/true"));
    // The browser finds its resources next to its executable: the whole program folder goes in.
    const QString programDir = QFileInfo(source).absolutePath();
    const QString macos = bundle + QStringLiteral("/Contents/MacOS");
    QDirIterator it(programDir, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        // Symbolic links are skipped, not reproduced inside the bundle.
        if (QFileInfo(file).isSymLink()) continue;
        const QString relative = QDir(programDir).relativeFilePath(file);
        // Only the top-level file named like the source executable is renamed "chromium", matching
        // executable(). A program "chrome" lands as Contents/MacOS/chromium, while "locales/x.pak"
        // keeps its relative path.
        const QString target = macos + QLatin1Char('/') + (relative == QFileInfo(source).fileName() ? QStringLiteral("chromium") : relative);
        QDir().mkpath(QFileInfo(target).absolutePath());
        linkOrCopy(file, target);
    }
    // The browser makes this folder next to itself when it starts; a real kernel ships with it.
    QDir().mkpath(macos + QStringLiteral("/extensions"));
    signer.sign(bundle, team, identifier);
    return bundle;
}

}  // namespace wendar::test
