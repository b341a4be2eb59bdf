#include "platform/CodeSignature.h"

#include "platform/CodeIdentityError.h"

#include "util/Json.h"

#include <QDir>
#include <QJsonArray>
#include <QSet>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wendar::platform {

namespace {

constexpr char kMessagePrefix[] = "orv-wendar-code-signature-1\n";

[[noreturn]] void fail(const QString& bundlePath, const QString& what) {
    throw CodeIdentityError(QStringLiteral("code signature of %1: %2").arg(bundlePath, what));
}

QString errnoText(int e) { return QString::fromLocal8Bit(std::strerror(e)); }

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() { if (fd >= 0) ::close(fd); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

std::optional<QByteArray> strictBase64(const QString& text) {
    const auto r = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!r) return std::nullopt;
    return *r;
}

bool isLowerHex(const QString& s, qsizetype length) {
    if (s.size() != length) return false;
    for (const QChar c : s)
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
            return false;
    return true;
}

// One entry found on disk.
struct Entry {
    enum Kind { Folder, File, Link } kind;
    QString sha256;      // File
    bool executable = false;
    QString target;      // Link
};

// Where a link at `relative` (inside the bundle) with `target` leads: its target must be relative, must not
// climb above the bundle folder as text, and must resolve (links followed) to an existing path inside the
// bundle's real folder.
enum class LinkEnd { Inside, Outside, Nowhere };

LinkEnd linkEnd(const QString& bundleReal, const QString& relative, const QString& target) {
    if (target.isEmpty() || target.startsWith(QLatin1Char('/'))) return LinkEnd::Outside;
    QStringList parts = relative.split(QLatin1Char('/'));
    parts.removeLast();
    for (const QString& part : target.split(QLatin1Char('/'))) {
        if (part.isEmpty() || part == QStringLiteral(".")) continue;
        if (part == QStringLiteral("..")) {
            if (parts.isEmpty()) return LinkEnd::Outside;
            parts.removeLast();
        } else {
            parts.append(part);
        }
    }
    const QByteArray linkPath = (bundleReal + QLatin1Char('/') + relative).toLocal8Bit();
    char resolved[PATH_MAX];
    if (!::realpath(linkPath.constData(), resolved)) return errno == ENOENT ? LinkEnd::Nowhere : LinkEnd::Outside;
    const QString real = QString::fromLocal8Bit(resolved);
    return real == bundleReal || real.startsWith(bundleReal + QLatin1Char('/')) ? LinkEnd::Inside : LinkEnd::Outside;
}

// Reads at most `budget` bytes of the file; a file that holds more fails the check.
QString digestOf(int dirFd, const char* name, const QString& bundlePath, const QString& relative, bool& executable,
                 qint64& budget) {
    Fd fd(::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.fd < 0) fail(bundlePath, QStringLiteral("cannot read %1: %2").arg(relative, errnoText(errno)));
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode))
        fail(bundlePath, QStringLiteral("%1 is not a regular file").arg(relative));
    executable = (st.st_mode & 0111) != 0;
    // libcrypto's SHA-256 uses the processor's SHA instructions: several times faster than
    // QCryptographicHash, which matters for every new peer process the service or the console checks.
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> hash(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!hash || EVP_DigestInit_ex(hash.get(), EVP_sha256(), nullptr) != 1)
        fail(bundlePath, QStringLiteral("cannot hash %1").arg(relative));
    std::unique_ptr<char[]> buffer(new char[1 << 16]);
    for (;;) {
        const ssize_t n = ::read(fd.fd, buffer.get(), 1 << 16);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(bundlePath, QStringLiteral("cannot read %1: %2").arg(relative, errnoText(errno)));
        }
        if (n == 0) break;
        budget -= n;
        if (budget < 0) fail(bundlePath, QStringLiteral("its files hold more than %1 bytes").arg(CodeSignature::kMaxContentBytes));
        if (EVP_DigestUpdate(hash.get(), buffer.get(), static_cast<size_t>(n)) != 1)
            fail(bundlePath, QStringLiteral("cannot hash %1").arg(relative));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(hash.get(), digest, &length) != 1)
        fail(bundlePath, QStringLiteral("cannot hash %1").arg(relative));
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), static_cast<qsizetype>(length)).toHex());
}

// Walks the bundle without following links and hands every entry but the signature file to `visit`.
// `listed`, when given, tells whether a file is expected at all: any other file fails before it is read.
// All files together may hold at most CodeSignature::kMaxContentBytes; sizes are compared before reading.
template <typename Visit>
void walk(const QString& bundlePath, Visit&& visit, const std::function<bool(const QString&)>& listed = {}) {
    const QByteArray root = bundlePath.toLocal8Bit();
    Fd rootFd(::open(root.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (rootFd.fd < 0) fail(bundlePath, QStringLiteral("cannot open the bundle: %1").arg(errnoText(errno)));
    char realRoot[PATH_MAX];
    if (!::realpath(root.constData(), realRoot)) fail(bundlePath, QStringLiteral("cannot resolve the bundle folder"));
    const QString bundleReal = QString::fromLocal8Bit(realRoot);
    const QString signaturePath = QString::fromLatin1(CodeSignature::kRelativePath);

    struct Walker {
        const QString& bundlePath;
        const QString& bundleReal;
        const QString& signaturePath;
        Visit& visit;
        const std::function<bool(const QString&)>& listed;
        int depth = 0;
        qint64 budget = CodeSignature::kMaxContentBytes;

        void folder(int dirFd, const QString& prefix) {
            if (++depth > 64) fail(bundlePath, QStringLiteral("folders nested too deeply"));
            const int dupFd = ::dup(dirFd);
            if (dupFd < 0) fail(bundlePath, QStringLiteral("cannot list %1").arg(prefix));
            DIR* dir = ::fdopendir(dupFd);
            if (!dir) {
                ::close(dupFd);
                fail(bundlePath, QStringLiteral("cannot list %1").arg(prefix.isEmpty() ? QStringLiteral(".") : prefix));
            }
            std::unique_ptr<DIR, int (*)(DIR*)> guard(dir, &::closedir);
            QList<QByteArray> names;
            errno = 0;
            while (dirent* e = ::readdir(dir)) {
                if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
                names.append(QByteArray(e->d_name));
            }
            if (errno != 0) fail(bundlePath, QStringLiteral("cannot list %1").arg(prefix));
            std::sort(names.begin(), names.end());
            for (const QByteArray& name : names) {
                const QString fileName = QString::fromLocal8Bit(name);
                const QString relative = prefix.isEmpty() ? fileName : prefix + QLatin1Char('/') + fileName;
                struct stat st {};
                if (::fstatat(dirFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                    fail(bundlePath, QStringLiteral("cannot examine %1: %2").arg(relative, errnoText(errno)));
                if (S_ISDIR(st.st_mode)) {
                    visit(relative, Entry{Entry::Folder, {}, false, {}});
                    Fd sub(::openat(dirFd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                    if (sub.fd < 0) fail(bundlePath, QStringLiteral("cannot open %1: %2").arg(relative, errnoText(errno)));
                    folder(sub.fd, relative);
                } else if (S_ISREG(st.st_mode)) {
                    if (relative == signaturePath) continue;
                    if (listed && !listed(relative)) fail(bundlePath, QStringLiteral("%1 was added").arg(relative));
                    if (st.st_size > budget)
                        fail(bundlePath, QStringLiteral("its files hold more than %1 bytes").arg(CodeSignature::kMaxContentBytes));
                    bool executable = false;
                    const QString digest = digestOf(dirFd, name.constData(), bundlePath, relative, executable, budget);
                    visit(relative, Entry{Entry::File, digest, executable, {}});
                } else if (S_ISLNK(st.st_mode)) {
                    char target[PATH_MAX];
                    const ssize_t n = ::readlinkat(dirFd, name.constData(), target, sizeof target - 1);
                    if (n < 0) fail(bundlePath, QStringLiteral("cannot read the link %1").arg(relative));
                    const QString text = QString::fromLocal8Bit(target, static_cast<qsizetype>(n));
                    switch (linkEnd(bundleReal, relative, text)) {
                    case LinkEnd::Inside: break;
                    case LinkEnd::Outside:
                        fail(bundlePath, QStringLiteral("the link %1 leads out of the bundle").arg(relative));
                    case LinkEnd::Nowhere:
                        fail(bundlePath, QStringLiteral("the link %1 leads to nothing").arg(relative));
                    }
                    visit(relative, Entry{Entry::Link, {}, false, text});
                } else {
                    fail(bundlePath, QStringLiteral("%1 is neither a folder, a file nor a link").arg(relative));
                }
            }
            --depth;
        }
    };
    Walker walker{bundlePath, bundleReal, signaturePath, visit, listed};
    walker.folder(rootFd.fd, QString());
}

}  // namespace

bool verifyEd25519(const QByteArray& key, const QByteArray& message, const QByteArray& signature) {
    if (key.size() != 32 || signature.size() != 64) return false;
    EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                 reinterpret_cast<const unsigned char*>(key.constData()), 32);
    if (!pkey) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
                    EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.constData()), 64,
                                     reinterpret_cast<const unsigned char*>(message.constData()),
                                     static_cast<size_t>(message.size())) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    return ok;
}

QJsonObject CodeSignature::scanContents(const QString& bundlePath) {
    QJsonArray folders;
    QJsonObject files, links;
    walk(bundlePath, [&](const QString& relative, const Entry& entry) {
        switch (entry.kind) {
        case Entry::Folder: folders.append(relative); break;
        case Entry::File:
            files.insert(relative, QJsonObject{{QStringLiteral("sha256"), entry.sha256},
                                               {QStringLiteral("executable"), entry.executable}});
            break;
        case Entry::Link: links.insert(relative, entry.target); break;
        }
    });
    return QJsonObject{{QStringLiteral("folders"), folders},
                       {QStringLiteral("files"), files},
                       {QStringLiteral("links"), links}};
}

QByteArray CodeSignature::signedMessage(const QJsonObject& manifest) {
    return QByteArray(kMessagePrefix) + json::write(manifest);
}

QByteArray CodeSignature::fileBytes(const QJsonObject& manifest, const QByteArray& signature) {
    QJsonObject file{{QStringLiteral("manifest"), manifest},
                     {QStringLiteral("signature"), QString::fromLatin1(signature.toBase64())}};
    return json::write(file) + '\n';
}

CodeSignature CodeSignature::read(const QString& bundlePath) {
    // Every folder on the way to the signature file is a real folder and the file a regular file.
    const QByteArray root = QDir::cleanPath(bundlePath).toLocal8Bit();
    struct stat st {};
    for (const char* step : {"/Contents", "/Contents/_CodeSignature"}) {
        const QByteArray path = root + step;
        if (::lstat(path.constData(), &st) != 0 || !S_ISDIR(st.st_mode))
            fail(bundlePath, QStringLiteral("the bundle is not signed (no %1 folder)").arg(QString::fromLatin1(step + 1)));
    }
    const QByteArray path = root + '/' + kRelativePath;
    Fd fd(::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.fd < 0) fail(bundlePath, QStringLiteral("the bundle is not signed (%1)").arg(errnoText(errno)));
    if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode))
        fail(bundlePath, QStringLiteral("the signature is not a regular file"));
    if (st.st_size > kMaxFileBytes) fail(bundlePath, QStringLiteral("the signature file is too large"));
    QByteArray bytes(static_cast<qsizetype>(st.st_size), Qt::Uninitialized);
    qsizetype got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd.fd, bytes.data() + got, static_cast<size_t>(bytes.size() - got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail(bundlePath, QStringLiteral("cannot read the signature file"));
        got += n;
    }

    CodeSignature signature;
    QByteArray sig;
    try {
        const json::Reader file(json::parseObject(bytes), QStringLiteral("signature"));
        signature.m_manifest = file.objectAt(QStringLiteral("manifest"));
        const auto decoded = strictBase64(file.string(QStringLiteral("signature")));
        if (!decoded || decoded->size() != 64) fail(bundlePath, QStringLiteral("malformed signature"));
        sig = *decoded;
        const json::Reader m(signature.m_manifest, QStringLiteral("manifest"));
        if (m.integer(QStringLiteral("format")) != kFormat) fail(bundlePath, QStringLiteral("unknown signature format"));
        signature.m_identity.identifier = m.string(QStringLiteral("identifier"));
        signature.m_identity.team = m.string(QStringLiteral("team"));
        const auto key = strictBase64(m.string(QStringLiteral("key")));
        if (!key || key->size() != 32) fail(bundlePath, QStringLiteral("malformed signing key"));
        signature.m_identity.key = *key;
        if (signature.m_identity.identifier.isEmpty() || signature.m_identity.team.isEmpty())
            fail(bundlePath, QStringLiteral("empty identifier or team"));
        for (const QJsonValue& v : m.array(QStringLiteral("folders"))) json::toString(v, QStringLiteral("folder"));
        const QJsonObject files = m.objectAt(QStringLiteral("files"));
        for (auto it = files.begin(); it != files.end(); ++it) {
            const json::Reader f = json::Reader::of(it.value(), it.key());
            if (!isLowerHex(f.string(QStringLiteral("sha256")), 64))
                fail(bundlePath, QStringLiteral("malformed digest of %1").arg(it.key()));
            f.boolean(QStringLiteral("executable"));
        }
        m.stringMap(QStringLiteral("links"));
    } catch (const CodeIdentityError&) {
        throw;
    } catch (const PlatformError& e) {
        fail(bundlePath, QStringLiteral("malformed signature file: ") + e.description());
    }
    if (!verifyEd25519(signature.m_identity.key, signedMessage(signature.m_manifest), sig))
        fail(bundlePath, QStringLiteral("the signature does not verify"));
    return signature;
}

void CodeSignature::checkContents(const QString& bundlePath) const {
    QSet<QString> folders;
    for (const QJsonValue& v : m_manifest.value(QStringLiteral("folders")).toArray()) folders.insert(v.toString());
    const QJsonObject files = m_manifest.value(QStringLiteral("files")).toObject();
    const QJsonObject links = m_manifest.value(QStringLiteral("links")).toObject();
    QSet<QString> seen;
    walk(bundlePath, [&](const QString& relative, const Entry& entry) {
        switch (entry.kind) {
        case Entry::Folder:
            if (!folders.contains(relative)) fail(bundlePath, QStringLiteral("%1 was added").arg(relative));
            break;
        case Entry::File: {
            const auto it = files.constFind(relative);
            if (it == files.constEnd()) fail(bundlePath, QStringLiteral("%1 was added").arg(relative));
            const QJsonObject f = it->toObject();
            if (f.value(QStringLiteral("sha256")).toString() != entry.sha256)
                fail(bundlePath, QStringLiteral("%1 was modified").arg(relative));
            if (f.value(QStringLiteral("executable")).toBool() != entry.executable)
                fail(bundlePath, QStringLiteral("the mode of %1 was changed").arg(relative));
            break;
        }
        case Entry::Link: {
            const auto it = links.constFind(relative);
            if (it == links.constEnd()) fail(bundlePath, QStringLiteral("%1 was added").arg(relative));
            if (it->toString() != entry.target) fail(bundlePath, QStringLiteral("the link %1 was changed").arg(relative));
            break;
        }
        }
        seen.insert(relative);
    }, [&files](const QString& relative) { return files.contains(relative); });
    for (const QString& f : folders)
        if (!seen.contains(f)) fail(bundlePath, QStringLiteral("%1 is missing").arg(f));
    for (auto it = files.begin(); it != files.end(); ++it)
        if (!seen.contains(it.key())) fail(bundlePath, QStringLiteral("%1 is missing").arg(it.key()));
    for (auto it = links.begin(); it != links.end(); ++it)
        if (!seen.contains(it.key())) fail(bundlePath, QStringLiteral("%1 is missing").arg(it.key()));
}

}  // namespace wendar::platform
