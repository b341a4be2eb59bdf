#include "platform/linux/ProcProcessTable.h"

#include "platform/Bundle.h"
#include "util/FileOps.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wendar::platform {

namespace {

QByteArray procPath(pid_t pid, const char* leaf) {
    return QByteArray("/proc/") + QByteArray::number(pid) + '/' + leaf;
}

// The fields of /proc/<pid>/stat that this table uses.
struct StatFields {
    char state = 0;          // field 3
    quint64 startTime = 0;   // field 22, clock ticks after boot
};

// Reads /proc/<pid>/stat with plain system calls into a stack buffer (it is read on every connection of
// a remembered peer). The command name (field 2) may hold spaces and parentheses: the fields after it are
// counted from its last ')'.
std::optional<StatFields> readStat(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char line[2048];
    ssize_t n;
    do {
        n = ::read(fd, line, sizeof line - 1);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    line[n] = '\0';
    const char* close = std::strrchr(line, ')');
    if (!close || close[1] != ' ' || close[2] == '\0') return std::nullopt;
    StatFields fields;
    fields.state = close[2];
    // Field 3 (state) is the first after the name; field 22 (start time) is the 20th.
    const char* field = close + 2;
    for (int i = 0; i < 19; ++i) {
        field = std::strchr(field, ' ');
        if (!field) return std::nullopt;
        ++field;
    }
    if (*field < '0' || *field > '9') return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const unsigned long long startTime = std::strtoull(field, &end, 10);
    if (errno != 0 || (*end != ' ' && *end != '\n' && *end != '\0')) return std::nullopt;
    fields.startTime = startTime;
    return fields;
}

bool ended(char state) { return state == 'Z' || state == 'X'; }

std::optional<uid_t> realUidOf(pid_t pid) {
    QFile file(QString::fromLatin1(procPath(pid, "status")));
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    for (const QByteArray& line : fileops::readAtMost(file, 65536).split('\n')) {
        if (!line.startsWith("Uid:")) continue;
        const QList<QByteArray> fields = line.mid(4).simplified().split(' ');
        bool ok = false;
        const qulonglong uid = fields.value(0).toULongLong(&ok);
        if (ok) return static_cast<uid_t>(uid);
    }
    return std::nullopt;
}

// The kernel's text for the executable: the path, with " (deleted)" appended when the file is gone.
std::optional<QByteArray> exeLink(pid_t pid) {
    char target[PATH_MAX];
    const ssize_t n = ::readlink(procPath(pid, "exe").constData(), target, sizeof target - 1);
    if (n <= 0) return std::nullopt;
    return QByteArray(target, n);
}

}  // namespace

bool ProcProcessTable::exists(pid_t pid) const {
    const auto stat = readStat(pid);
    return stat && !ended(stat->state);
}

std::optional<quint64> ProcProcessTable::startTime(pid_t pid) const {
    const auto stat = readStat(pid);
    if (!stat || ended(stat->state)) return std::nullopt;
    return stat->startTime;
}

std::optional<ProcessFingerprint> ProcProcessTable::fingerprint(pid_t pid) const {
    const auto stat = readStat(pid);
    if (!stat) return std::nullopt;
    struct stat file {};
    if (::stat(procPath(pid, "exe").constData(), &file) != 0) return std::nullopt;
    return ProcessFingerprint{pid, stat->startTime, file.st_dev, file.st_ino, file.st_ctim.tv_sec, file.st_ctim.tv_nsec};
}

std::optional<QString> ProcProcessTable::executable(pid_t pid) const {
    if (pid <= 0) return std::nullopt;
    const auto link = exeLink(pid);
    if (!link || link->endsWith(" (deleted)")) return std::nullopt;
    char resolved[PATH_MAX];
    if (!::realpath(link->constData(), resolved)) return std::nullopt;
    // The path must still name the very file the process runs.
    struct stat running {}, onDisk {};
    if (::stat(procPath(pid, "exe").constData(), &running) != 0 || ::stat(resolved, &onDisk) != 0 ||
        running.st_dev != onDisk.st_dev || running.st_ino != onDisk.st_ino)
        return std::nullopt;
    return QString::fromLocal8Bit(resolved);
}

std::optional<RunningProcess> ProcProcessTable::process(pid_t pid) const {
    if (!exists(pid)) return std::nullopt;
    const auto uid = realUidOf(pid);
    if (!uid) return std::nullopt;
    RunningProcess p;
    p.pid = pid;
    p.uid = *uid;
    p.executable = executable(pid);
    QString path;
    if (p.executable) {
        path = *p.executable;
    } else if (const auto link = exeLink(pid)) {
        QByteArray text = *link;
        if (text.endsWith(" (deleted)")) text.chop(10);
        path = QString::fromLocal8Bit(text);
    }
    if (const auto bundle = Bundle::ofExecutable(path)) {
        p.bundleIdentifier = bundle->info().identifier();
        p.bundlePath = bundle->path();
    }
    return p;
}

QList<RunningProcess> ProcProcessTable::userProcesses() const {
    QList<pid_t> pids;
    const QStringList names = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& name : names) {
        bool ok = false;
        const long pid = name.toLong(&ok);
        if (ok && pid > 0) pids.append(static_cast<pid_t>(pid));
    }
    std::sort(pids.begin(), pids.end());
    const uid_t me = ::getuid();
    QList<RunningProcess> out;
    for (const pid_t pid : pids) {
        const auto uid = realUidOf(pid);
        if (!uid || *uid != me) continue;
        if (auto p = process(pid)) out.append(std::move(*p));
    }
    return out;
}

}  // namespace wendar::platform
