#include "PracticeWorld.h"

#include "util/FileOps.h"
#include "util/Json.h"
#include "util/Text.h"
#include "support/BrowserBundle.h"
#include "support/ChromiumProcess.h"
#include "support/PackageFixtures.h"
#include "support/ProbeExtension.h"
#include "support/TestSigner.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QDirIterator>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSaveFile>
#include <QUrl>

#include <httplib.h>

#include <array>
#include <stdexcept>

#include <sys/stat.h>

namespace wendar::test {

const QString PracticeWorld::kAccount = QStringLiteral("admin");
const QString PracticeWorld::kRoom = QStringLiteral("7788990011");
const QString PracticeWorld::kControlPath = QStringLiteral("/practice/room");

namespace {

const QString kVersion = QStringLiteral("1.0.0");

// The page every window opens with. The browser's built-in helper runs in each of its windows; here the
// page's address names it, which is how the console recognises the helper beside the plugins.
QString startPage() {
    const QString html = QStringLiteral(
        "<!DOCTYPE html><meta charset=\"utf-8\"><title>比特练习窗口</title>"
        "<body style=\"font-family:sans-serif;margin:40px\"><h1>比特练习窗口</h1>"
        "<p>这是练习环境里的一个比特窗口（真实的 Chromium）。Orv Wendar 在这里安装插件、打开托管直播页。</p>"
        "<p style=\"color:#888\">内置助手 lbehohcbbmmipgcjejkohbihjfcgdpgc</p></body>");
    return QStringLiteral("data:text/html;charset=utf-8,") + QString::fromLatin1(QUrl::toPercentEncoding(html));
}

// The installed Chromium's major version ("156"), the name of the kernel's folder.
QString kernelVersion() {
    QProcess process;
    process.start(ChromiumProcess::executable(), {QStringLiteral("--version")});
    if (process.waitForFinished(20000)) {
        const QRegularExpressionMatch m =
            QRegularExpression(QStringLiteral("(\\d+)\\.\\d+\\.\\d+")).match(QString::fromUtf8(process.readAllStandardOutput()));
        if (m.hasMatch()) return m.captured(1);
    }
    return QStringLiteral("130");
}

// A room page as the site serves it, with a line a person can read on top.
QString roomHtml(bool live) {
    const QString page = live ? roompages::live(PracticeWorld::kRoom) : roompages::offline(PracticeWorld::kRoom);
    const QString banner = QStringLiteral("<h1 style=\"font-family:sans-serif;margin:40px\">练习直播间 %1 · %2</h1>")
                               .arg(PracticeWorld::kRoom, live ? QStringLiteral("直播中") : QStringLiteral("已下播"));
    QString out = page;
    out.replace(QStringLiteral("<div id=\"root\">"), QStringLiteral("<div id=\"root\">") + banner);
    return out;
}

void restrict(const QString& path, mode_t mode) {
    if (::chmod(QFile::encodeName(path).constData(), mode) != 0)
        throw std::runtime_error("cannot make " + path.toStdString() + " this user's only");
}

// A folder of the world's: this user's only, also when an earlier run made it with the default modes.
void ownFolder(const QString& path) {
    fileops::makeFolders(path, 0700);
    restrict(path, 0700);
}

// Everything under `root` this user's only: folders 0700, files 0600 (0700 when the owner may run them).
// A file with other names (a hard link to the system's own) is left as it is: its modes are not the world's
// to change, and the folders above it keep it from others.
void keepToOwner(const QString& root) {
    restrict(root, 0700);
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat st {};
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0) throw std::runtime_error("cannot inspect " + path.toStdString());
        if (S_ISDIR(st.st_mode)) restrict(path, 0700);
        else if (S_ISREG(st.st_mode) && st.st_nlink == 1) restrict(path, (st.st_mode & S_IXUSR) ? 0700 : 0600);
    }
}

// A secret made on the world's first start and kept in `path` (0600) for the next ones.
QString keptSecret(const QString& path) {
    static const QRegularExpression form = text::wholeText(QStringLiteral("[A-Za-z0-9_-]{16,128}"));
    if (fileops::exists(path)) {
        const QString secret = QString::fromUtf8(fileops::readFile(path, 256)).trimmed();
        if (!text::fullMatch(form, secret))
            throw std::runtime_error(path.toStdString() +
                                     " does not hold a secret of 16 to 128 letters, digits, - and _: remove it and a new one is made");
        restrict(path, 0600);
        return secret;
    }
    std::array<quint32, 6> random{};
    QRandomGenerator::system()->fillRange(random.data(), random.size());
    const QByteArray bytes(reinterpret_cast<const char*>(random.data()), static_cast<qsizetype>(sizeof random));
    const QByteArray secret = bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    fileops::writeAtomically(path, secret + '\n', {.mode = 0600});
    return QString::fromLatin1(secret);
}

QByteArray readWhole(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot read " + path.toStdString());
    return f.readAll();
}

}  // namespace

QList<PracticeWorld::Plugin> PracticeWorld::catalog() {
    return {{QStringLiteral("practice-a"), QStringLiteral("练习插件 A")}, {QStringLiteral("practice-b"), QStringLiteral("练习插件 B")}};
}

PracticeWorld::PracticeWorld(PracticeOptions options) : m_options(std::move(options)) {
    m_started = QDateTime::currentMSecsSinceEpoch();
    if (!ChromiumProcess::available()) throw std::runtime_error("Chromium not found at " + ChromiumProcess::executable().toStdString());
    const TestSigner signer(codesign::SigningKey::readFile(m_options.signingKey));
    ownFolder(m_options.state);
    m_browserKey = keptSecret(m_options.state + QStringLiteral("/browser-key"));
    m_orvPassword = keptSecret(m_options.state + QStringLiteral("/orv-password"));

    // The Orv server: the administrator and the catalog with its packages.
    m_orv = std::make_unique<OrvStandIn>(m_options.orvPort);
    m_orv->addAccount(kAccount, m_orvPassword);
    QJsonArray entries;
    for (const Plugin& plugin : catalog()) {
        entries.append(QJsonObject{{QStringLiteral("slug"), plugin.slug},
                                   {QStringLiteral("ext_key"), plugin.name},
                                   {QStringLiteral("version"), kVersion}});
        ProbeExtension extension;
        extension.name = plugin.name;
        extension.version = kVersion;
        m_orv->setPackage(plugin.name, json::write(probePackage(extension).toJson().toObject()));
    }
    m_orv->setCatalog(QJsonDocument(entries).toJson(QJsonDocument::Compact));
    // Each plugin of each window the console manages gets its token, as the Orv server hands them out.
    m_orv->setIssuePluginTokens(true);

    // The live-room site, and the route that switches its room.
    m_rooms = std::make_unique<RoomStandIn>(false, m_options.roomPort);
    m_rooms->server().on("POST", kControlPath.toStdString(), [this](const httplib::Request& req, httplib::Response& res) {
        const QString mode = QString::fromStdString(req.body).trimmed();
        if (mode == QLatin1String("live")) setRoomMode(RoomMode::Live);
        else if (mode == QLatin1String("offline")) setRoomMode(RoomMode::Offline);
        else if (mode == QLatin1String("schedule")) setRoomMode(RoomMode::Schedule);
        else {
            res.status = 400;
            res.set_content("expected live, offline or schedule\n", "text/plain");
            return;
        }
        res.set_content(roomLive() ? "live\n" : "offline\n", "text/plain");
    });
    showRoom();

    // The browser: its kernel in the home, its windows from that kernel, its configuration file.
    placeKernel();
    ChromiumOptions windows = m_options.display.isEmpty() ? ChromiumOptions{} : desktopBrowserOptions(m_options.display);
    windows.executable = BrowserBundle::executable(m_kernelFolder + QStringLiteral("/BitBrowser.app"));
    windows.developerMode = true;
    windows.extraArgs.append(QStringLiteral("--enable-unsafe-extension-debugging"));
    windows.startUrl = startPage();
    BitStandInOptions browserOptions;
    browserOptions.key = m_browserKey;
    browserOptions.browser = windows;
    browserOptions.profileRoot = m_options.state + QStringLiteral("/profiles");
    ownFolder(browserOptions.profileRoot);
    m_browser = std::make_unique<BitStandIn>(browserOptions);
    restore();

    const QString config = QDir(m_options.home).filePath(BitStandIn::configRelativePath());
    if (QFileInfo::exists(config)) m_previousConfig = readWhole(config);
    BitStandIn::writeConfig(m_options.home, m_browser->config());
    save();
}

PracticeWorld::~PracticeWorld() {
    try {
        save();
    } catch (const std::exception&) {
        // The windows of this run are lost for the next one; nothing else depends on it.
    }
    m_browser.reset();
    const QString config = QDir(m_options.home).filePath(BitStandIn::configRelativePath());
    try {
        if (m_previousConfig) fileops::writeAtomically(config, *m_previousConfig);
        else fileops::removeTree(config);
        removeKernel();
    } catch (const std::exception&) {
        // Left as it is: the next world replaces it.
    }
    m_rooms.reset();
    m_orv.reset();
}

QString PracticeWorld::browserFolder() const {
    return QDir(m_options.home).filePath(QStringLiteral("Library/Application Support/BitBrowser"));
}

QString PracticeWorld::statePath() const { return m_options.state + QStringLiteral("/world.json"); }

void PracticeWorld::placeKernel() {
    m_kernelFolder = browserFolder() + QStringLiteral("/Chrome-bin");
    ownFolder(browserFolder());
    ownFolder(m_kernelFolder);
    // A kernel of an earlier world may be signed with another build's key: it is made anew.
    fileops::removeTree(m_kernelFolder + QStringLiteral("/BitBrowser.app"));
    keepToOwner(BrowserBundle::create(m_options.home, TestSigner(codesign::SigningKey::readFile(m_options.signingKey))));
    m_kernelVersion = kernelVersion();
    ownFolder(m_kernelFolder + QLatin1Char('/') + m_kernelVersion);
}

void PracticeWorld::removeKernel() {
    fileops::removeTree(m_kernelFolder + QStringLiteral("/BitBrowser.app"));
    fileops::removeTree(m_kernelFolder + QLatin1Char('/') + m_kernelVersion);
    // The folders themselves only when nothing else is in them.
    QDir().rmdir(m_kernelFolder);
    QDir().rmdir(browserFolder());
}

void PracticeWorld::restore() {
    if (!QFileInfo::exists(statePath())) return;
    const QJsonObject state = jsonObject(readWhole(statePath()));
    for (const QJsonValue& value : state.value(QStringLiteral("windows")).toArray()) {
        const QJsonObject w = value.toObject();
        BitWindow window;
        window.id = w.value(QStringLiteral("id")).toString();
        window.name = w.value(QStringLiteral("name")).toString();
        window.remark = w.value(QStringLiteral("remark")).toString();
        window.seq = w.value(QStringLiteral("seq")).toInt();
        window.settings = w.value(QStringLiteral("settings")).toObject();
        m_browser->restoreWindow(window);
    }
    for (const QJsonValue& credential : state.value(QStringLiteral("credentials")).toArray())
        m_orv->acceptCredential(credential.toString());
    m_credentials = state.value(QStringLiteral("credentials")).toArray();
}

QByteArray PracticeWorld::stateBytes() const {
    QJsonArray windows;
    for (const BitWindow& w : m_browser->windows())
        windows.append(QJsonObject{{QStringLiteral("id"), w.id},
                                   {QStringLiteral("name"), w.name},
                                   {QStringLiteral("remark"), w.remark},
                                   {QStringLiteral("seq"), w.seq},
                                   {QStringLiteral("settings"), w.settings}});
    QJsonArray credentials = m_credentials;
    for (const QString& issued : m_orv->issuedCredentials())
        if (!credentials.contains(issued)) credentials.append(issued);
    return QJsonDocument(QJsonObject{{QStringLiteral("windows"), windows}, {QStringLiteral("credentials"), credentials}})
        .toJson(QJsonDocument::Indented);
}

void PracticeWorld::save() {
    const QByteArray bytes = stateBytes();
    if (bytes == m_saved) return;
    // The credentials the Orv stand-in accepts are in it: readable by this user only.
    QSaveFile file(statePath());
    if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) ||
        file.write(bytes) != bytes.size() || !file.commit())
        throw std::runtime_error("cannot write " + statePath().toStdString());
    m_saved = bytes;
}

void PracticeWorld::setRoomMode(RoomMode mode) {
    {
        std::lock_guard lock(m_roomLock);
        m_mode = mode;
    }
    showRoom();
}

bool PracticeWorld::roomLive() const {
    std::lock_guard lock(m_roomLock);
    switch (m_mode) {
    case RoomMode::Live: return true;
    case RoomMode::Offline: return false;
    case RoomMode::Schedule: break;
    }
    const qint64 elapsed = (QDateTime::currentMSecsSinceEpoch() - m_started) / 1000;
    return (elapsed / kPhaseSeconds) % 2 == 0;
}

void PracticeWorld::showRoom() {
    const bool live = roomLive();
    std::lock_guard lock(m_roomLock);
    if (m_shown == live) return;
    m_rooms->setPage(kRoom, roomHtml(live));
    m_shown = live;
}

void PracticeWorld::tick() {
    showRoom();
    // A window its user closed (the browser's last window, so the whole browser ended) is closed for the
    // local API too, as the real browser reports it.
    for (const BitWindow& w : m_browser->windows()) {
        const std::shared_ptr<ChromiumProcess> process = w.open ? m_browser->browser(w.id) : nullptr;
        if (process && !groupHasLiveProcess(process->pid())) m_browser->closeWindow(w.id);
    }
    m_orv->server().clearRequests();
    m_rooms->server().clearRequests();
    m_browser->server().clearRequests();
    save();
}

QString PracticeWorld::control(const QString& roomPrefix, const QString& mode) {
    const QUrl url(roomPrefix);
    if (url.host().isEmpty() || url.port() <= 0) return QStringLiteral("not a loopback room-page prefix: ") + roomPrefix;
    httplib::Client client(url.host().toStdString(), url.port());
    client.set_connection_timeout(5, 0);
    client.set_read_timeout(10, 0);
    const auto res = client.Post(kControlPath.toStdString(), mode.toStdString(), "text/plain");
    if (!res) return QStringLiteral("no practice world answers at ") + roomPrefix;
    if (res->status != 200) return QString::fromStdString(res->body).trimmed();
    return {};
}

}  // namespace wendar::test
