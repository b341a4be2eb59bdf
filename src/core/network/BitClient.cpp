/*
 * A client for a browser manager's local HTTP API, plus readers of that manager's files under the
 * user's home. discover reads its configuration file for the API address and key. A BitClient
 * built from these copies base, key and HTTP object into an Endpoint for each call. Every request
 * goes through callOn, which admits only listed paths and requires success true. installedCore and
 * nativeExtensionPaths pick the highest kernel or extension version found on disk.
 */
#include "core/network/BitClient.h"

#include "core/network/DevToolsEndpoint.h"
#include "util/Errors.h"
#include "util/FileOps.h"
#include "util/Json.h"
#include "util/Text.h"
#include "platform/Paths.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <optional>

#include <dirent.h>

namespace wendar {

namespace {

// 1 MiB cap. One extra byte is read so that a file exactly at the cap can be told from a larger
// one.
constexpr qint64 kConfigMaxBytes = 1 << 20;
const QString kBrowserFolder = QStringLiteral("Library/Application Support/BitBrowser");

// What every request of a client needs, copied into the request's own frame.
struct Endpoint {
    QString base;
    QString key;
    std::shared_ptr<HTTP> http;
};

// A JSON number that is an integer and fits in 64 bits.
std::optional<qint64> integerOf(const QJsonValue& v) {
    if (!v.isDouble()) return std::nullopt;
    const double d = v.toDouble();
    // Rejects NaN, infinities, fractions and values outside [-2^63, 2^63). The upper bound is
    // exclusive because 2^63 is a double but no qint64. E.g. 3.0 gives 3 and 3.5 gives nothing.
    if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
        return std::nullopt;
    return static_cast<qint64>(d);
}

// Every entry name of a folder; a folder that cannot be read fails with the system's description.
QStringList entryNames(const QString& folder) {
    DIR* dir = ::opendir(QFile::encodeName(folder).constData());
    if (!dir) throwErrno(QStringLiteral("open ") + folder, errno);
    QStringList names;
    // errno is cleared before each readdir so a null return can be read two ways: errno 0 means
    // the end of the folder, and any other value means a read failure.
    errno = 0;
    while (const dirent* e = ::readdir(dir)) {
        const QString name = QFile::decodeName(e->d_name);
        if (name != QLatin1String(".") && name != QLatin1String("..")) names.append(name);
        errno = 0;
    }
    // Saved before closedir, which may overwrite errno.
    const int readError = errno;
    ::closedir(dir);
    if (readError != 0) throwErrno(QStringLiteral("read ") + folder, readError);
    return names;
}

// Text order with digit runs compared as numbers ("10.2" after "9.9"). Negative, zero or positive.
int compareNumeric(const QString& a, const QString& b) {
    qsizetype i = 0;
    qsizetype j = 0;
    const auto isDigit = [](QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); };
    while (i < a.size() && j < b.size()) {
        if (isDigit(a.at(i)) && isDigit(b.at(j))) {
            qsizetype ie = i;
            qsizetype je = j;
            while (ie < a.size() && isDigit(a.at(ie))) ++ie;
            while (je < b.size() && isDigit(b.at(je))) ++je;
            qsizetype is = i;
            qsizetype js = j;
            while (is < ie - 1 && a.at(is) == QLatin1Char('0')) ++is;
            while (js < je - 1 && b.at(js) == QLatin1Char('0')) ++js;
            const qsizetype la = ie - is;
            const qsizetype lb = je - js;
            // Once zeros are dropped, a longer digit run is the larger number. Equal lengths
            // compare digit by digit; e.g. "10" against "9" has lengths 2 and 1, which gives
            // positive.
            if (la != lb) return la < lb ? -1 : 1;
            const int c = QStringView(a).mid(is, la).compare(QStringView(b).mid(js, lb));
            if (c != 0) return c;
            i = ie;
            j = je;
            continue;
        }
        if (a.at(i) != b.at(j)) return a.at(i) < b.at(j) ? -1 : 1;
        ++i;
        ++j;
    }
    // When one string is a prefix of the other, the longer sorts after it; e.g. "1.2" comes before
    // "1.2.1".
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

QCoro::Task<QJsonObject> callOn(Endpoint e, QString path, QJsonObject body) {
    // Only paths in allowedPaths reach the network. Any other path throws before a request is
    // made.
    if (!BitClient::allowedPaths().contains(path)) throw WendarError(QStringLiteral("未允许的比特操作"));
    const HttpHeaders headers{{QStringLiteral("x-api-key"), e.key}};
    QJsonObject reply = co_await e.http->json(e.base, path, body, headers);
    const QJsonValue success = reply.value(QStringLiteral("success"));
    // A missing, non-Boolean or false success field fails, and the error names the path.
    if (!success.isBool() || !success.toBool())
        throw WendarError(QStringLiteral("比特操作未完成：") + path +
                          QStringLiteral("（请在比特中确认 API 已启用、账号与窗口可用）"));
    co_return reply;
}

QCoro::Task<QList<QJsonObject>> profilesOn(Endpoint e) {
    QList<QJsonObject> rows;
    // Pages start at 0 and stop at the first page shorter than kPageSize. After kMaxPages full
    // pages it throws instead of returning a partial list.
    for (int page = 0;; ++page) {
        const QJsonObject body{{QStringLiteral("page"), page}, {QStringLiteral("pageSize"), BitClient::kPageSize}};
        const QJsonObject reply = co_await callOn(e, QStringLiteral("/browser/list"), body);
        const QJsonValue data = reply.value(QStringLiteral("data"));
        const QJsonValue list = data.toObject().value(QStringLiteral("list"));
        if (!data.isObject() || !list.isArray()) throw WendarError(QStringLiteral("比特窗口清单形状变化，暂不操作"));
        const QJsonArray items = list.toArray();
        for (const QJsonValue& item : items)
            if (!item.isObject()) throw WendarError(QStringLiteral("比特窗口清单形状变化，暂不操作"));
        for (const QJsonValue& item : items) rows.append(item.toObject());
        if (items.size() < BitClient::kPageSize) break;
        if (page + 1 == BitClient::kMaxPages)
            throw WendarError(QStringLiteral("窗口清单超过检查上限，无法完整核对"));
    }
    co_return rows;
}

QCoro::Task<QMap<QString, qint64>> portsOn(Endpoint e) {
    const QJsonObject none;
    const QJsonObject reply = co_await callOn(e, QStringLiteral("/browser/ports"), none);
    const QJsonValue data = reply.value(QStringLiteral("data"));
    if (!data.isObject()) throw WendarError(QStringLiteral("调试端口清单缺失"));
    QMap<QString, qint64> ports;
    const QJsonObject entries = data.toObject();
    for (auto it = entries.constBegin(); it != entries.constEnd(); ++it) {
        std::optional<qint64> port = integerOf(it.value());
        // A port may arrive as a number or as decimal text. Entries that are neither are left out
        // instead of failing the call.
        if (!port && it.value().isString()) port = text::decimalInteger(it.value().toString());
        if (port) ports.insert(it.key(), *port);
    }
    co_return ports;
}

QCoro::Task<QJsonObject> detailOn(Endpoint e, QString id) {
    const QJsonObject body{{QStringLiteral("id"), id}};
    const QJsonObject reply = co_await callOn(e, QStringLiteral("/browser/detail"), body);
    const QJsonValue data = reply.value(QStringLiteral("data"));
    if (!data.isObject()) throw WendarError(QStringLiteral("窗口详情缺失"));
    QJsonObject settings = data.toObject();
    co_return settings;
}

QCoro::Task<qint32> pidOn(Endpoint e, QString id) {
    const QJsonObject none;
    const QJsonObject reply = co_await callOn(e, QStringLiteral("/browser/pids/all"), none);
    // A missing data object does not throw here; it ends in the no-process error below.
    const QJsonObject data = reply.value(QStringLiteral("data")).toObject();  // missing or not an object: empty
    const std::optional<qint64> pid = integerOf(data.value(id));
    // The pid must be in 1 to 2147483647 before the narrowing cast to qint32.
    if (!pid || *pid < 1 || *pid > 2147483647) throw WendarError(QStringLiteral("比特没有返回窗口进程"));
    co_return static_cast<qint32>(*pid);
}

QCoro::Task<std::unique_ptr<CDP>> cdpOn(Endpoint endpoint, QString id, Sleeper* sleeper) {
    const QMap<QString, qint64> ports = co_await portsOn(endpoint);
    // A window without a debugging port counts as not running. The port value is passed to
    // openDevTools as it stands.
    if (!ports.contains(id)) throw WendarError(kWindowNotRunning);
    const qint64 port = ports.value(id);
    std::unique_ptr<CDP> cdp = co_await openDevTools(endpoint.http, port, sleeper);
    co_return cdp;
}

}  // namespace

const QStringList& BitClient::allowedPaths() {
    static const QStringList paths{
        QStringLiteral("/browser/list"),  QStringLiteral("/browser/detail"), QStringLiteral("/browser/add"),
        QStringLiteral("/browser/modify"), QStringLiteral("/browser/open"),  QStringLiteral("/browser/close"),
        QStringLiteral("/browser/delete"), QStringLiteral("/browser/ports"), QStringLiteral("/browser/pids/all"),
        QStringLiteral("/extralog/add"),
    };
    return paths;
}

BitClient::BitClient(QString base, QString key, std::shared_ptr<HTTP> http)
    : m_base(HTTP::baseText(HTTP::checkedBase(base, true))), m_key(std::move(key)), m_http(std::move(http)) {}

QString BitClient::configPath() { return platform::homePath(kBrowserFolder + QStringLiteral("/config.json")); }

BitDiscovery BitClient::discover(const QString& configPath) {
    QFile file(configPath);
    if (!file.open(QIODevice::ReadOnly)) throw PlatformError(configPath + QStringLiteral(": ") + file.errorString());
    // A configuration file is outside input: read no more than the cap allows.
    const QByteArray bytes = fileops::readAtMost(file, kConfigMaxBytes + 1);
    if (file.error() != QFileDevice::NoError)
        throw PlatformError(configPath + QStringLiteral(": ") + file.errorString());
    // A result of kConfigMaxBytes + 1 bytes means the file exceeds the cap.
    if (bytes.size() > kConfigMaxBytes)
        throw PlatformError(configPath + QStringLiteral(": file larger than %1 bytes").arg(kConfigMaxBytes));
    const QJsonObject config = jsonObject(bytes);

    const QJsonValue address = config.value(QStringLiteral("localServerAddress"));
    if (!address.isString())
        throw WendarError(QStringLiteral("比特未启用 Local API，请打开比特的本地接口设置"));
    QString key;
    const QJsonValue enableAuth = config.value(QStringLiteral("enableAuth"));
    // The token becomes the key unless enableAuth is explicitly false. A missing enableAuth keeps
    // the token, and a non-text token gives an empty key.
    const bool authOff = enableAuth.isBool() && !enableAuth.toBool();
    const QJsonValue token = config.value(QStringLiteral("authToken"));
    if (!authOff && token.isString()) key = token.toString();
    // Called only so that a bad address throws; the unchanged text is returned, and the
    // constructor checks it again.
    HTTP::checkedBase(address.toString(), true);
    return BitDiscovery{address.toString(), key};
}

QString BitClient::installedCore() {
    const QStringList names = entryNames(platform::homePath(kBrowserFolder + QStringLiteral("/Chrome-bin")));
    std::optional<qint64> highest;
    for (const QString& name : names) {
        // Of the names that decimalInteger accepts, the highest wins; e.g. if it reads "120" and
        // "131", the result is "131".
        const std::optional<qint64> v = text::decimalInteger(name);
        if (v && (!highest || *v > *highest)) highest = v;
    }
    // A folder with no accepted name throws; a folder that cannot be read has already thrown in
    // entryNames.
    if (!highest) throw WendarError(QStringLiteral("比特尚未安装浏览器内核，请在比特中下载一次内核"));
    return QString::number(*highest);
}

QStringList BitClient::nativeExtensionPaths() {
    const QString folder =
        platform::homePath(kBrowserFolder + QStringLiteral("/BitExtensions/lbehohcbbmmipgcjejkohbihjfcgdpgc"));
    // A missing extension folder is not an error and gives no paths.
    if (!QFileInfo::exists(folder)) return {};
    QStringList names = entryNames(folder);
    // Sorted highest first by compareNumeric, so "10.2" is tried before "9.9".
    std::stable_sort(names.begin(), names.end(),
                     [](const QString& a, const QString& b) { return compareNumeric(a, b) > 0; });
    for (const QString& name : names) {
        const QString path = folder + QLatin1Char('/') + name;
        // The first version folder holding a manifest.json file wins; folders without one are
        // skipped.
        if (QFileInfo(path + QStringLiteral("/manifest.json")).isFile()) return {path};
    }
    return {};
}

QCoro::Task<QJsonObject> BitClient::call(QString path, QJsonObject body) const {
    return callOn(Endpoint{m_base, m_key, m_http}, std::move(path), std::move(body));
}

QCoro::Task<QList<QJsonObject>> BitClient::profiles() const { return profilesOn(Endpoint{m_base, m_key, m_http}); }

QCoro::Task<QMap<QString, qint64>> BitClient::ports() const { return portsOn(Endpoint{m_base, m_key, m_http}); }

QCoro::Task<QJsonObject> BitClient::detail(QString id) const {
    return detailOn(Endpoint{m_base, m_key, m_http}, std::move(id));
}

QCoro::Task<qint32> BitClient::pid(QString id) const { return pidOn(Endpoint{m_base, m_key, m_http}, std::move(id)); }

QCoro::Task<std::unique_ptr<CDP>> BitClient::cdp(QString id, Sleeper* sleeper) const {
    return cdpOn(Endpoint{m_base, m_key, m_http}, std::move(id), sleeper);
}

}  // namespace wendar
