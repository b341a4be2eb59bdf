#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

namespace wendar::test {

// A fresh, canonical temporary folder set as $HOME for the life of the object; the previous HOME comes
// back afterwards. Every home-relative path of the system then lands inside the test's own folder.
class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const QString& path() const { return m_path; }
    QString file(const QString& relative) const;
    // Writes a file below HOME, creating its folders.
    void write(const QString& relative, const QByteArray& bytes) const;

private:
    QTemporaryDir m_dir;
    QString m_path;
    QByteArray m_oldHome;
    bool m_hadHome = false;
};

// Root for temporary folders: $WENDAR_TEST_TMP, else the system's temp folder.
QString tempRoot();

}  // namespace wendar::test
