/*
 * Implements launchctl's print, bootstrap and bootout for the single domain gui/<uid> on top of
 * AgentRegistry. run checks the argument counts, prepares and locks the registry for the whole
 * command, then dispatches. bootstrap turns each agent file into a record, clears a leftover
 * record whose keeper is gone, and load starts a detached keeper from this same executable. It
 * sends the keeper the record as JSON over a socketpair and waits for a one-line answer. bootout
 * ends the keeper and then the program through stopProcess, which acts only while a pid still has
 * its recorded start time, and then removes the record.
 */
#include "Launchctl.h"

#include "AgentKeeper.h"

#include "util/Errors.h"
#include "util/Json.h"
#include "platform/DetachedProcess.h"
#include "platform/PlistValue.h"
#include "platform/ProcessTable.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace wendar::standin {

using platform::PlistValue;

namespace {

// The time a program gets after SIGTERM before SIGKILL.
constexpr int kStopGraceMs = 5000;
// A keeper ends its program within kStopGraceMs and a second more before it ends itself.
constexpr int kKeeperGraceMs = kStopGraceMs + 3000;
// How long a keeper may take to load its agent (place its sockets, start its program).
constexpr int kLoadTimeoutMs = 30000;

// Ends a process: SIGTERM, then SIGKILL when it is still there after `graceMs`. Returns when it is gone (or
// after a further second). Does nothing unless `startTime` still names the live process `pid`.
void stopProcess(const platform::ProcessTable& processes, qint64 pid, quint64 startTime, int graceMs) {
    // Re-checked at each step: a pid taken by another process after the target exits has another
    // start time and counts as gone, so it is not signalled.
    const auto alive = [&] { return pid > 0 && processes.startTime(static_cast<pid_t>(pid)) == startTime; };
    if (!alive()) return;
    ::kill(static_cast<pid_t>(pid), SIGTERM);
    // Polls every 20 ms, so a grace of 5000 ms makes at most 250 checks plus one final check.
    const auto waitGone = [&](int ms) {
        for (int waited = 0; waited < ms; waited += 20) {
            if (!alive()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return !alive();
    };
    if (waitGone(graceMs)) return;
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    // After SIGKILL it waits at most one more second and returns whether or not the process is
    // gone.
    waitGone(1000);
}

// The agent that an agent file describes, not yet loaded. Throws PlatformError when it is not a valid agent.
AgentRecord describeAgent(const QString& path) {
    AgentRecord record;
    record.path = path;
    const auto agent = PlistValue::readFile(path).toDictionary();
    if (!agent) throw PlatformError(QStringLiteral("not a dictionary"));
    const auto label = agent->value(QStringLiteral("Label")).toString();
    // The label names the record's file, so it must pass the same check as registry labels.
    if (!label || !AgentRegistry::validLabel(*label)) throw PlatformError(QStringLiteral("no valid Label"));
    record.label = *label;
    // ProgramArguments may be absent, but when present it must be an array of strings.
    if (const auto arguments = agent->value(QStringLiteral("ProgramArguments")).toArray()) {
        for (const PlistValue& a : *arguments) {
            const auto s = a.toString();
            if (!s) throw PlatformError(QStringLiteral("ProgramArguments holds a value that is not a string"));
            record.arguments.append(*s);
        }
    } else if (agent->contains(QStringLiteral("ProgramArguments"))) {
        throw PlatformError(QStringLiteral("ProgramArguments is not an array"));
    }
    // Program wins; otherwise the first argument is used. ["/bin/x", "-v"] without Program gives
    // program "/bin/x". Program "/bin/y" without arguments gives arguments ["/bin/y"].
    record.program = agent->value(QStringLiteral("Program")).toString().value_or(
        record.arguments.isEmpty() ? QString() : record.arguments.first());
    if (record.program.isEmpty()) throw PlatformError(QStringLiteral("no Program or ProgramArguments"));
    if (record.arguments.isEmpty()) record.arguments.append(record.program);
    if (agent->contains(QStringLiteral("MachServices"))) {
        const auto services = agent->value(QStringLiteral("MachServices")).toDictionary();
        if (!services) throw PlatformError(QStringLiteral("MachServices is not a dictionary"));
        // Each name is a socket's file name in the services' folder.
        for (auto it = services->cbegin(); it != services->cend(); ++it) {
            if (!AgentRegistry::validLabel(it.key()))
                throw PlatformError(QStringLiteral("MachServices names an invalid service: ") + it.key());
            record.machServices.append(it.key());
        }
    }
    // Only a boolean true counts for RunAtLoad or KeepAlive; a non-boolean KeepAlive does not. Any
    // Mach service also starts the program at load.
    record.startAtLoad = agent->value(QStringLiteral("RunAtLoad")).toBoolean() == true ||
                         agent->value(QStringLiteral("KeepAlive")).toBoolean() == true || !record.machServices.isEmpty();
    return record;
}

// Reads the keeper's answer: one line, up to the deadline.
QString awaitAnswer(int channel) {
    QByteArray answer;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLoadTimeoutMs);
    while (!answer.contains('\n')) {
        // Rounding up keeps a sub-millisecond remainder as a 1 ms poll rather than 0.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return QStringLiteral("failed the agent's keeper did not answer in time");
        pollfd p{channel, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) throwErrno(QStringLiteral("poll"), errno);
        char buffer[4096];
        const ssize_t n = ::read(channel, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // End of stream before any newline means the keeper exited without answering.
        if (n <= 0) return QStringLiteral("failed the agent's keeper ended before it loaded the agent");
        answer.append(buffer, n);
    }
    // Only the first line is returned; anything after the newline is dropped.
    return QString::fromUtf8(answer.left(answer.indexOf('\n')));
}

}  // namespace

Launchctl::Launchctl(QString stateFolder, uid_t uid, const platform::ProcessTable& processes, std::FILE* out,
                     std::FILE* err)
    : m_registry(std::move(stateFolder), uid), m_uid(uid), m_processes(processes), m_out(out), m_err(err) {}

QString Launchctl::defaultStateFolder() {
    // The explicit variable wins. XDG_RUNTIME_DIR is used only when it is absolute; otherwise the
    // folder falls under HOME.
    const QString explicitFolder = qEnvironmentVariable("WENDAR_LAUNCHD_STATE");
    if (!explicitFolder.isEmpty()) return explicitFolder;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime)) return QDir(runtime).filePath(QStringLiteral("orv-launchd"));
    return QDir(qEnvironmentVariable("HOME")).filePath(QStringLiteral(".local/state/orv-launchd"));
}

void Launchctl::say(std::FILE* stream, const QString& text) const {
    const QByteArray bytes = text.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
}

int Launchctl::run(const QStringList& arguments) {
    const QString usage = QStringLiteral(
        "usage: launchctl print <domain>/<label> | bootstrap <domain> <plist>... | bootout <domain>/<label> | "
        "bootout <domain> <plist>...   (domain: gui/<uid>)");
    if (arguments.isEmpty()) {
        say(m_err, usage);
        return kUsage;
    }
    const QString command = arguments.first();
    const QStringList rest = arguments.mid(1);
    // print takes exactly one target; bootstrap takes a domain and at least one path; bootout
    // takes at least one argument.
    const bool known = (command == QStringLiteral("print") && rest.size() == 1) ||
                       (command == QStringLiteral("bootstrap") && rest.size() >= 2) ||
                       (command == QStringLiteral("bootout") && !rest.isEmpty());
    if (!known) {
        say(m_err, usage);
        return kUsage;
    }

    try {
        m_registry.prepare();
        // Waits without limit, so concurrent launchctl commands run one after another.
        m_registry.lock();
        int status = 0;
        if (command == QStringLiteral("print")) status = print(rest.first());
        else if (command == QStringLiteral("bootstrap")) status = bootstrap(rest.first(), rest.mid(1));
        else status = bootout(rest.first(), rest.mid(1));
        m_registry.unlock();
        return status;
    } catch (const std::exception& e) {
        m_registry.unlock();
        say(m_err, QStringLiteral("launchctl: ") + describe(e));
        return 1;
    }
}

bool Launchctl::domainIsOurs(const QString& domain) const {
    return domain == QStringLiteral("gui/") + QString::number(m_uid);
}

bool Launchctl::splitTarget(const QString& target, QString* label) const {
    // The last slash splits the target: "gui/501/com.x" gives domain "gui/501" and label "com.x".
    // An invalid label is then treated as missing by read.
    const qsizetype slash = target.lastIndexOf(QLatin1Char('/'));
    if (slash < 0 || !domainIsOurs(target.left(slash))) return false;
    *label = target.mid(slash + 1);
    return true;
}

int Launchctl::print(const QString& target) {
    QString label;
    if (!splitTarget(target, &label)) {
        say(m_err, QStringLiteral("Bad request.\nCould not find domain for ") + target);
        return kNotFound;
    }
    AgentRecord record;
    // A record whose keeper has ended is reported the same way as no record.
    if (!m_registry.read(label, &record) || !record.held(m_processes)) {
        say(m_err, QStringLiteral("Could not find service \"") + label + QStringLiteral("\" in domain for user gui: ") +
                       QString::number(m_uid));
        return kNotFound;
    }
    const bool running = record.running(m_processes);
    QString text = target + QStringLiteral(" = {\n\tpath = ") + record.path + QStringLiteral("\n\tstate = ") +
                   (running ? QStringLiteral("running") : QStringLiteral("not running")) +
                   QStringLiteral("\n\tprogram = ") + record.program + QStringLiteral("\n\targuments = {\n");
    for (const QString& a : std::as_const(record.arguments)) text += QStringLiteral("\t\t") + a + QLatin1Char('\n');
    text += QStringLiteral("\t}\n");
    if (running) text += QStringLiteral("\tpid = ") + QString::number(record.pid) + QLatin1Char('\n');
    text += QStringLiteral("\tkeeper pid = ") + QString::number(record.keeper) + QLatin1Char('\n');
    if (!record.lastError.isEmpty()) text += QStringLiteral("\tlast error = ") + record.lastError + QLatin1Char('\n');
    text += QLatin1Char('}');
    say(m_out, text);
    return 0;
}

int Launchctl::bootstrap(const QString& domain, const QStringList& paths) {
    if (!domainIsOurs(domain)) {
        say(m_err, QStringLiteral("Bad request.\nCould not find domain for ") + domain);
        return kNotFound;
    }
    int status = 0;
    for (const QString& given : paths) {
        // The absolute path is recorded, so print shows it whatever the caller's working folder.
        const QString path = QFileInfo(given).absoluteFilePath();
        try {
            const AgentRecord record = describeAgent(path);
            AgentRecord existing;
            // A held agent is refused but the loop goes on. A leftover record has its program
            // stopped and is removed before the new load.
            if (m_registry.read(record.label, &existing)) {
                if (existing.held(m_processes)) {
                    say(m_err, QStringLiteral("Bootstrap failed: 5: Input/output error (") + record.label +
                                   QStringLiteral(" is loaded already)"));
                    status = kInputOutput;
                    continue;
                }
                clearLeftover(existing);
            }
            load(record);
            AgentRecord loaded;
            // A keeper can answer "ready" while its program failed to start; that error is
            // reported, but the status stays 0.
            if (m_registry.read(record.label, &loaded) && !loaded.lastError.isEmpty())
                say(m_err, QStringLiteral("launchctl: ") + record.label + QStringLiteral(": ") + loaded.lastError);
        } catch (const std::exception& e) {
            say(m_err, QStringLiteral("Bootstrap failed: 5: Input/output error (") + path + QStringLiteral(": ") +
                           describe(e) + QLatin1Char(')'));
            status = kInputOutput;
        }
    }
    return status;
}

void Launchctl::load(const AgentRecord& record) {
    int channel[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) throwErrno(QStringLiteral("socketpair"), errno);
    pid_t keeper = 0;
    quint64 keeperStart = 0;
    QString answer;
    try {
        // This very program, whatever has become of its file since it started.
        platform::DetachedOptions options;
        // Only the keeper's end of the pair is passed to it; the other descriptors are
        // close-on-exec.
        options.descriptors = {channel[1]};
        keeper = platform::startDetached(QStringLiteral("/proc/self/exe"),
                                         {QStringLiteral("launchctl"), QLatin1String(AgentKeeper::kArgument),
                                          m_registry.folder(), record.label},
                                         options);
        // Taken right after the start so stopProcess can recognise this keeper later. It is 0 when
        // the keeper is already gone, and then stopProcess does nothing.
        keeperStart = m_processes.startTime(keeper).value_or(0);
        ::close(channel[1]);
        channel[1] = -1;
        const QByteArray description = json::write(record.toJson());
        for (qsizetype sent = 0; sent < description.size();) {
            const ssize_t n = ::send(channel[0], description.constData() + sent,
                                     static_cast<size_t>(description.size() - sent), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // the keeper has gone: its answer (none) says so
            sent += n;
        }
        ::shutdown(channel[0], SHUT_WR);
        answer = awaitAnswer(channel[0]);
    } catch (...) {
        if (channel[1] >= 0) ::close(channel[1]);
        ::close(channel[0]);
        throw;
    }
    ::close(channel[0]);
    if (answer == QStringLiteral("ready")) return;
    // A keeper that did not load the agent goes, and takes nothing with it that it started.
    stopProcess(m_processes, keeper, keeperStart, kKeeperGraceMs);
    AgentRecord written;
    if (m_registry.read(record.label, &written)) clearLeftover(written);
    // "failed no program" becomes "no program"; an answer without the prefix is passed on whole.
    throw PlatformError(answer.startsWith(QStringLiteral("failed ")) ? answer.mid(7) : answer);
}

void Launchctl::clearLeftover(const AgentRecord& record) {
    // Does nothing to a program that has already ended; the record is removed either way.
    stopProcess(m_processes, record.pid, record.startTime, kStopGraceMs);
    m_registry.remove(record.label);
}

int Launchctl::unload(const QString& label) {
    AgentRecord record;
    if (!m_registry.read(label, &record)) {
        say(m_err, QStringLiteral("Boot-out failed: 3: No such process"));
        return kNoSuchProcess;
    }
    // Computed before the keeper is stopped, since stopping it makes held false. An unheld record
    // is still cleared but reported as "No such process".
    const bool held = record.held(m_processes);
    // The keeper ends the program and removes the sockets; what it could not end is ended here.
    stopProcess(m_processes, record.keeper, record.keeperStart, kKeeperGraceMs);
    clearLeftover(record);
    if (held) return 0;
    say(m_err, QStringLiteral("Boot-out failed: 3: No such process"));
    return kNoSuchProcess;
}

int Launchctl::bootout(const QString& domainOrTarget, const QStringList& paths) {
    if (paths.isEmpty()) {
        QString label;
        if (!splitTarget(domainOrTarget, &label)) {
            say(m_err, QStringLiteral("Bad request.\nCould not find domain for ") + domainOrTarget);
            return kNotFound;
        }
        return unload(label);
    }
    if (!domainIsOurs(domainOrTarget)) {
        say(m_err, QStringLiteral("Bad request.\nCould not find domain for ") + domainOrTarget);
        return kNotFound;
    }
    int status = 0;
    for (const QString& path : paths) {
        QString label;
        try {
            // A file that is not a dictionary or has no Label yields an empty label, which unload
            // reports as "No such process".
            label = PlistValue::readFile(path).toDictionary().value_or(PlistValue::Dictionary())
                        .value(QStringLiteral("Label")).toString().value_or(QString());
        } catch (const std::exception& e) {
            say(m_err, QStringLiteral("Boot-out failed: 5: Input/output error (") + path + QStringLiteral(": ") +
                           describe(e) + QLatin1Char(')'));
            status = kInputOutput;
            continue;
        }
        const int one = unload(label);
        // The status of the last failing path wins.
        if (one != 0) status = one;
    }
    return status;
}

}  // namespace wendar::standin
