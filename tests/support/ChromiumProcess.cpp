#include "support/ChromiumProcess.h"

#include "support/SendAll.h"
#include "support/TempHome.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QUrl>
#include <QUuid>

#include <httplib.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <random>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace wendar::test {

using namespace std::chrono_literals;

bool groupHasLiveProcess(pid_t pgid) {
    const QDir proc(QStringLiteral("/proc"));
    const QStringList entries = proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& e : entries) {
        bool ok = false;
        e.toInt(&ok);
        if (!ok) continue;
        QFile f(QStringLiteral("/proc/") + e + QStringLiteral("/stat"));
        if (!f.open(QIODevice::ReadOnly)) continue;
        const QByteArray stat = f.readAll();
        // pid (comm) state ppid pgrp ...: comm may hold blanks and parentheses, so split after the last ')'.
        const qsizetype close = stat.lastIndexOf(')');
        if (close < 0) continue;
        const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
        if (fields.size() < 3) continue;
        if (fields[0] == "Z") continue;
        if (fields[2].toLongLong() == pgid) return true;
    }
    return false;
}

namespace {

void reapChild(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) std::this_thread::sleep_for(20ms);
}

// Waits up to `limit` for the child `pid` to end and reaps it; true when it did.
bool awaitChild(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
        if (reaped == pid || (reaped < 0 && errno == ECHILD)) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// Sends one DevTools command to the browser's own endpoint (ws://127.0.0.1:<port>/devtools/browser/<id>)
// and waits for its answer: the opening handshake, one masked text frame out, the first frame back. Blocking
// and without an event loop, so that any thread can stop a browser (the browser stand-in's windows are
// closed from its server's threads). True when the browser answered.
bool browserCommand(const QString& endpoint, const QByteArray& command) {
    const QUrl url(endpoint);
    if (url.scheme() != QLatin1String("ws") || url.host() != QLatin1String("127.0.0.1") || url.port() <= 0 ||
        command.size() > 125)
        return false;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(url.port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool answered = false;
    std::random_device random;
    QByteArray key(16, '\0');
    for (char& c : key) c = static_cast<char>(random());
    const QByteArray request = "GET " + url.path().toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                               QByteArray::number(url.port()) +
                               "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " +
                               key.toBase64() + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 && sendAll(fd, request)) {
        QByteArray head;
        char buffer[1024];
        while (!head.contains("\r\n\r\n") && head.size() < 16384) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            head.append(buffer, n);
        }
        if (head.startsWith("HTTP/1.1 101")) {
            QByteArray frame;
            frame.append(static_cast<char>(0x81));  // one final text frame
            frame.append(static_cast<char>(0x80 | command.size()));
            char mask[4];
            for (char& c : mask) c = static_cast<char>(random());
            frame.append(mask, 4);
            for (qsizetype i = 0; i < command.size(); ++i) frame.append(static_cast<char>(command[i] ^ mask[i % 4]));
            // Any frame back (the answer, which may have come with the handshake) means it was taken.
            const qsizetype body = head.indexOf("\r\n\r\n") + 4;
            answered = sendAll(fd, frame) && (head.size() > body || ::recv(fd, buffer, sizeof buffer, 0) > 0);
        }
    }
    ::close(fd);
    return answered;
}

// A kept profile whose browser was killed says so in its preferences ("exit_type": "Crashed"), and the
// browser then opens on its "Restore pages?" bar, at every start until a person answers it: the exit is
// marked clean before the browser starts.
void markExitClean(const QString& profile) {
    const QString path = profile + QStringLiteral("/Default/Preferences");
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return;
    QByteArray bytes = file.readAll();
    file.close();
    const QByteArray crashed = R"("exit_type":"Crashed")";  // the browser writes its preferences compact
    if (!bytes.contains(crashed)) return;
    bytes.replace(crashed, R"("exit_type":"Normal")");
    QSaveFile out(path);  // keeps the file's mode
    if (out.open(QIODevice::WriteOnly) && out.write(bytes) == bytes.size()) out.commit();
}

}  // namespace

void endProcessGroup(pid_t pgid, std::chrono::milliseconds grace) {
    if (pgid <= 0) return;
    ::kill(-pgid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (groupHasLiveProcess(pgid)) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(-pgid, SIGKILL);
            while (groupHasLiveProcess(pgid)) std::this_thread::sleep_for(20ms);
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
}

std::function<void()> endingWithTest(int signal, bool ownGroup) {
    const pid_t parent = ::getpid();
    return [signal, ownGroup, parent] {
        if (ownGroup) ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, signal);
        if (::getppid() != parent) ::_exit(127);
    };
}

pid_t startInOwnGroup(const QStringList& args, const QStringList& environmentEntries, const QString& log) {
    std::vector<std::string> store;
    for (const QString& a : args) store.push_back(a.toStdString());
    std::vector<char*> argv;
    for (auto& s : store) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment;
    for (const QString& e : environmentEntries) environment.push_back(e.toStdString());
    const std::string logPath = log.toStdString();
    const pid_t parent = ::getpid();

    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(127);
        const int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::close(fd);
        }
        const int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0) ::dup2(devnull, 0);
        for (auto& e : environment) ::putenv(e.data());
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::setpgid(pid, pid);  // also from the parent, so the group exists before it is signalled
    return pid;
}

QString testDisplay() { return qEnvironmentVariable("WENDAR_TEST_DISPLAY"); }

ChromiumOptions desktopBrowserOptions(const QString& display) {
    ChromiumOptions options;
    options.headless = false;
    options.environment = {QStringLiteral("DISPLAY=") + display, QStringLiteral("LANG=C"), QStringLiteral("LANGUAGE=C"),
                           QStringLiteral("LC_ALL=C"), QStringLiteral("GTK_A11Y=atspi")};
    // Its windows on the X display also in a Wayland session (where it would open them as a Wayland program):
    // the desktop layer drives windows on X11.
    options.extraArgs = {QStringLiteral("--window-size=1000,800"), QStringLiteral("--password-store=basic"),
                         QStringLiteral("--ozone-platform=x11")};
    return options;
}

ChromiumProcess::ChromiumProcess(ChromiumOptions options) : m_options(std::move(options)) {}

ChromiumProcess::~ChromiumProcess() { stop(); }

QString ChromiumProcess::executable() {
    const QByteArray env = qgetenv("WENDAR_CHROMIUM");
    if (!env.isEmpty()) return QString::fromLocal8Bit(env);
    return QStringLiteral("/usr/lib/chromium/chromium");
}

bool ChromiumProcess::available() { return QFileInfo(executable()).isExecutable(); }

QByteArray ChromiumProcess::httpGet(int port, const QString& path) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(2, 0);
    client.set_read_timeout(5, 0);
    auto res = client.Get(path.toStdString());
    if (!res || res->status != 200) return {};
    return QByteArray::fromStdString(res->body);
}

QString ChromiumProcess::logText() const {
    QFile f(m_log);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll().right(4000));
}

bool ChromiumProcess::running() const { return m_pid > 0 && ::kill(m_pid, 0) == 0; }

void ChromiumProcess::start(std::chrono::milliseconds timeout) {
    if (m_pid > 0) throw std::runtime_error("browser already started");
    const QString program = m_options.executable.isEmpty() ? executable() : m_options.executable;
    if (!QFileInfo(program).isExecutable()) throw std::runtime_error("Chromium not found at " + program.toStdString());
    m_profile = m_options.profileDir;
    if (m_profile.isEmpty()) {
        m_profile = tempRoot() + QStringLiteral("/chromium-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
        m_ownsProfile = true;
    }
    QDir().mkpath(m_profile);
    m_profile = QFileInfo(m_profile).canonicalFilePath();
    QFile::remove(m_profile + QStringLiteral("/DevToolsActivePort"));
    if (!m_ownsProfile) markExitClean(m_profile);
    if (m_options.developerMode) {
        QDir().mkpath(m_profile + QStringLiteral("/Default"));
        QFile prefs(m_profile + QStringLiteral("/Default/Preferences"));
        if (!prefs.exists() && prefs.open(QIODevice::WriteOnly))
            prefs.write(R"({"extensions":{"ui":{"developer_mode":true}}})");
    }
    m_log = m_profile + QStringLiteral(".log");

    QStringList args{program,
                     QStringLiteral("--disable-gpu"),
                     QStringLiteral("--no-first-run"),
                     QStringLiteral("--no-default-browser-check"),
                     QStringLiteral("--disable-background-networking"),
                     QStringLiteral("--disable-component-update"),
                     QStringLiteral("--disable-sync"),
                     QStringLiteral("--disable-quic"),
                     QStringLiteral("--user-data-dir=") + m_profile,
                     QStringLiteral("--remote-debugging-port=0")};
    // As root Chromium starts only without its sandbox; elsewhere the switch would only take the sandbox away
    // and put a warning bar into every window.
    if (::getuid() == 0) args.insert(1, QStringLiteral("--no-sandbox"));
    if (m_options.headless) args.insert(1, QStringLiteral("--headless"));
    if (!m_options.extensions.isEmpty())
        args << QStringLiteral("--load-extension=") + m_options.extensions.join(u',');
    args << m_options.extraArgs << m_options.startUrl;

    m_pid = startInOwnGroup(args, m_options.environment, m_log);

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const QString portFile = m_profile + QStringLiteral("/DevToolsActivePort");
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            throw std::runtime_error("Chromium exited during start: " + logText().toStdString());
        }
        QFile f(portFile);
        if (f.open(QIODevice::ReadOnly)) {
            const QList<QByteArray> lines = f.readAll().split('\n');
            if (lines.size() >= 2 && !lines[0].isEmpty() && !lines[1].isEmpty()) {
                m_port = lines[0].toInt();
                m_browserWs = QStringLiteral("ws://127.0.0.1:%1%2").arg(m_port).arg(QString::fromUtf8(lines[1]));
                if (m_port > 0 && !httpGet(m_port, QStringLiteral("/json/version")).isEmpty()) return;
            }
        }
        std::this_thread::sleep_for(50ms);
    }
    const std::string log = logText().toStdString();
    stop();
    throw std::runtime_error("Chromium did not open its DevTools endpoint in time: " + log);
}

void ChromiumProcess::stop() {
    if (m_pid > 0) {
        const pid_t pid = m_pid;
        m_pid = -1;
        // The browser's own close first: it records a clean exit ("Normal"); a busy machine may take its
        // time. A browser that does not take it may be on its way out already (a signal of its own) and
        // gets a moment. SIGTERM is its quick way out ("SessionEnded", still clean); its handler is taken
        // once, and a second SIGTERM during its shutdown ends it on the spot, as crashed.
        const bool asked = browserCommand(m_browserWs, R"({"id":1,"method":"Browser.close"})");
        bool ended = awaitChild(pid, asked ? 30s : 5s);
        if (!ended) {
            ::kill(pid, SIGTERM);
            ended = awaitChild(pid, 5s);
        }
        if (!ended) {
            ::kill(pid, SIGKILL);
            reapChild(pid);
        }
        endProcessGroup(pid);
    }
    if (m_ownsProfile && !m_profile.isEmpty()) {
        QDir(m_profile).removeRecursively();
        QFile::remove(m_log);
        m_profile.clear();
        m_ownsProfile = false;
    }
}

}  // namespace wendar::test
