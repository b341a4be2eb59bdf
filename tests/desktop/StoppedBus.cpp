/*
 * Pauses and resumes a bus daemon with signals, and finds the session bus's daemon by asking the
 * bus which process owns its own name. The constructor forks a watchdog that sleeps two minutes
 * and then sends SIGCONT, so the daemon goes on even if the test process dies. The destructor
 * resumes the daemon, then kills and reaps the watchdog.
 */
#include "StoppedBus.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <stdexcept>

#include <sys/wait.h>
#include <unistd.h>

namespace wendar::test {

StoppedBus::StoppedBus(pid_t daemon) : m_daemon(daemon) {
    m_watchdog = ::fork();
    if (m_watchdog == 0) {
        // Only what is safe after a fork in a program with threads.
        timespec left{120, 0};
        // nanosleep stores the time still left in `left`, so a signal only shortens the wait
        // instead of restarting the full two minutes.
        while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
        ::kill(m_daemon, SIGCONT);
        ::_exit(0);
    }
    if (m_watchdog < 0) throw std::runtime_error("fork");
}

StoppedBus::~StoppedBus() {
    // The daemon is resumed before the watchdog goes, so it is never left stopped.
    resume();
    ::kill(m_watchdog, SIGKILL);
    ::waitpid(m_watchdog, nullptr, 0);
}

pid_t StoppedBus::sessionDaemon() {
    QProcess gdbus;
    gdbus.start(QStringLiteral("gdbus"),
                {QStringLiteral("call"), QStringLiteral("--session"), QStringLiteral("--dest"), QStringLiteral("org.freedesktop.DBus"),
                 QStringLiteral("--object-path"), QStringLiteral("/org/freedesktop/DBus"), QStringLiteral("--method"),
                 QStringLiteral("org.freedesktop.DBus.GetConnectionUnixProcessID"), QStringLiteral("org.freedesktop.DBus")});
    gdbus.waitForFinished(10000);
    // "(uint32 1234,)": the bus daemon answers for its own name with its own pid.
    const QRegularExpressionMatch found =
        QRegularExpression(QStringLiteral(R"(\(uint32 ([0-9]+),\))")).match(QString::fromUtf8(gdbus.readAllStandardOutput()));
    // The pid is accepted only if its /proc entry names dbus-daemon.
    QFile comm(QStringLiteral("/proc/%1/comm").arg(found.captured(1)));
    if (!found.hasMatch() || !comm.open(QIODevice::ReadOnly) || comm.readAll().trimmed() != "dbus-daemon")
        throw std::runtime_error("the session bus's daemon is not found");
    return pid_t(found.captured(1).toInt());
}

void StoppedBus::stop() const { ::kill(m_daemon, SIGSTOP); }

void StoppedBus::resume() const { ::kill(m_daemon, SIGCONT); }

}  // namespace wendar::test
