#include "platform/linux/ProcProcessTable.h"

#include "platform/Bundle.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

namespace wendar::platform {

namespace {

QByteArray procPath(pid_t pid, const char* leaf) {
    return QByteArray("/proc/") + QByteArray::number(pid) + '/' + leaf;
}

// The process state letter from /proc/<pid>/stat (the field after the parenthesised command name), or 0.
char stateOf(pid_t pid) {
    QFile file(QString::fromLatin1(procPath(pid, "stat")));
    if (!file.open(QIODevice::ReadOnly)) return 0;
    const QByteArray text = file.read(4096);
    const qsizetype close = text.lastIndexOf(')');
    if (close < 0 || close + 2 >= text.size()) return 0;
    return text[close + 2];
}

std::optional<uid_t> realUidOf(pid_t pid) {
    QFile file(QString::fromLatin1(procPath(pid, "status")));
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    for (const QByteArray& line : file.read(65536).split('\n')) {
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
    if (pid <= 0) return false;
    const char state = stateOf(pid);
    return state != 0 && state != 'Z' && state != 'X';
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
