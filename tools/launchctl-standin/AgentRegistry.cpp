/*
 * Keeps the loaded agents as one JSON record per label in a folder private to one user, and
 * serialises the commands that change it through an flock on a ".lock" file in that folder.
 * prepare has to succeed before lock, read or write, because they open files inside the folder.
 * Records round-trip through toJson and fromJson. held and running compare a stored pid together
 * with the start time that the process table reports for it, so a pid later taken by another
 * process counts as neither.
 */
#include "AgentRegistry.h"

#include "platform/ProcessTable.h"
#include "util/Errors.h"
#include "util/FileOps.h"
#include "util/Json.h"
#include "util/Text.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>

#include <cerrno>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wendar::standin {

namespace {

// Converts each element through json::toString, passing `what` as the name it reports the element
// under.
QStringList strings(const QJsonArray& array, const QString& what) {
    QStringList out;
    for (const QJsonValue& v : array) out.append(json::toString(v, what));
    return out;
}

}  // namespace

QJsonObject AgentRecord::toJson() const {
    QJsonObject o;
    o.insert(QStringLiteral("label"), label);
    o.insert(QStringLiteral("path"), path);
    o.insert(QStringLiteral("program"), program);
    o.insert(QStringLiteral("arguments"), QJsonArray::fromStringList(arguments));
    o.insert(QStringLiteral("machServices"), QJsonArray::fromStringList(machServices));
    o.insert(QStringLiteral("startAtLoad"), startAtLoad);
    o.insert(QStringLiteral("keeper"), keeper);
    // The casts select QJsonValue's qint64 constructor for the unsigned start times; fromJson
    // casts them back to quint64.
    o.insert(QStringLiteral("keeperStart"), static_cast<qint64>(keeperStart));
    o.insert(QStringLiteral("pid"), pid);
    o.insert(QStringLiteral("start"), static_cast<qint64>(startTime));
    o.insert(QStringLiteral("error"), lastError);
    return o;
}

AgentRecord AgentRecord::fromJson(const QJsonObject& object, const QString& context) {
    const json::Reader r(object, context);
    AgentRecord record;
    record.label = r.string(QStringLiteral("label"));
    record.path = r.string(QStringLiteral("path"));
    record.program = r.string(QStringLiteral("program"));
    record.arguments = strings(r.array(QStringLiteral("arguments")), QStringLiteral("argument"));
    record.pid = r.integer(QStringLiteral("pid"));
    record.startTime = static_cast<quint64>(r.integer(QStringLiteral("start")));
    record.lastError = r.string(QStringLiteral("error"));
    // A stand-in before the keeper wrote none of these: its record names no keeper, so it holds nothing.
    if (r.has(QStringLiteral("keeper"))) {
        // These fields are read only when "keeper" is present; otherwise keeper stays 0, so held()
        // is false for the record.
        record.machServices = strings(r.array(QStringLiteral("machServices")), QStringLiteral("Mach service"));
        record.startAtLoad = r.boolean(QStringLiteral("startAtLoad"));
        record.keeper = r.integer(QStringLiteral("keeper"));
        record.keeperStart = static_cast<quint64>(r.integer(QStringLiteral("keeperStart")));
    }
    return record;
}

// A keeper of 0 is false without a lookup; a process that is gone yields no start time, which
// never equals keeperStart.
bool AgentRecord::held(const platform::ProcessTable& processes) const {
    return keeper > 0 && processes.startTime(static_cast<pid_t>(keeper)) == keeperStart;
}

bool AgentRecord::running(const platform::ProcessTable& processes) const {
    return pid > 0 && processes.startTime(static_cast<pid_t>(pid)) == startTime;
}

// lstat does not follow links, so a link at the folder's path fails S_ISDIR and is refused.
// Parents come from mkpath, but the folder itself from mkdir 0700. EEXIST is tolerated when
// another command creates it first, and the second lstat then checks whatever is there. The 077
// test refuses any group or other permission bit.
void AgentRegistry::prepare() const {
    const QByteArray native = QFile::encodeName(m_folder);
    struct stat st {};
    if (::lstat(native.constData(), &st) != 0) {
        if (errno != ENOENT) throwErrno(QStringLiteral("stat ") + m_folder, errno);
        QDir().mkpath(QFileInfo(m_folder).path());
        if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) throwErrno(QStringLiteral("mkdir ") + m_folder, errno);
        if (::lstat(native.constData(), &st) != 0) throwErrno(QStringLiteral("stat ") + m_folder, errno);
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != m_uid || (st.st_mode & 077) != 0)
        throw PlatformError(QStringLiteral("the launchd state folder ") + m_folder +
                            QStringLiteral(" is not a private folder of this user"));
}

// The lock file is opened once and kept; O_NOFOLLOW refuses a link. A negative patience blocks in
// flock and loops only on EINTR. Otherwise it retries non-blocking every 20 ms until the deadline.
// A patience of 0 makes one attempt and then returns false; a patience of 100 ms makes about six
// attempts.
bool AgentRegistry::lock(std::chrono::milliseconds patience) {
    if (m_lock < 0) {
        m_lock = ::open(QFile::encodeName(QDir(m_folder).filePath(QStringLiteral(".lock"))).constData(),
                        O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (m_lock < 0) throwErrno(QStringLiteral("open lock in ") + m_folder, errno);
    }
    const auto until = std::chrono::steady_clock::now() + patience;
    for (;;) {
        if (::flock(m_lock, patience.count() < 0 ? LOCK_EX : LOCK_EX | LOCK_NB) == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) throwErrno(QStringLiteral("lock ") + m_folder, errno);
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Closing the descriptor releases the flock; the next lock reopens the file. The destructor calls
// this too.
void AgentRegistry::unlock() {
    if (m_lock < 0) return;
    ::close(m_lock);
    m_lock = -1;
}

// The label becomes the file name "<label>.json". The character set excludes '/', and the first
// character cannot be '.', so a label matched in full cannot leave the folder or name ".lock".
// Labels are 1 to 200 characters.
bool AgentRegistry::validLabel(const QString& label) {
    static const QRegularExpression kLabel = text::wholeText(QStringLiteral("[A-Za-z0-9_-][A-Za-z0-9._-]{0,199}"));
    return text::fullMatch(kLabel, label);
}

QString AgentRegistry::recordPath(const QString& label) const {
    return QDir(m_folder).filePath(label + QStringLiteral(".json"));
}

// An invalid label returns false, like a missing record, without touching the disk. A file removed
// between the exists check and open throws instead.
bool AgentRegistry::read(const QString& label, AgentRecord* record) const {
    if (!validLabel(label)) return false;
    QFile file(recordPath(label));
    if (!file.exists()) return false;
    if (!file.open(QIODevice::ReadOnly)) throw PlatformError(file.fileName() + QStringLiteral(": ") + file.errorString());
    *record = AgentRecord::fromJson(json::parseObject(file.readAll()), file.fileName());
    return true;
}

void AgentRegistry::write(const AgentRecord& record) const {
    fileops::writeAtomically(recordPath(record.label), json::write(record.toJson()), {.mode = 0600});
}

// A record that is already absent is not an error; this throws only when the file survives the
// removal.
void AgentRegistry::remove(const QString& label) const {
    const QString path = recordPath(label);
    if (!QFile::remove(path) && QFileInfo::exists(path)) throw PlatformError(path + QStringLiteral(": cannot remove"));
}

}  // namespace wendar::standin
