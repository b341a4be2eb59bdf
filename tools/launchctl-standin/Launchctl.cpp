#include "Launchctl.h"

#include "util/Errors.h"
#include "util/FileOps.h"
#include "util/Json.h"
#include "util/Text.h"
#include "platform/DetachedProcess.h"
#include "platform/PlistValue.h"
#include "platform/ProcessTable.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wendar::standin {

using platform::PlistValue;

struct Launchctl::Record {
    QString label;
    QString path;              // the agent file it was loaded from
    QString program;
    QStringList arguments;
    qint64 pid = 0;            // 0: not started
    quint64 startTime = 0;
    QString lastError;         // why the program could not be started
};

namespace {

constexpr int kStopGraceMs = 5000;

// Ends a process: SIGTERM, then SIGKILL when it is still there after `graceMs`. Returns when it is gone (or
// after a further second). Does nothing unless `startTime` still names the live process `pid`.
void stopProcess(const platform::ProcessTable& processes, pid_t pid, quint64 startTime, int graceMs) {
    const auto alive = [&] { return processes.startTime(pid) == startTime; };
    if (!alive()) return;
    ::kill(pid, SIGTERM);
    const auto waitGone = [&](int ms) {
        for (int waited = 0; waited < ms; waited += 20) {
            if (!alive()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return !alive();
    };
    if (waitGone(graceMs)) return;
    ::kill(pid, SIGKILL);
    waitGone(1000);
}


bool validLabel(const QString& label) {
    static const QRegularExpression kLabel = text::wholeText(QStringLiteral("[A-Za-z0-9_-][A-Za-z0-9._-]{0,199}"));
    return text::fullMatch(kLabel, label);
}

// Makes the registry folder, or checks that the existing one is private to this user.
void preparePrivateFolder(const QString& path, uid_t uid) {
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    if (::lstat(native.constData(), &st) != 0) {
        if (errno != ENOENT) throwErrno(QStringLiteral("stat ") + path, errno);
        QDir().mkpath(QFileInfo(path).path());
        if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) throwErrno(QStringLiteral("mkdir ") + path, errno);
        if (::lstat(native.constData(), &st) != 0) throwErrno(QStringLiteral("stat ") + path, errno);
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & 077) != 0)
        throw PlatformError(QStringLiteral("the launchd state folder ") + path +
                            QStringLiteral(" is not a private folder of this user"));
}

}  // namespace

Launchctl::Launchctl(QString stateFolder, uid_t uid, const platform::ProcessTable& processes, std::FILE* out,
                     std::FILE* err)
    : m_state(std::move(stateFolder)), m_uid(uid), m_processes(processes), m_out(out), m_err(err) {}

QString Launchctl::defaultStateFolder() {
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
    const bool known = (command == QStringLiteral("print") && rest.size() == 1) ||
                       (command == QStringLiteral("bootstrap") && rest.size() >= 2) ||
                       (command == QStringLiteral("bootout") && !rest.isEmpty());
    if (!known) {
        say(m_err, usage);
        return kUsage;
    }

    int lock = -1;
    try {
        preparePrivateFolder(m_state, m_uid);
        lock = ::open(QFile::encodeName(QDir(m_state).filePath(QStringLiteral(".lock"))).constData(),
                      O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (lock < 0) throwErrno(QStringLiteral("open lock in ") + m_state, errno);
        while (::flock(lock, LOCK_EX) != 0) {
            if (errno != EINTR) throwErrno(QStringLiteral("lock ") + m_state, errno);
        }
        int status = 0;
        if (command == QStringLiteral("print")) status = print(rest.first());
        else if (command == QStringLiteral("bootstrap")) status = bootstrap(rest.first(), rest.mid(1));
        else status = bootout(rest.first(), rest.mid(1));
        ::close(lock);
        return status;
    } catch (const std::exception& e) {
        if (lock >= 0) ::close(lock);
        say(m_err, QStringLiteral("launchctl: ") + describe(e));
        return 1;
    }
}

bool Launchctl::domainIsOurs(const QString& domain) const {
    return domain == QStringLiteral("gui/") + QString::number(m_uid);
}

bool Launchctl::splitTarget(const QString& target, QString* label) const {
    const qsizetype slash = target.lastIndexOf(QLatin1Char('/'));
    if (slash < 0 || !domainIsOurs(target.left(slash))) return false;
    *label = target.mid(slash + 1);
    return true;
}

QString Launchctl::recordPath(const QString& label) const {
    return QDir(m_state).filePath(label + QStringLiteral(".json"));
}

bool Launchctl::readRecord(const QString& label, Record* record) const {
    if (!validLabel(label)) return false;
    QFile file(recordPath(label));
    if (!file.exists()) return false;
    if (!file.open(QIODevice::ReadOnly)) throw PlatformError(file.fileName() + QStringLiteral(": ") + file.errorString());
    const json::Reader r(json::parseObject(file.readAll()), file.fileName());
    record->label = r.string(QStringLiteral("label"));
    record->path = r.string(QStringLiteral("path"));
    record->program = r.string(QStringLiteral("program"));
    record->arguments.clear();
    for (const QJsonValue& a : r.array(QStringLiteral("arguments")))
        record->arguments.append(json::toString(a, QStringLiteral("argument")));
    record->pid = r.integer(QStringLiteral("pid"));
    record->startTime = static_cast<quint64>(r.integer(QStringLiteral("start")));
    record->lastError = r.string(QStringLiteral("error"));
    return true;
}

void Launchctl::writeRecord(const Record& record) const {
    QJsonObject o;
    o.insert(QStringLiteral("label"), record.label);
    o.insert(QStringLiteral("path"), record.path);
    o.insert(QStringLiteral("program"), record.program);
    o.insert(QStringLiteral("arguments"), QJsonArray::fromStringList(record.arguments));
    o.insert(QStringLiteral("pid"), record.pid);
    o.insert(QStringLiteral("start"), static_cast<qint64>(record.startTime));
    o.insert(QStringLiteral("error"), record.lastError);
    fileops::writeAtomically(recordPath(record.label), json::write(o), {.mode = 0600});
}

int Launchctl::print(const QString& target) {
    QString label;
    if (!splitTarget(target, &label)) {
        say(m_err, QStringLiteral("Bad request.\nCould not find domain for ") + target);
        return kNotFound;
    }
    Record record;
    if (!readRecord(label, &record)) {
        say(m_err, QStringLiteral("Could not find service \"") + label + QStringLiteral("\" in domain for user gui: ") +
                       QString::number(m_uid));
        return kNotFound;
    }
    const bool running = record.pid > 0 && m_processes.startTime(static_cast<pid_t>(record.pid)) == record.startTime;
    QString text = target + QStringLiteral(" = {\n\tpath = ") + record.path + QStringLiteral("\n\tstate = ") +
                   (running ? QStringLiteral("running") : QStringLiteral("not running")) +
                   QStringLiteral("\n\tprogram = ") + record.program + QStringLiteral("\n\targuments = {\n");
    for (const QString& a : record.arguments) text += QStringLiteral("\t\t") + a + QLatin1Char('\n');
    text += QStringLiteral("\t}\n");
    if (running) text += QStringLiteral("\tpid = ") + QString::number(record.pid) + QLatin1Char('\n');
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
        const QString path = QFileInfo(given).absoluteFilePath();
        Record record;
        record.path = path;
        try {
            const auto agent = PlistValue::readFile(path).toDictionary();
            if (!agent) throw PlatformError(QStringLiteral("not a dictionary"));
            const auto label = agent->value(QStringLiteral("Label")).toString();
            if (!label || !validLabel(*label)) throw PlatformError(QStringLiteral("no valid Label"));
            record.label = *label;
            if (const auto arguments = agent->value(QStringLiteral("ProgramArguments")).toArray()) {
                for (const PlistValue& a : *arguments) {
                    const auto s = a.toString();
                    if (!s) throw PlatformError(QStringLiteral("ProgramArguments holds a value that is not a string"));
                    record.arguments.append(*s);
                }
            } else if (agent->contains(QStringLiteral("ProgramArguments"))) {
                throw PlatformError(QStringLiteral("ProgramArguments is not an array"));
            }
            record.program = agent->value(QStringLiteral("Program")).toString().value_or(
                record.arguments.isEmpty() ? QString() : record.arguments.first());
            if (record.program.isEmpty()) throw PlatformError(QStringLiteral("no Program or ProgramArguments"));
            if (record.arguments.isEmpty()) record.arguments.append(record.program);

            Record existing;
            if (readRecord(record.label, &existing)) {
                say(m_err, QStringLiteral("Bootstrap failed: 5: Input/output error (") + record.label +
                               QStringLiteral(" is loaded already)"));
                status = kInputOutput;
                continue;
            }
            const bool startNow = agent->value(QStringLiteral("RunAtLoad")).toBoolean() == true ||
                                  agent->value(QStringLiteral("KeepAlive")).toBoolean() == true ||
                                  agent->value(QStringLiteral("MachServices")).toDictionary().value_or(
                                      PlistValue::Dictionary()).size() > 0;
            if (startNow) {
                try {
                    const pid_t pid = platform::startDetached(record.program, record.arguments);
                    record.pid = pid;
                    // A program that ends at once (or fails to exec) has no start time: it counts as not running.
                    record.startTime = m_processes.startTime(pid).value_or(0);
                    if (record.startTime == 0) record.pid = 0;
                } catch (const std::exception& e) {
                    record.lastError = describe(e);
                    say(m_err, QStringLiteral("launchctl: ") + record.label + QStringLiteral(": ") + record.lastError);
                }
            }
            writeRecord(record);
        } catch (const std::exception& e) {
            say(m_err, QStringLiteral("Bootstrap failed: 5: Input/output error (") + path + QStringLiteral(": ") +
                           describe(e) + QLatin1Char(')'));
            status = kInputOutput;
        }
    }
    return status;
}

int Launchctl::unload(const QString& label) {
    Record record;
    if (!readRecord(label, &record)) {
        say(m_err, QStringLiteral("Boot-out failed: 3: No such process"));
        return kNoSuchProcess;
    }
    if (record.pid > 0) stopProcess(m_processes, static_cast<pid_t>(record.pid), record.startTime, kStopGraceMs);
    if (!QFile::remove(recordPath(label))) throw PlatformError(recordPath(label) + QStringLiteral(": cannot remove"));
    return 0;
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
            label = PlistValue::readFile(path).toDictionary().value_or(PlistValue::Dictionary())
                        .value(QStringLiteral("Label")).toString().value_or(QString());
        } catch (const std::exception& e) {
            say(m_err, QStringLiteral("Boot-out failed: 5: Input/output error (") + path + QStringLiteral(": ") +
                           describe(e) + QLatin1Char(')'));
            status = kInputOutput;
            continue;
        }
        const int one = unload(label);
        if (one != 0) status = one;
    }
    return status;
}

}  // namespace wendar::standin
