/*
 * Creates a fresh temporary folder under tempRoot and points HOME at its canonical path for the
 * object's lifetime, then restores the earlier HOME or unsets it. The file and write methods
 * resolve paths against that folder.
 */
#include "support/TempHome.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <stdexcept>

namespace wendar::test {

QString tempRoot() {
    // The folder named by WENDAR_TEST_TMP is created first, so QTemporaryDir can make its child
    // folder inside it.
    const QByteArray t = qgetenv("WENDAR_TEST_TMP");
    if (!t.isEmpty()) {
        QDir().mkpath(QString::fromLocal8Bit(t));
        return QString::fromLocal8Bit(t);
    }
    return QDir::tempPath();
}

TempHome::TempHome() : m_dir(tempRoot() + QStringLiteral("/wendar-home-XXXXXX")) {
    if (!m_dir.isValid()) throw std::runtime_error("cannot create a temporary HOME");
    // The canonical path resolves symlinks in the temp root, so paths built under HOME match the
    // real folder's path.
    m_path = QFileInfo(m_dir.path()).canonicalFilePath();
    // Records whether HOME was set at all, so the destructor can unset it rather than leave it set
    // to an empty value.
    m_hadHome = qEnvironmentVariableIsSet("HOME");
    m_oldHome = qgetenv("HOME");
    qputenv("HOME", m_path.toLocal8Bit());
}

TempHome::~TempHome() {
    if (m_hadHome) qputenv("HOME", m_oldHome);
    else qunsetenv("HOME");
}

QString TempHome::file(const QString& relative) const { return QDir(m_path).filePath(relative); }

void TempHome::write(const QString& relative, const QByteArray& bytes) const {
    const QString p = file(relative);
    QDir().mkpath(QFileInfo(p).path());
    QFile f(p);
    // A short write counts as a failure, just like a failed open.
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size())
        throw std::runtime_error("cannot write test file");
}

}  // namespace wendar::test
