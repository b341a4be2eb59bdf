/*
 * Builds a throwaway test environment for the device service and cleans it up. The constructor
 * makes a canonical temporary root holding a home, a data folder, a private runtime folder and a
 * recording open-tool script. Depending on the mode, it also starts a private dbus-daemon and
 * optionally a keyring on that bus. environment() turns that state into the variables every child
 * gets, so it only points at the private bus once startBus has stored the address. Bundles are
 * written, given the signer's public key and then signed; services, runs and probes are started in
 * this world. The destructor stops services first, then the keyring and bus.
 */
#include "DeviceWorld.h"

#include <sys/resource.h>

#include "core/hostbridge/HostTransport.h"
#include "platform/PlistValue.h"
#include "support/ChromiumProcess.h"
#include "support/FixtureBundle.h"
#include "support/TempHome.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <stdexcept>

namespace wendar::test {

namespace {

// TestSigner::kTeam is a Latin-1 literal, so it converts without loss; both requirement strings
// end with this team inside the quotes.
QString signerTeam() { return QString::fromLatin1(TestSigner::kTeam); }

}  // namespace

// A code-signing requirement string pinning the service's identifier and the signer's team; the
// console fixture stores it as OrvHostRequirement.
QString DeviceWorld::hostRequirement() {
    return QStringLiteral(R"(identifier "quorlen.orv.wendar" and anchor apple generic and certificate leaf[subject.OU] = ")") +
           signerTeam() + QLatin1Char('"');
}

// The same shape of requirement for the console's identifier; the service fixture stores it as
// OrvClientRequirement.
QString DeviceWorld::clientRequirement() {
    return QStringLiteral(
               R"(identifier "quorlen.orv.wendar.console" and anchor apple generic and certificate leaf[subject.OU] = ")") +
           signerTeam() + QLatin1Char('"');
}

// The temporary-directory template needs at least six trailing X characters; they are replaced
// with a unique suffix.
DeviceWorld::DeviceWorld(Secrets secrets) : m_secrets(secrets), m_root(tempRoot() + QStringLiteral("/we-XXXXXX")) {
    if (!m_root.isValid()) throw std::runtime_error("no temporary folder");
    // The canonical path resolves any symbolic links in the temporary location, so every path
    // derived from it matches what the child programs see when they resolve their own paths.
    const QString root = QFileInfo(m_root.path()).canonicalFilePath();
    m_home = root + QStringLiteral("/h");
    m_runtime = root + QStringLiteral("/r");
    QDir().mkpath(m_home + QStringLiteral("/Applications"));
    QDir().mkpath(root + QStringLiteral("/d"));
    QDir().mkpath(m_runtime);
    // The runtime folder is kept owner-only (0700), the mode XDG_RUNTIME_DIR is expected to have;
    // the service's socket is created inside it.
    QFile::setPermissions(m_runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    writeFixtureFile(root, QStringLiteral("open"),
                     "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"" + QFile::encodeName(root) + "/opened.log\"\n");
    QFile::setPermissions(root + QStringLiteral("/open"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // None and Session start no bus. NoService starts a private bus with no keyring, and Keyring
    // starts a private bus plus an unlocked keyring.
    if (secrets == Secrets::NoService || secrets == Secrets::Keyring) startBus(secrets == Secrets::Keyring);
}

// Services are stopped first, then the keyring, then the bus, so nothing still running loses its
// bus underneath it.
DeviceWorld::~DeviceWorld() {
    for (Service& service : m_services) {
        // Each process is asked to terminate and given 5 s, then killed and given another 5 s.
        QProcess& p = *service.process;
        p.terminate();
        if (!p.waitForFinished(5000)) {
            p.kill();
            p.waitForFinished(5000);
        }
        // The pid was stored at start because processId() reports 0 once the process has finished;
        // the whole group is ended so that anything the service spawned goes too.
        endProcessGroup(static_cast<pid_t>(service.pid));  // what it started
        QFile log(service.log);
        if (log.open(QIODevice::ReadOnly) && log.size() > 0)
            std::fprintf(stderr, "the device service's output (process %lld):\n%s\n", service.pid, log.readAll().constData());
    }
    // Either pointer is null when startBus did not run or returned before starting the keyring.
    for (auto* p : {m_keyring.get(), m_bus.get()}) {
        if (!p) continue;
        p->terminate();
        if (!p->waitForFinished(5000)) {
            p->kill();
            p->waitForFinished(5000);
        }
    }
}

// The socket lives under the world's runtime folder, so it exists only while this world's service
// is listening.
QString DeviceWorld::socketPath() const { return transport::socketPath(m_runtime + QStringLiteral("/quorlen.orv.wendar")); }

QProcessEnvironment DeviceWorld::environment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Removing both display variables keeps child programs away from any real display unless
    // Session mode sets one back below.
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.insert(QStringLiteral("HOME"), m_home);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtime);
    // QFileInfo(m_home).path() is the temporary root, because m_home is root + "/h".
    env.insert(QStringLiteral("XDG_DATA_HOME"), QFileInfo(m_home).path() + QStringLiteral("/d"));
    env.insert(QStringLiteral("WENDAR_OPEN_TOOL"), QFileInfo(m_home).path() + QStringLiteral("/open"));
    // Session reuses the test session's bus, so no DBUS_SESSION_BUS_ADDRESS is set in that branch;
    // only a display is supplied.
    if (m_secrets == Secrets::Session) {
        env.insert(QStringLiteral("DISPLAY"), m_display.isEmpty() ? testDisplay() : m_display);
    } else if (m_busAddress.isEmpty()) {
        // No session bus at all: an address that leads nowhere, so nothing reaches the test session's keyring.
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                   QStringLiteral("unix:path=") + QFileInfo(m_home).path() + QStringLiteral("/no-bus"));
    } else {
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_busAddress);
    }
    return env;
}

// Must run after m_home is set, and it sets m_busAddress before starting the keyring so that
// environment() hands the keyring the private bus.
void DeviceWorld::startBus(bool withKeyring) {
    const QString root = QFileInfo(m_home).path();
    // A bus of our own that activates nothing: the secret service is there only when started here.
    const QByteArray config =
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
        "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n<busconfig><type>session</type>"
        "<listen>unix:path=" + QFile::encodeName(root) + "/bus</listen><auth>EXTERNAL</auth>"
        "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
        "<allow own=\"*\"/></policy></busconfig>\n";
    writeFixtureFile(root, QStringLiteral("bus.conf"), config);
    m_bus = std::make_unique<QProcess>();
    m_bus->setChildProcessModifier(endingWithTest(SIGKILL));
    m_bus->setProcessChannelMode(QProcess::SeparateChannels);
    m_bus->setStandardErrorFile(root + QStringLiteral("/bus.log"));
    // --nofork keeps the daemon as this QProcess, and --print-address=1 writes its address to
    // standard output as one line.
    m_bus->start(QStringLiteral("dbus-daemon"), {QStringLiteral("--config-file=") + root + QStringLiteral("/bus.conf"),
                                                 QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    if (!m_bus->waitForStarted(5000)) throw std::runtime_error("dbus-daemon does not start");
    QElapsedTimer t;
    t.start();
    while (!m_bus->canReadLine() && t.elapsed() < 5000) m_bus->waitForReadyRead(100);
    // Polls for up to 5 s, in 100 ms waits, for the address line; if no line arrives the address
    // stays empty and the next line throws.
    m_busAddress = QString::fromUtf8(m_bus->readLine()).trimmed();
    if (m_busAddress.isEmpty()) throw std::runtime_error("dbus-daemon gives no address");
    if (!withKeyring) return;

    m_keyring = std::make_unique<QProcess>();
    m_keyring->setChildProcessModifier(endingWithTest(SIGKILL));
    // environment() now carries m_busAddress, so the keyring registers on this private bus and not
    // the session's.
    m_keyring->setProcessEnvironment(environment());
    m_keyring->setStandardOutputFile(root + QStringLiteral("/keyring.log"));
    m_keyring->setStandardErrorFile(root + QStringLiteral("/keyring.log"), QIODevice::Append);
    m_keyring->start(QStringLiteral("gnome-keyring-daemon"),
                     {QStringLiteral("--foreground"), QStringLiteral("--unlock"), QStringLiteral("--components=secrets")});
    if (!m_keyring->waitForStarted(5000)) throw std::runtime_error("gnome-keyring-daemon does not start");
    // The unlock password on standard input, then its end (nothing here runs an event loop to flush it).
    m_keyring->write("pw");
    // Blocks until "pw" has left the buffer; closing the write channel afterwards gives the daemon
    // end-of-input, so it stops reading the password.
    m_keyring->waitForBytesWritten(5000);
    m_keyring->closeWriteChannel();
    // Up to 100 tries 50 ms apart, about 5 s plus the gdbus calls, waiting until
    // org.freedesktop.secrets has an owner on the private bus.
    for (int i = 0; i < 100; ++i) {
        const QString owner = gdbus({QStringLiteral("--dest"), QStringLiteral("org.freedesktop.DBus"), QStringLiteral("--object-path"),
                                     QStringLiteral("/org/freedesktop/DBus"), QStringLiteral("--method"),
                                     QStringLiteral("org.freedesktop.DBus.NameHasOwner"), QStringLiteral("org.freedesktop.secrets")});
        // gdbus prints a method's return tuple; NameHasOwner answering true prints "(true,)".
        if (owner == QStringLiteral("(true,)")) return;
        QThread::msleep(50);
    }
    throw std::runtime_error("the keyring does not appear on the bus");
}

// Runs "gdbus call --session" in the world's environment, so the call goes to whichever bus
// environment() selects.
QString DeviceWorld::gdbus(const QStringList& arguments) const {
    QProcess p;
    p.setProcessEnvironment(environment());
    p.start(QStringLiteral("gdbus"), QStringList{QStringLiteral("call"), QStringLiteral("--session")} + arguments);
    // Waits at most 10 s; on failure or timeout the trimmed output is usually empty, which callers
    // treat as a negative answer.
    p.waitForFinished(10000);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// Lock returns the object paths it locked, so the reply names the login collection only when that
// collection was locked.
void DeviceWorld::lockKeyring() const {
    const QString out = gdbus({QStringLiteral("--dest"), QStringLiteral("org.freedesktop.secrets"), QStringLiteral("--object-path"),
                               QStringLiteral("/org/freedesktop/secrets"), QStringLiteral("--method"),
                               QStringLiteral("org.freedesktop.Secret.Service.Lock"),
                               QStringLiteral("['/org/freedesktop/secrets/collection/login']")});
    if (!out.contains(QStringLiteral("collection/login"))) throw std::runtime_error("the keyring did not lock");
}

// Passing std::nullopt omits OrvClientRequirement entirely, which is different from an empty
// requirement string.
QString DeviceWorld::makeService(std::optional<QString> requirement) {
    platform::PlistValue::Dictionary info;
    if (requirement) info.insert(QStringLiteral("OrvClientRequirement"), *requirement);
    info.insert(QStringLiteral("OrvPermissionHost"), true);
    const QString bundle = createFixtureBundle(applications(), QStringLiteral("Orv Wendar.app"), QStringLiteral("quorlen.orv.wendar"),
                                               QStringLiteral("OrvDeviceHost"), QStringLiteral(WENDAR_DEVICE_HOST_PROGRAM), info);
    // The trusted-roots file is written before signing so that the signature covers it; adding a
    // file after signing would make the bundle fail its check.
    writeFixtureFile(bundle, QStringLiteral("Contents/Resources/trusted-roots"), m_signer.publicKey().toHex() + "\n");
    // Signs with the world's own key, the same key whose hex is written into trusted-roots.
    m_signer.sign(bundle);
    return bundle;
}

QString DeviceWorld::makeConsole(std::optional<QString> requirement, const QString& parent, const QString& identifier,
                                 bool sign, const QString& program) {
    platform::PlistValue::Dictionary info;
    if (requirement) info.insert(QStringLiteral("OrvHostRequirement"), *requirement);
    info.insert(QStringLiteral("OrvPermissionClient"), true);
    const QString folder = parent.isEmpty() ? applications() : parent;
    QDir().mkpath(folder);
    const QString bundle = createFixtureBundle(folder, QStringLiteral("OrvConsole.app"), identifier, QStringLiteral("OrvConsole"),
                                               program.isEmpty() ? QStringLiteral(WENDAR_PROBE_PROGRAM) : program, info);
    writeFixtureFile(bundle, QStringLiteral("Contents/Resources/trusted-roots"), m_signer.publicKey().toHex() + "\n");
    if (sign) m_signer.sign(bundle);
    return bundle;
}

// The returned reference stays valid as m_services grows, because each Service owns its QProcess
// through a unique_ptr.
QProcess& DeviceWorld::startService(const QString& serviceBundle, const QStringList& arguments, bool waitForSocket) {
    Service& service = m_services.emplace_back();
    service.process = std::make_unique<QProcess>();
    // The log index is the size after emplace_back, so the first service logs to service-1.log and
    // the second to service-2.log.
    service.log = QFileInfo(m_home).path() + QStringLiteral("/service-%1.log").arg(m_services.size());
    QProcess* p = service.process.get();
    p->setProcessEnvironment(environment());
    p->setStandardOutputFile(service.log, QIODevice::Append);
    p->setStandardErrorFile(service.log, QIODevice::Append);
    // The descriptor limit a desktop session gives its programs, whatever this test runner was given.
    p->setChildProcessModifier([endWithTest = endingWithTest(SIGKILL, true)] {
        // The soft and hard limits on open descriptors are both set to 1024 in the child, before
        // it executes the service program.
        const rlimit limit{1024, 1024};
        ::setrlimit(RLIMIT_NOFILE, &limit);
        endWithTest();
    });
    p->start(serviceBundle + QStringLiteral("/Contents/MacOS/OrvDeviceHost"), arguments);
    if (!p->waitForStarted(5000)) throw std::runtime_error("the service does not start");
    // The pid is saved while the process is surely running, for the process-group cleanup in the
    // destructor.
    service.pid = p->processId();
    // Polls every 20 ms for up to 10 s, and stops early if the service exits, then throws if the
    // socket never appeared.
    if (waitForSocket) {
        QElapsedTimer t;
        t.start();
        while (!QFileInfo::exists(socketPath()) && t.elapsed() < 10000 && p->state() == QProcess::Running) QThread::msleep(20);
        if (!QFileInfo::exists(socketPath())) throw std::runtime_error("the service does not listen");
    }
    return *p;
}

// The convenience form: world environment and standard error forwarded to the test's own output.
DeviceWorld::Run DeviceWorld::run(const QString& program, const QStringList& arguments, int timeoutMs) const {
    return run(program, arguments, environment(), timeoutMs);
}

DeviceWorld::Run DeviceWorld::run(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment,
                                  int timeoutMs, bool merged) {
    QProcess p;
    p.setChildProcessModifier(endingWithTest(SIGKILL));
    p.setProcessEnvironment(environment);
    // When not merged, standard error passes straight through to the test's own error output, so
    // only standard output becomes lines.
    p.setProcessChannelMode(merged ? QProcess::MergedChannels : QProcess::ForwardedErrorChannel);
    p.start(program, arguments);
    Run r;
    // On timeout the child is killed, exitCode stays -1 and the only line is "(timed out)".
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished();
        r.lines = {QStringLiteral("(timed out)")};
        return r;
    }
    // A crash counts as -1, so a crash and a timeout show the same exit code but different lines.
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    // Output is split on newlines with empty pieces dropped, so "a\n\nb\n" gives two lines.
    r.lines = QString::fromUtf8(p.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    return r;
}

// Runs the executable inside the bundle, so the bundle's signature and Info values apply to this
// client.
DeviceWorld::Run DeviceWorld::client(const QString& consoleBundle, const QStringList& arguments) const {
    return run(consoleBundle + QStringLiteral("/Contents/MacOS/OrvConsole"), arguments);
}

// The probe binary runs directly, outside any bundle, with "keychain" placed before the caller's
// arguments.
DeviceWorld::Run DeviceWorld::keychain(const QStringList& arguments) const {
    return run(QStringLiteral(WENDAR_PROBE_PROGRAM), QStringList{QStringLiteral("keychain")} + arguments);
}

// The script runs under sh with its path as an argument, so any process whose command line
// includes that path counts as a running copy.
bool DeviceWorld::openToolIdle() const {
    const QByteArray tool = QFile::encodeName(QFileInfo(m_home).path() + QStringLiteral("/open"));
    // Every /proc entry is scanned; entries whose names do not begin with a digit, and processes
    // that vanish before cmdline opens, are skipped.
    for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile cmdline(QStringLiteral("/proc/") + pid + QStringLiteral("/cmdline"));
        if (!pid.front().isDigit() || !cmdline.open(QIODevice::ReadOnly)) continue;
        // cmdline holds the NUL-separated arguments, so this compares whole arguments against the
        // encoded script path.
        if (cmdline.readAll().split('\0').contains(tool)) return false;
    }
    return true;
}

QStringList DeviceWorld::opened() const {
    QFile log(QFileInfo(m_home).path() + QStringLiteral("/opened.log"));
    // No log means the tool was never called, so the result is an empty list.
    if (!log.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(log.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

}  // namespace wendar::test
