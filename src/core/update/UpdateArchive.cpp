#include "core/update/UpdateArchive.h"

#include "util/Errors.h"
#include "util/FileOps.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QStringList>
#include <QtEndian>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wendar {

const QString UpdateArchive::kBadArchive = QStringLiteral("更新包内容不合法");

namespace {

constexpr qsizetype kMagicSize = sizeof(UpdateArchive::kMagic) - 1;

[[noreturn]] void refuse() { throw WendarError(UpdateArchive::kBadArchive); }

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

// The bundle's entries as a tree, to follow its links the way the kernel will once they are on disk.
// Judging each link's target as text alone would let a chain out: "a" -> "..", then "b" -> "a/..", and
// so on, each harmless as written.
class BundleTree {
public:
    enum class Kind { Folder, File, Link };

    // Adds the entry at `path` (relative, '/'-separated, the bundle folder's name first): the bundle folder
    // itself first, then every entry after its folder. False for a duplicate or an entry whose folder is
    // not in the tree.
    bool add(const QString& path, Kind kind, const QString& target = {}) {
        if (m_ids.contains(path)) return false;
        Node node;
        node.kind = kind;
        node.target = target;
        const qsizetype slash = path.lastIndexOf(u'/');
        if (!m_nodes.empty()) {
            if (slash < 0 || !isFolder(path.left(slash))) return false;
            node.parent = m_ids.value(path.left(slash));
        }
        const int id = static_cast<int>(m_nodes.size());
        if (node.parent >= 0) m_nodes[static_cast<size_t>(node.parent)].children.insert(path.mid(slash + 1), id);
        m_nodes.push_back(std::move(node));
        m_ids.insert(path, id);
        if (kind == Kind::Link) m_links.append(path);
        return true;
    }
    bool isFolder(const QString& path) const {
        const auto it = m_ids.constFind(path);
        return it != m_ids.constEnd() && m_nodes[static_cast<size_t>(*it)].kind == Kind::Folder;
    }
    // The links' paths, in the order they were added.
    const QStringList& links() const { return m_links; }
    QString target(const QString& link) const { return m_nodes[static_cast<size_t>(m_ids.value(link))].target; }

    // Whether each link ends inside the bundle folder when it is followed: part after part from the
    // link's folder, ".." going up from wherever the walk has got to, every link met on the way replaced
    // by its own target (read from that link's folder). A walk that meets a name the tree does not hold,
    // or a file with parts still to go, ends there: the kernel resolves such a path no further. An
    // absolute or empty target, a step above the bundle folder, more than kMaxLinkHops links followed in
    // one walk, or more than kMaxLinkSteps parts walked for all links together, count as leaving.
    bool linksStayInside() const {
        qint64 budget = kMaxLinkSteps;
        for (const QString& link : m_links)
            if (!leadsInside(m_ids.value(link), budget)) return false;
        return true;
    }

private:
    static constexpr qint64 kMaxLinkSteps = 1 << 20;

    struct Node {
        int parent = -1;
        Kind kind = Kind::Folder;
        QString target;
        QHash<QString, int> children;
    };

    bool leadsInside(int link, qint64& budget) const {
        int at = m_nodes[static_cast<size_t>(link)].parent;
        QStringList pending;  // the parts still to walk, the next one last
        int hops = 0;
        const auto follow = [&](const QString& target) {
            if (target.isEmpty() || target.startsWith(u'/') || ++hops > UpdateArchive::kMaxLinkHops) return false;
            const QStringList parts = target.split(u'/');
            for (auto it = parts.crbegin(); it != parts.crend(); ++it) pending.append(*it);
            return true;
        };
        if (!follow(m_nodes[static_cast<size_t>(link)].target)) return false;
        while (!pending.isEmpty()) {
            if (--budget < 0) return false;
            const QString part = pending.takeLast();
            if (part.isEmpty() || part == QLatin1String(".")) continue;
            const Node& here = m_nodes[static_cast<size_t>(at)];
            if (part == QLatin1String("..")) {
                if (here.parent < 0) return false;  // ".." of the bundle folder
                at = here.parent;
                continue;
            }
            const int next = here.children.value(part, -1);
            if (next < 0) return true;
            const Node& entry = m_nodes[static_cast<size_t>(next)];
            switch (entry.kind) {
            case Kind::Folder: at = next; break;
            case Kind::File: return true;
            case Kind::Link:
                if (!follow(entry.target)) return false;
                break;
            }
        }
        return true;
    }

    std::vector<Node> m_nodes;
    QHash<QString, int> m_ids;
    QStringList m_links;
};

void packFolder(QByteArray& out, const QString& root, const QString& relative, int& entries, BundleTree& tree) {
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
            tree.add(rel, BundleTree::Kind::Folder);
            packFolder(out, root, rel, entries, tree);
        } else if (S_ISREG(st.st_mode)) {
            appendEntry(out, (st.st_mode & 0111) ? 'x' : 'f', rel, readWhole(full));
            tree.add(rel, BundleTree::Kind::File);
        } else if (S_ISLNK(st.st_mode)) {
            char buffer[4096];
            const ssize_t n = ::readlink(QFile::encodeName(full).constData(), buffer, sizeof buffer);
            if (n < 0) throwErrno(QStringLiteral("readlink ") + full, errno);
            const QString text = QFile::decodeName(QByteArray(buffer, n));
            tree.add(rel, BundleTree::Kind::Link, text);
            appendEntry(out, 'l', rel, text.toUtf8());
        } else {
            throw PlatformError(full + QStringLiteral(": neither folder, file nor link"));
        }
    }
}

// Reads the archive from a device a piece at a time; a piece that is not all there is a cut archive.
class Reader {
public:
    explicit Reader(QIODevice& in) : m_in(in) {}
    bool atEnd() const { return m_in.atEnd(); }
    // Whether `n` more bytes can be there at all (a device of unknown size may hold any number).
    bool mayHold(quint64 n) const {
        return m_in.isSequential() || n <= static_cast<quint64>(std::max<qint64>(0, m_in.size() - m_in.pos()));
    }
    // A small piece (at most 64 KiB).
    QByteArray take(qint64 n) {
        QByteArray bytes(n, Qt::Uninitialized);
        read(bytes.data(), n);
        return bytes;
    }
    char kind() { return take(1)[0]; }
    quint16 u16() { return qFromBigEndian<quint16>(take(2).constData()); }
    quint64 u64() { return qFromBigEndian<quint64>(take(8).constData()); }
    // Copies the next `n` bytes to the open file `fd` through a buffer of kCopyBytes.
    void copyTo(int fd, quint64 n, const QString& path) {
        QByteArray buffer(static_cast<qsizetype>(std::min<quint64>(n, kCopyBytes)), Qt::Uninitialized);
        while (n > 0) {
            const qint64 piece = static_cast<qint64>(std::min<quint64>(n, kCopyBytes));
            read(buffer.data(), piece);
            fileops::writeAll(fd, buffer.constData(), piece, path);
            n -= static_cast<quint64>(piece);
        }
    }

private:
    static constexpr quint64 kCopyBytes = 1 << 20;

    void read(char* to, qint64 n) {
        qint64 done = 0;
        while (done < n) {
            const qint64 got = m_in.read(to + done, n - done);
            if (got < 0) throw PlatformError(QStringLiteral("read update archive: ") + m_in.errorString());
            if (got == 0) refuse();
            done += got;
        }
    }
    QIODevice& m_in;
};

// Creates the file `path` with `mode` (whatever the umask) and the next `length` bytes of the archive.
void writeNew(const QString& path, Reader& in, quint64 length, mode_t mode) {
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        if (errno == EEXIST) refuse();
        throwErrno(QStringLiteral("create ") + path, errno);
    }
    try {
        in.copyTo(fd, length, path);
    } catch (...) {
        ::close(fd);
        throw;
    }
    if (::fchmod(fd, mode) != 0) {
        const int e = errno;
        ::close(fd);
        throwErrno(QStringLiteral("write ") + path, e);
    }
    if (::close(fd) != 0) throwErrno(QStringLiteral("write ") + path, errno);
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
    BundleTree tree;
    tree.add(name, BundleTree::Kind::Folder);
    packFolder(out, root, name, entries, tree);
    if (!tree.linksStayInside()) throw PlatformError(clean + QStringLiteral(": a link leaves the bundle"));
    return out;
}

QString UpdateArchive::unpack(const QByteArray& archive, const QString& destination) {
    QBuffer buffer;
    buffer.setData(archive);
    buffer.open(QIODevice::ReadOnly);
    return unpack(buffer, destination);
}

QString UpdateArchive::unpack(QIODevice& archive, const QString& destination) {
    Reader in(archive);
    if (in.take(kMagicSize) != QByteArrayView(kMagic, kMagicSize)) refuse();
    QString top;
    BundleTree tree;
    int entries = 0;
    while (!in.atEnd()) {
        if (++entries > kMaxEntries) refuse();
        const char kind = in.kind();
        const QByteArray rawPath = in.take(in.u16());
        const quint64 length = in.u64();
        if (!in.mayHold(length)) refuse();

        const QString path = QString::fromUtf8(rawPath);
        if (path.toUtf8() != rawPath || path.contains(QChar(0))) refuse();
        const QStringList parts = path.split(u'/');
        for (const QString& part : parts)
            if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String("..")) refuse();
        if (top.isEmpty()) {
            // The first entry: the bundle folder itself.
            if (kind != 'd' || parts.size() != 1 || !path.endsWith(QLatin1String(".app"))) refuse();
            top = path;
        } else if (parts.size() < 2) {
            refuse();
        }
        const QString full = destination + QLatin1Char('/') + path;
        const QByteArray native = QFile::encodeName(full);
        switch (kind) {
        case 'd':
            if (length != 0 || !tree.add(path, BundleTree::Kind::Folder)) refuse();
            if (::mkdir(native.constData(), 0755) != 0) {
                if (errno == EEXIST) refuse();
                throwErrno(QStringLiteral("mkdir ") + full, errno);
            }
            if (::chmod(native.constData(), 0755) != 0) throwErrno(QStringLiteral("chmod ") + full, errno);
            break;
        case 'f':
        case 'x':
            if (!tree.add(path, BundleTree::Kind::File)) refuse();
            writeNew(full, in, length, kind == 'x' ? 0755 : 0644);
            break;
        case 'l': {
            if (length > static_cast<quint64>(kMaxPathBytes)) refuse();
            const QByteArray data = in.take(static_cast<qint64>(length));
            const QString target = QString::fromUtf8(data);
            if (target.toUtf8() != data || target.contains(QChar(0)) || !tree.add(path, BundleTree::Kind::Link, target))
                refuse();
            break;
        }
        default:
            refuse();
        }
    }
    if (top.isEmpty()) refuse();
    // Every entry is known now: each link is judged by where it leads through all the others, and only
    // then are links made.
    if (!tree.linksStayInside()) refuse();
    for (const QString& path : tree.links()) {
        const QString full = destination + QLatin1Char('/') + path;
        if (::symlink(QFile::encodeName(tree.target(path)).constData(), QFile::encodeName(full).constData()) != 0) {
            if (errno == EEXIST) refuse();
            throwErrno(QStringLiteral("symlink ") + full, errno);
        }
    }
    return destination + QLatin1Char('/') + top;
}

}  // namespace wendar
