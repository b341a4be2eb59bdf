/*
 * Runs one guarded plugin install. The request's profile and plugin identifiers locate a staged
 * folder under the service's own data root. checkFolder validates that folder's path, manifest and
 * whole file tree before the browser is contacted. run then resolves the browser's address and
 * key, asks the browser for the window's process id, and checks that process by location, bundle
 * identifier and code identity. It also confirms over DevTools that the connection's browser
 * process has that same id. Only then is the injected install function called, with the folder,
 * name, connection, pid and cancellation test.
 */
#include "host/GuardedInstall.h"

#include "core/devtools/CDP.h"
#include "core/hostbridge/CredentialWorker.h"
#include "core/hostbridge/HostBridge.h"
#include "core/network/BitClient.h"
#include "core/network/HTTP.h"
#include "core/plugins/PackageManager.h"
#include "core/records/Connection.h"
#include "core/storage/Store.h"
#include "util/Errors.h"
#include "util/Json.h"
#include "platform/CodeIdentity.h"
#include "platform/Paths.h"
#include "platform/ProcessTable.h"

#include <QDir>
#include <QJsonArray>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <exception>

namespace wendar::host {

namespace {

const QString kTooBig = QStringLiteral("插件超出设备服务安装限制");

// Running totals shared by the whole recursive walk, so the limits apply to the tree as a whole
// rather than to each directory.
struct TreeCount {
    int files = 0;
    qint64 bytes = 0;
};

// Every entry below `folder`, hidden ones included, without following any link.
void walkTree(const QByteArray& folder, TreeCount& count, bool top) {
    DIR* dir = ::opendir(folder.constData());
    if (!dir) {
        // Only the plugin folder itself gets this fixed message; nested folders that cannot be
        // opened are reported by path and errno.
        if (top) throw WendarError(QStringLiteral("无法检查插件文件"));
        throwErrno(QString::fromLocal8Bit(folder), errno);
    }
    // An exception from anywhere in the loop, nested walks included, is held here so that closedir
    // runs on this directory before it is rethrown.
    std::exception_ptr failure;
    try {
        for (;;) {
            // readdir returns null both at the end and on error, so errno is cleared first and
            // only a nonzero value afterwards counts as a failure.
            errno = 0;
            const dirent* entry = ::readdir(dir);
            if (!entry) {
                if (errno != 0) throwErrno(QString::fromLocal8Bit(folder), errno);
                break;
            }
            const QByteArray name(entry->d_name);
            if (name == "." || name == "..") continue;
            const QByteArray path = folder + '/' + name;
            struct stat st {};
            if (::lstat(path.constData(), &st) != 0) throwErrno(QString::fromLocal8Bit(path), errno);
            // Links anywhere in the tree are refused outright rather than skipped, so no entry can
            // lead outside the folder.
            if (S_ISLNK(st.st_mode)) throw WendarError(QStringLiteral("插件包含符号链接"));
            if (S_ISDIR(st.st_mode)) {
                walkTree(path, count, false);
                continue;
            }
            // Sockets, fifos and devices are neither counted nor refused.
            if (!S_ISREG(st.st_mode)) continue;
            count.bytes += qint64(st.st_size);
            // Bytes are checked after adding and files before counting. With kMaxFiles at 2000,
            // the 2001st regular file throws, and sizes summing exactly to kMaxTreeBytes still
            // pass.
            if (count.bytes > GuardedInstall::kMaxTreeBytes) throw WendarError(kTooBig);
            if (count.files >= GuardedInstall::kMaxFiles) throw WendarError(kTooBig);
            count.files += 1;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    ::closedir(dir);
    if (failure) std::rethrow_exception(failure);
}

QByteArray readManifest(const QString& path) {
    const QByteArray local = QFile::encodeName(path);
    // O_NOFOLLOW refuses a manifest that became a link after checkFolder's lstat, and the size
    // check in the loop covers a file that grew in between.
    const int fd = ::open(local.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) throwErrno(path, errno);
    QByteArray data;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            const int e = errno;
            ::close(fd);
            throwErrno(path, e);
        }
        if (n == 0) break;
        data.append(buffer, n);
        // Reading stops once the data passes the limit, so at most one buffer's worth beyond
        // kMaxManifestBytes is ever held.
        if (data.size() > GuardedInstall::kMaxManifestBytes) {
            ::close(fd);
            throw WendarError(QStringLiteral("插件 manifest 类型或大小不合法"));
        }
    }
    ::close(fd);
    return data;
}

// A process id as the browser reports it, taken as a 32-bit integer.
bool sameProcess(double reported, qint32 pid) {
    // The range test comes first because converting an out-of-range double to qint32 is undefined;
    // a fractional id such as 12.5 truncates to 12.
    return reported >= double(INT32_MIN) && reported <= double(INT32_MAX) && qint32(reported) == pid;
}

// Closes the DevTools connection on every way out.
struct Closing {
    CDP* cdp;
    ~Closing() {
        if (cdp) cdp->close();
    }
};

}  // namespace

GuardedInstall::GuardedInstall(Environment environment) : m_environment(std::move(environment)) {}

QString GuardedInstall::checkFolder(const QString& folder) {
    // No link on the way to the folder, nor the folder itself (the home folder included).
    if (platform::canonical(folder) != QDir::cleanPath(folder)) throw WendarError(QStringLiteral("插件目录不能经过符号链接"));

    const QString manifestPath = folder + QStringLiteral("/manifest.json");
    struct stat st {};
    // lstat rather than stat, so a manifest that is itself a link fails the S_ISREG test.
    if (::lstat(QFile::encodeName(manifestPath).constData(), &st) != 0) throwErrno(manifestPath, errno);
    if (!S_ISREG(st.st_mode) || qint64(st.st_size) > kMaxManifestBytes)
        throw WendarError(QStringLiteral("插件 manifest 类型或大小不合法"));
    const QJsonObject manifest = jsonObject(readManifest(manifestPath));
    const QJsonValue name = manifest.value(QStringLiteral("name"));
    const QJsonValue version = manifest.value(QStringLiteral("manifest_version"));
    // The name limit counts UTF-8 bytes, so 100 three-byte characters make exactly 300 bytes and
    // pass.
    const qsizetype nameBytes = name.isString() ? name.toString().toUtf8().size() : 0;
    // The version must be a JSON number equal to 3; the string "3" or 3.5 fails.
    if (!name.isString() || nameBytes < 1 || nameBytes > kMaxManifestName || !version.isDouble() || version.toDouble() != 3.0)
        throw WendarError(QStringLiteral("插件 manifest 不合法"));

    TreeCount count;
    // The tree walk runs only after the manifest is accepted; its totals are discarded and only
    // its exceptions matter.
    walkTree(QFile::encodeName(folder), count, true);
    return name.toString();
}

void GuardedInstall::checkBrowserProcess(qint64 pid) const {
    // The trailing slash makes the prefix match a whole folder, so an executable under a sibling
    // such as "Chrome-bin2" does not pass.
    const QString kernel = platform::homePath(QString::fromLatin1(kBrowserKernelFolder)) + QLatin1Char('/');
    const auto process = m_environment.processes->process(pid_t(pid));
    if (!process || process->bundleIdentifier != QLatin1String(kBrowserIdentifier) || !process->executable ||
        !process->executable->startsWith(kernel))
        throw WendarError(QStringLiteral("比特返回的进程身份不符合安装范围"));
    // The code-identity check runs only after the process-table checks have passed.
    validateBrowserSignature(pid);
}

void GuardedInstall::validateBrowserSignature(qint64 pid) const {
    try {
        m_environment.identity->checkProcess(pid_t(pid), QString::fromLatin1(kBrowserRequirement));
    } catch (...) {
        // Every failure of the checker, whatever its kind, becomes this single error.
        throw WendarError(QStringLiteral("比特窗口的发布签名校验失败"));
    }
}

QCoro::Task<QString> GuardedInstall::run(QJsonObject request, bool qa, BitKey bitKey, std::function<bool()> cancelled) {
    const QJsonValue profileValue = request.value(QStringLiteral("profile"));
    const QJsonValue pluginValue = request.value(QStringLiteral("plugin"));
    if (!profileValue.isString() || !pluginValue.isString()) throw WendarError(QStringLiteral("缺少托管窗口和插件标识"));
    const QString profile = profileValue.toString();

    // The folder is rebuilt from the service's own root and the two identifiers; the request never
    // supplies a path.
    const QString root = HostBridge::root(qa);
    const PackageManager packages(root + QStringLiteral("/Plugins"));
    const QString folder = packages.directory(profile, pluginValue.toString());
    const QString name = checkFolder(folder);

    // The browser's address and key: the console's stored connection (read beside the console, without its
    // lock) and the keychain first, the browser's own configuration otherwise.
    std::optional<Connection> stored;
    {
        // The store lives only in this block, so it is released before the awaits below.
        Store store(root, false);
        stored = store.load<Connection>(QStringLiteral("connection"));
    }
    std::optional<BitDiscovery> discovered;
    try {
        discovered = BitClient::discover(BitClient::configPath());
    } catch (...) {
        // An unreadable configuration only means nothing was discovered.
    }
    const std::optional<QString> keychainKey = co_await bitKey();
    // The stored address is preferred over the discovered one, and the keychain key over the
    // discovered key, so the address and key may come from different sources.
    std::optional<QString> address = stored ? std::optional<QString>(stored->bitBase) : std::nullopt;
    if (!address && discovered) address = discovered->address;
    std::optional<QString> key = keychainKey;
    if (!key && discovered) key = discovered->key;
    if (!address || !key) throw WendarError(QStringLiteral("比特连接尚未配置"));

    const BitClient browser(*address, *key, std::make_shared<HTTP>());
    const qint32 pid = co_await browser.pid(profile);
    checkBrowserProcess(pid);

    const std::unique_ptr<CDP> cdp = co_await browser.cdp(profile);
    // Closing is declared after cdp, so on return and on every throw from here on it closes the
    // connection before the unique_ptr destroys it.
    const Closing closing{cdp.get()};
    const QJsonObject info = co_await cdp->call(QStringLiteral("SystemInfo.getProcessInfo"), QJsonObject());
    bool same = false;
    const QJsonValue processes = info.value(QStringLiteral("processInfo"));
    if (processes.isArray()) {
        for (const QJsonValue& entry : processes.toArray()) {
            if (!entry.isObject()) continue;
            const QJsonObject e = entry.toObject();
            const QJsonValue type = e.value(QStringLiteral("type"));
            const QJsonValue id = e.value(QStringLiteral("id"));
            // Every entry is scanned, and one browser-type entry whose id matches the pid is
            // enough; other entries do not matter.
            if (type.isString() && type.toString() == QLatin1String("browser") && id.isDouble() && sameProcess(id.toDouble(), pid))
                same = true;
        }
    }
    if (!same) throw WendarError(QStringLiteral("调试连接与比特窗口进程不一致"));

    // Only the install step receives the cancellation test; none of the checks before it consult
    // it.
    const QString id = co_await m_environment.install(folder, name, cdp.get(), pid, cancelled);
    co_return id;
}

}  // namespace wendar::host
