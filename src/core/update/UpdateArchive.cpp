#include "core/update/UpdateArchive.h"

#include "core/util/Errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStringList>
#include <QtEndian>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wendar {

namespace {

const QString kBadArchive = QStringLiteral("更新包内容不合法");
constexpr qsizetype kMagicSize = sizeof(UpdateArchive::kMagic) - 1;

[[noreturn]] void refuse() { throw WendarError(kBadArchive); }

void appendEntry(QByteArray& out, char kind, const QString& path, const QByteArray& data) {
    const QByteArray p = path.toUtf8();
    if (p.size() > UpdateArchive::kMaxPathBytes) throw PlatformError(path + QStringLiteral(": path too long"));
    out.append(kind);
    char len16[2];
    qToBigEndian<quint16>(static_cast<quint16>(p.size()), len16);
    out.append(len16, 2);
    out.append(p);
    char len64[8];
    qToBigEndian<quint64>(static_cast<quint64>(data.size()), len64);
    out.append(len64, 8);
    out.append(data);
}

QByteArray readWhole(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw PlatformError(QStringLiteral("open %1: %2").arg(path, file.errorString()));
    return file.readAll();
}

// Whether a link target, read relative to the folder `linkFolder` (a relative path inside the bundle,
// the bundle's own folder being the first part), stays inside the bundle folder.
bool linkStaysInside(const QStringList& linkFolder, const QString& target) {
    if (target.isEmpty() || target.startsWith(u'/')) return false;
    qsizetype depth = linkFolder.size();  // parts below the folder holding the bundle
    for (const QString& part : target.split(u'/')) {
        if (part.isEmpty() || part == QLatin1String(".")) continue;
        if (part == QLatin1String("..")) {
            if (--depth < 1) return false;  // at or above the bundle folder's parent
        } else {
            ++depth;
        }
    }
    return true;
}

void packFolder(QByteArray& out, const QString& root, const QString& relative, int& entries) {
    const QDir dir(root + QLatin1Char('/') + relative);
    const QStringList names = dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                            QDir::Name);
    for (const QString& name : names) {
        if (++entries > UpdateArchive::kMaxEntries) throw PlatformError(QStringLiteral("too many entries"));
        const QString rel = relative + QLatin1Char('/') + name;
        const QString full = root + QLatin1Char('/') + rel;
        struct stat st {};
        if (::lstat(QFile::encodeName(full).constData(), &st) != 0) throwErrno(QStringLiteral("lstat ") + full, errno);
        if (S_ISDIR(st.st_mode)) {
            appendEntry(out, 'd', rel, {});
            packFolder(out, root, rel, entries);
        } else if (S_ISREG(st.st_mode)) {
            appendEntry(out, (st.st_mode & 0111) ? 'x' : 'f', rel, readWhole(full));
        } else if (S_ISLNK(st.st_mode)) {
            char buffer[4096];
            const ssize_t n = ::readlink(QFile::encodeName(full).constData(), buffer, sizeof buffer);
            if (n < 0) throwErrno(QStringLiteral("readlink ") + full, errno);
            const QString text = QFile::decodeName(QByteArray(buffer, n));
            QStringList folder = rel.split(u'/');
            folder.removeLast();
            if (!linkStaysInside(folder, text)) throw PlatformError(full + QStringLiteral(": link leaves the bundle"));
            appendEntry(out, 'l', rel, text.toUtf8());
        } else {
            throw PlatformError(full + QStringLiteral(": neither folder, file nor link"));
        }
    }
}

class Reader {
public:
    explicit Reader(const QByteArray& bytes) : m_bytes(bytes) {}
    bool atEnd() const { return m_pos == m_bytes.size(); }
    QByteArrayView take(qint64 n) {
        if (n < 0 || n > m_bytes.size() - m_pos) refuse();
        const QByteArrayView v(m_bytes.constData() + m_pos, static_cast<qsizetype>(n));
        m_pos += n;
        return v;
    }
    char kind() { return take(1)[0]; }
    quint16 u16() { return qFromBigEndian<quint16>(take(2).data()); }
    quint64 u64() { return qFromBigEndian<quint64>(take(8).data()); }

private:
    const QByteArray& m_bytes;
    qint64 m_pos = 0;
};

void writeNew(const QString& path, QByteArrayView data, mode_t mode) {
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        if (errno == EEXIST) refuse();
        throwErrno(QStringLiteral("create ") + path, errno);
    }
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, static_cast<size_t>(data.size() - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int e = errno;
            ::close(fd);
            throwErrno(QStringLiteral("write ") + path, e);
        }
        done += n;
    }
    // Modes as stated, whatever the umask.
    if (::fchmod(fd, mode) != 0 || ::close(fd) != 0) throwErrno(QStringLiteral("write ") + path, errno);
}

}  // namespace

QByteArray UpdateArchive::pack(const QString& bundlePath) {
    const QString clean = QDir::cleanPath(bundlePath);
    const QString root = QFileInfo(clean).path();
    const QString name = QFileInfo(clean).fileName();
    struct stat st {};
    if (::lstat(QFile::encodeName(clean).constData(), &st) != 0) throwErrno(QStringLiteral("lstat ") + clean, errno);
    if (!S_ISDIR(st.st_mode)) throw PlatformError(clean + QStringLiteral(": not a folder"));
    QByteArray out(kMagic, kMagicSize);
    appendEntry(out, 'd', name, {});
    int entries = 1;
    packFolder(out, root, name, entries);
    return out;
}

QString UpdateArchive::unpack(const QByteArray& archive, const QString& destination) {
    Reader in(archive);
    if (in.take(kMagicSize) != QByteArrayView(kMagic, kMagicSize)) refuse();
    QString top;
    QSet<QString> folders;
    int entries = 0;
    while (!in.atEnd()) {
        if (++entries > kMaxEntries) refuse();
        const char kind = in.kind();
        const QByteArrayView rawPath = in.take(in.u16());
        const quint64 length = in.u64();
        if (length > static_cast<quint64>(archive.size())) refuse();
        const QByteArrayView data = in.take(static_cast<qint64>(length));

        const QString path = QString::fromUtf8(rawPath);
        if (path.toUtf8() != rawPath || path.contains(QChar(0))) refuse();
        const QStringList parts = path.split(u'/');
        for (const QString& part : parts)
            if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String("..")) refuse();
        if (top.isEmpty()) {
            // The first entry: the bundle folder itself.
            if (kind != 'd' || parts.size() != 1 || !path.endsWith(QLatin1String(".app"))) refuse();
            top = path;
        } else {
            QStringList parent = parts;
            parent.removeLast();
            if (parts.size() < 2 || !folders.contains(parent.join(u'/'))) refuse();
        }
        const QString full = destination + QLatin1Char('/') + path;
        const QByteArray native = QFile::encodeName(full);
        switch (kind) {
        case 'd':
            if (length != 0) refuse();
            if (::mkdir(native.constData(), 0755) != 0) {
                if (errno == EEXIST) refuse();
                throwErrno(QStringLiteral("mkdir ") + full, errno);
            }
            if (::chmod(native.constData(), 0755) != 0) throwErrno(QStringLiteral("chmod ") + full, errno);
            folders.insert(path);
            break;
        case 'f':
        case 'x':
            writeNew(full, data, kind == 'x' ? 0755 : 0644);
            break;
        case 'l': {
            const QString target = QString::fromUtf8(data);
            QStringList folder = parts;
            folder.removeLast();
            if (target.toUtf8() != data || target.contains(QChar(0)) || !linkStaysInside(folder, target)) refuse();
            if (::symlink(QFile::encodeName(target).constData(), native.constData()) != 0) {
                if (errno == EEXIST) refuse();
                throwErrno(QStringLiteral("symlink ") + full, errno);
            }
            break;
        }
        default:
            refuse();
        }
    }
    if (top.isEmpty()) refuse();
    return destination + QLatin1Char('/') + top;
}

}  // namespace wendar
