#include "platform/DetachedProcess.h"

#include "util/Errors.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

extern char** environ;

namespace wendar::platform {

pid_t startDetached(const QString& program, const QStringList& arguments, const DetachedOptions& options) {
    std::vector<QByteArray> storage;
    storage.reserve(static_cast<size_t>(arguments.size()));
    for (const QString& a : arguments) storage.push_back(a.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& a : storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    const QByteArray path = QFile::encodeName(program);

    // The caller's environment, with the entries of `options` in place of the same names.
    std::vector<QByteArray> entries;
    for (char** e = environ; *e; ++e) {
        const QByteArray entry(*e);
        const QByteArray name = entry.left(entry.indexOf('=') + 1);
        const bool replaced = std::any_of(options.environment.begin(), options.environment.end(),
                                          [&](const QString& o) { return o.toLocal8Bit().startsWith(name); });
        if (!replaced) entries.push_back(entry);
    }
    for (const QString& o : options.environment) entries.push_back(o.toLocal8Bit());
    std::vector<char*> envp;
    for (QByteArray& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    // The passed descriptors first go above every number they could land on, then to theirs: one passed
    // as 3 must not overwrite another that is still to be passed.
    const int passed = static_cast<int>(options.descriptors.size());
    int aside = 3 + passed;
    for (const int fd : options.descriptors) aside = std::max(aside, fd + 1);
    for (int i = 0; i < passed; ++i) posix_spawn_file_actions_adddup2(&actions, options.descriptors[i], aside + i);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    for (int i = 0; i < passed; ++i) posix_spawn_file_actions_adddup2(&actions, aside + i, 3 + i);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3 + passed);
    posix_spawn_file_actions_addchdir_np(&actions, "/");
    // A session of its own, and the signal state of a fresh program.
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, path.constData(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) throwErrno(QStringLiteral("start ") + program, rc);
    return pid;
}

}  // namespace wendar::platform
