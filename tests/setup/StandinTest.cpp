// The launchctl and open stand-ins, run as the programs they are.
#include "SetupFixture.h"

#include "platform/PlistValue.h"
#include "support/TaskRunner.h"
#include "support/TempHome.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <tuple>
#include <utility>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace wendar::test {
namespace {

using platform::PlistValue;

struct ToolRun {
    int status = -1;
    QString out;
    QString err;
};

bool alive(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return false;
    const QByteArray line = stat.readAll();
    const qsizetype close = line.lastIndexOf(')');
    return close > 0 && line.mid(close + 2, 1) != "Z";
}

class StandinTest : public ::testing::Test {
public:
    QTemporaryDir work{tempRoot() + QStringLiteral("/wendar-standin-XXXXXX")};
    QString root = work.path();
    QString state = root + QStringLiteral("/launchd");
    QString domain = QStringLiteral("gui/") + QString::number(::getuid());
    // The runtime folder, where the sockets of Mach services are.
    QString runtime = [this] {
        const QString folder = root + QStringLiteral("/run");
        QDir().mkpath(folder);
        QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        return folder;
    }();
    QString bus;  // the session bus the tools are given; none when empty
    QString noPidfd;  // for launchctl_without_pidfd: the marker file whose existence takes its keepers' pidfds

    void TearDown() override {
        for (const char* label : {"com.orv.ext-sync", "quiet.agent", "missing.program"})
            launchctl({QStringLiteral("bootout"), domain + QLatin1Char('/') + QString::fromLatin1(label)});
    }

    ToolRun tool(const char* program, const QStringList& arguments) const {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("WENDAR_LAUNCHD_STATE"), state);
        env.insert(QStringLiteral("HOME"), root);
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        if (bus.isEmpty()) env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        else env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus);
        if (!noPidfd.isEmpty()) env.insert(QStringLiteral("WENDAR_TEST_NO_PIDFD"), noPidfd);
        p.setProcessEnvironment(env);
        p.start(QString::fromUtf8(program), arguments);
        if (!p.waitForFinished(30000)) {
            p.kill();
            p.waitForFinished();
        }
        return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromUtf8(p.readAllStandardOutput()),
                QString::fromUtf8(p.readAllStandardError())};
    }
    ToolRun launchctl(const QStringList& arguments) const { return tool(WENDAR_LAUNCHCTL_STANDIN, arguments); }
    ToolRun open(const QStringList& arguments) const { return tool(WENDAR_OPEN_STANDIN, arguments); }

    // An agent file whose program records its pid and arguments, then stays up.
    QString agent(const QString& label, const PlistValue::Dictionary& extra, const QString& program = {}) const {
        const QString script = root + QLatin1Char('/') + label + QStringLiteral(".sh");
        writeFile(script, "#!/bin/sh\necho \"$*\" > \"$0.args\"\necho $$ > \"$0.pid\"\nexec sleep 30\n", 0755);
        PlistValue::Dictionary d = extra;
        d.insert(QStringLiteral("Label"), PlistValue(label));
        d.insert(QStringLiteral("ProgramArguments"),
                 PlistValue(PlistValue::Array{PlistValue(program.isEmpty() ? script : program), PlistValue("a b"), PlistValue("c")}));
        const QString path = root + QLatin1Char('/') + label + QStringLiteral(".plist");
        PlistValue(d).writeFile(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        return path;
    }
    // A value of `launchctl print` for the agent ("pid", "keeper pid"); 0 when it shows none.
    qint64 printed(const QString& label, const QString& name) const {
        const QString prefix = QLatin1Char('\t') + name + QStringLiteral(" = ");
        for (const QString& line : launchctl({QStringLiteral("print"), domain + QLatin1Char('/') + label}).out.split(QLatin1Char('\n')))
            if (line.startsWith(prefix)) return line.mid(prefix.size()).toLongLong();
        return 0;
    }
    qint64 agentPid(const QString& label) const {
        const QString pidFile = root + QLatin1Char('/') + label + QStringLiteral(".sh.pid");
        if (!pumpUntil([&] { return QFileInfo(pidFile).size() > 0; })) return 0;
        return readFile(pidFile).trimmed().toLongLong();
    }
};

TEST_F(StandinTest, LaunchctlLoadsStartsPrintsAndUnloadsAgents) {
    const QString label = QStringLiteral("com.orv.ext-sync");
    const QString target = domain + QLatin1Char('/') + label;
    PlistValue::Dictionary atLoad;
    atLoad.insert(QStringLiteral("RunAtLoad"), PlistValue(true));
    const QString path = agent(label, atLoad);

    ToolRun r = launchctl({QStringLiteral("print"), target});
    EXPECT_EQ(r.status, 113);
    EXPECT_TRUE(r.err.contains(QStringLiteral("Could not find service \"com.orv.ext-sync\""))) << r.err.toStdString();
    EXPECT_EQ(launchctl({QStringLiteral("bootout"), target}).status, 3);

    r = launchctl({QStringLiteral("bootstrap"), domain, path});
    EXPECT_EQ(r.status, 0) << r.err.toStdString();
    const qint64 pid = agentPid(label);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(readFile(root + QLatin1Char('/') + label + QStringLiteral(".sh.args")), "a b c\n");
    r = launchctl({QStringLiteral("print"), target});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.contains(QStringLiteral("state = running"))) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("pid = ") + QString::number(pid))) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("path = ") + path)) << r.out.toStdString();

    EXPECT_EQ(launchctl({QStringLiteral("bootstrap"), domain, path}).status, 5);   // loaded already
    EXPECT_TRUE(alive(pid));

    EXPECT_EQ(launchctl({QStringLiteral("bootout"), target}).status, 0);
    EXPECT_TRUE(pumpUntil([&] { return !alive(pid); }));
    EXPECT_EQ(launchctl({QStringLiteral("print"), target}).status, 113);

    // Unloading by the agent file's path; an agent serving a Mach service is started when loaded.
    QFile::remove(root + QLatin1Char('/') + label + QStringLiteral(".sh.pid"));
    PlistValue::Dictionary mach;
    mach.insert(label, PlistValue(true));
    PlistValue::Dictionary serving;
    serving.insert(QStringLiteral("MachServices"), PlistValue(mach));
    agent(label, serving);
    EXPECT_EQ(launchctl({QStringLiteral("bootstrap"), domain, path}).status, 0);
    const qint64 second = agentPid(label);
    ASSERT_GT(second, 0);
    EXPECT_EQ(launchctl({QStringLiteral("bootout"), domain, path}).status, 0);
    EXPECT_TRUE(pumpUntil([&] { return !alive(second); }));

    // An agent kept alive is started when loaded as well.
    QFile::remove(root + QLatin1Char('/') + label + QStringLiteral(".sh.pid"));
    PlistValue::Dictionary kept;
    kept.insert(QStringLiteral("KeepAlive"), PlistValue(true));
    agent(label, kept);
    EXPECT_EQ(launchctl({QStringLiteral("bootstrap"), domain, path}).status, 0);
    const qint64 third = agentPid(label);
    ASSERT_GT(third, 0);
    EXPECT_EQ(printed(label, QStringLiteral("pid")), third);
    EXPECT_EQ(launchctl({QStringLiteral("bootout"), domain, path}).status, 0);
    EXPECT_TRUE(pumpUntil([&] { return !alive(third); }));

    // An agent with nothing that starts it is loaded without running; so is one whose program is missing.
    const QString quiet = agent(QStringLiteral("quiet.agent"), {});
    EXPECT_EQ(launchctl({QStringLiteral("bootstrap"), domain, quiet}).status, 0);
    r = launchctl({QStringLiteral("print"), domain + QStringLiteral("/quiet.agent")});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.contains(QStringLiteral("state = not running"))) << r.out.toStdString();
    const QString missing = agent(QStringLiteral("missing.program"), atLoad, root + QStringLiteral("/nothing-here"));
    r = launchctl({QStringLiteral("bootstrap"), domain, missing});
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(r.err.isEmpty());
    r = launchctl({QStringLiteral("print"), domain + QStringLiteral("/missing.program")});
    EXPECT_TRUE(r.out.contains(QStringLiteral("state = not running"))) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("last error = "))) << r.out.toStdString();
}

// An agent is loaded while its keeper lives; its program counts as running only while the process the keeper
// started runs, also before the keeper has seen it end.
TEST_F(StandinTest, AProgramThatEndedIsNotRunningAndAnAgentWhoseKeeperEndedIsNotLoaded) {
    const QString label = QStringLiteral("com.orv.ext-sync");
    const QString target = domain + QLatin1Char('/') + label;
    const QString pidFile = root + QLatin1Char('/') + label + QStringLiteral(".sh.pid");
    PlistValue::Dictionary atLoad;
    atLoad.insert(QStringLiteral("RunAtLoad"), PlistValue(true));
    const QString path = agent(label, atLoad);
    const auto load = [&] {
        QFile::remove(pidFile);
        const ToolRun r = launchctl({QStringLiteral("bootstrap"), domain, path});
        EXPECT_EQ(r.status, 0) << r.err.toStdString();
        return std::pair{agentPid(label), printed(label, QStringLiteral("keeper pid"))};
    };

    auto [program, keeper] = load();
    ASSERT_GT(program, 0);
    ASSERT_GT(keeper, 0);
    EXPECT_EQ(printed(label, QStringLiteral("pid")), program);
    ::kill(static_cast<pid_t>(keeper), SIGSTOP);
    ::kill(static_cast<pid_t>(program), SIGKILL);
    ASSERT_TRUE(pumpUntil([&] { return !alive(program); }));
    ToolRun r = launchctl({QStringLiteral("print"), target});
    ::kill(static_cast<pid_t>(keeper), SIGCONT);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.contains(QStringLiteral("state = not running"))) << r.out.toStdString();
    EXPECT_FALSE(r.out.contains(QStringLiteral("\tpid = "))) << r.out.toStdString();
    EXPECT_EQ(launchctl({QStringLiteral("bootstrap"), domain, path}).status, 5);  // loaded, though not running
    EXPECT_EQ(launchctl({QStringLiteral("bootout"), target}).status, 0);

    // A keeper killed outright leaves a record that loads nothing; loading the agent again ends the program
    // the record still names, and so does unloading it.
    std::tie(program, keeper) = load();
    ASSERT_GT(program, 0);
    ASSERT_GT(keeper, 0);
    ::kill(static_cast<pid_t>(keeper), SIGKILL);
    ASSERT_TRUE(pumpUntil([&] { return !alive(keeper); }));
    EXPECT_EQ(launchctl({QStringLiteral("print"), target}).status, 113);
    EXPECT_TRUE(alive(program));
    const auto [second, secondKeeper] = load();
    ASSERT_GT(secondKeeper, 0);
    EXPECT_FALSE(alive(program));
    EXPECT_TRUE(alive(second));
    ::kill(static_cast<pid_t>(secondKeeper), SIGKILL);
    ASSERT_TRUE(pumpUntil([&] { return !alive(secondKeeper); }));
    EXPECT_EQ(launchctl({QStringLiteral("bootout"), target}).status, 3);
    EXPECT_FALSE(alive(second));
    EXPECT_FALSE(QFileInfo::exists(state + QLatin1Char('/') + label + QStringLiteral(".json")));

    // So does the record of a stand-in from before the keeper, which named the program alone.
    QProcess older;
    older.start(QStringLiteral("sleep"), {QStringLiteral("30")});
    ASSERT_TRUE(older.waitForStarted());
    QFile stat(QStringLiteral("/proc/%1/stat").arg(older.processId()));
    ASSERT_TRUE(stat.open(QIODevice::ReadOnly));
    const QList<QByteArray> fields = stat.readAll().split(')').last().split(' ');
    writeFile(state + QLatin1Char('/') + label + QStringLiteral(".json"),
              QStringLiteral(R"({"arguments":["sleep"],"error":"","label":"%1","path":"%2","pid":%3,"program":"sleep","start":%4})")
                  .arg(label, path, QString::number(older.processId()), QString::fromLatin1(fields.value(20)))
                  .toUtf8(),
              0600);
    EXPECT_EQ(launchctl({QStringLiteral("print"), target}).status, 113);
    load();
    EXPECT_TRUE(pumpUntil([&] { return older.state() == QProcess::NotRunning; }));
}

// The agents of a session go when its bus closes, as at a logout: the keeper ends the program, removes the
// sockets and the record.
TEST_F(StandinTest, TheAgentsOfASessionGoWhenItsBusCloses) {
    QProcess daemon;
    daemon.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    ASSERT_TRUE(daemon.waitForStarted());
    ASSERT_TRUE(pumpUntil([&] { return daemon.canReadLine(); }));
    bus = QString::fromUtf8(daemon.readLine()).trimmed();

    const QString label = QStringLiteral("com.orv.ext-sync");
    PlistValue::Dictionary mach;
    mach.insert(QStringLiteral("com.orv.ext-sync.port"), PlistValue(true));
    PlistValue::Dictionary serving;
    serving.insert(QStringLiteral("MachServices"), PlistValue(mach));
    ASSERT_EQ(launchctl({QStringLiteral("bootstrap"), domain, agent(label, serving)}).status, 0);
    const qint64 program = agentPid(label);
    const qint64 keeper = printed(label, QStringLiteral("keeper pid"));
    const QString socket = runtime + QStringLiteral("/quorlen.orv.wendar/com.orv.ext-sync.port");
    ASSERT_GT(program, 0);
    ASSERT_GT(keeper, 0);
    EXPECT_TRUE(QFileInfo::exists(socket));

    daemon.terminate();
    ASSERT_TRUE(daemon.waitForFinished());
    EXPECT_TRUE(pumpUntil([&] { return !alive(keeper) && !alive(program); }));
    EXPECT_FALSE(QFileInfo::exists(socket));
    EXPECT_FALSE(QFileInfo::exists(state + QLatin1Char('/') + label + QStringLiteral(".json")));
    EXPECT_EQ(launchctl({QStringLiteral("print"), domain + QLatin1Char('/') + label}).status, 113);
}

// A program that cannot serve (it ends at once) is not started again and again for a connection that waits:
// the connection is refused.
TEST_F(StandinTest, AConnectionForAProgramThatEndsAtOnceIsRefused) {
    const QString label = QStringLiteral("com.orv.ext-sync");
    const QString program = root + QStringLiteral("/ends-at-once.sh");
    // The start at load serves until it is ended; every later start ends at once. (A start at load that ended
    // at once as well would end at a moment the load of the machine picks: before the connection or after it.)
    writeFile(program,
              "#!/bin/sh\n[ -e \"$0.starts\" ] && later=yes\necho started >> \"$0.starts\"\n"
              "[ -n \"$later\" ] || exec sleep 30\n",
              0755);
    PlistValue::Dictionary mach;
    mach.insert(QStringLiteral("com.orv.ext-sync.port"), PlistValue(true));
    PlistValue::Dictionary serving;
    serving.insert(QStringLiteral("MachServices"), PlistValue(mach));
    ASSERT_EQ(launchctl({QStringLiteral("bootstrap"), domain, agent(label, serving, program)}).status, 0);
    // The program writes its file at its first start: none yet means no start yet.
    const auto starts = [&] {
        const QString file = program + QStringLiteral(".starts");
        return QFileInfo::exists(file) ? readFile(file).count('\n') : 0;
    };
    ASSERT_TRUE(pumpUntil([&] { return starts() == 1; }));   // at load
    const qint64 first = printed(label, QStringLiteral("pid"));
    ASSERT_GT(first, 0);

    // The connection waits while the program runs (it never accepts).
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray path = QFile::encodeName(runtime + QStringLiteral("/quorlen.orv.wendar/com.orv.ext-sync.port"));
    std::memcpy(address.sun_path, path.constData(), static_cast<size_t>(path.size()));
    const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // The program ends once it has run longer than the keeper's restart interval (a second, counted from before
    // it wrote its start): it served, so the connection is kept and starts it again.
    QThread::msleep(1000);
    ::kill(static_cast<pid_t>(first), SIGKILL);
    pollfd answer{client, POLLIN, 0};
    EXPECT_EQ(::poll(&answer, 1, 10000), 1);
    char byte = 0;
    EXPECT_EQ(::recv(client, &byte, 1, MSG_DONTWAIT), 0);   // closed unaccepted
    ::close(client);
    // Started once for the connection, then left alone.
    EXPECT_EQ(starts(), 2);
    QThread::msleep(3000);
    EXPECT_EQ(starts(), 2);
}

// The processes whose parent is `pid`, ended ones not yet reaped included.
QList<qint64> childrenOf(qint64 pid) {
    QList<qint64> children;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(QStringLiteral("/proc/") + entry + QStringLiteral("/stat"));
        if (!entry.front().isDigit() || !stat.open(QIODevice::ReadOnly)) continue;
        const QList<QByteArray> fields = stat.readAll().split(')').last().split(' ');
        if (fields.value(2).toLongLong() == pid) children.append(entry.toLongLong());   // " S ppid ..."
    }
    return children;
}

// A program whose pidfd the keeper cannot have (as when the keeper has used up its descriptors) is ended and
// reaped at once, as one that cannot be started; the next connection starts it again.
TEST_F(StandinTest, AProgramWithoutAPidfdIsReapedAndStartedAgainByTheNextConnection) {
    const QString label = QStringLiteral("com.orv.ext-sync");
    const QString target = domain + QLatin1Char('/') + label;
    noPidfd = root + QStringLiteral("/no-pidfd");
    writeFile(noPidfd, "");
    PlistValue::Dictionary mach;
    mach.insert(QStringLiteral("com.orv.ext-sync.port"), PlistValue(true));
    PlistValue::Dictionary serving;
    serving.insert(QStringLiteral("MachServices"), PlistValue(mach));
    ToolRun r = tool(WENDAR_LAUNCHCTL_WITHOUT_PIDFD, {QStringLiteral("bootstrap"), domain, agent(label, serving)});
    ASSERT_EQ(r.status, 0) << r.err.toStdString();

    // Started at load without a pidfd: loaded, not running, the reason given, and no program of the keeper's
    // left, running or unreaped.
    r = launchctl({QStringLiteral("print"), target});
    EXPECT_TRUE(r.out.contains(QStringLiteral("state = not running"))) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("last error = pidfd_open"))) << r.out.toStdString();
    const qint64 keeper = printed(label, QStringLiteral("keeper pid"));
    ASSERT_GT(keeper, 0);
    EXPECT_TRUE(pumpUntil([&] { return childrenOf(keeper).isEmpty(); })) << childrenOf(keeper).size() << " left";

    // With a pidfd to be had again, a connection starts the program.
    QFile::remove(noPidfd);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray path = QFile::encodeName(runtime + QStringLiteral("/quorlen.orv.wendar/com.orv.ext-sync.port"));
    std::memcpy(address.sun_path, path.constData(), static_cast<size_t>(path.size()));
    const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_TRUE(pumpUntil([&] { return printed(label, QStringLiteral("pid")) > 0; }));
    const qint64 program = printed(label, QStringLiteral("pid"));
    EXPECT_EQ(childrenOf(keeper), QList<qint64>{program});
    ::close(client);
}

TEST_F(StandinTest, LaunchctlRefusesOtherDomainsBadAgentsAndAStateFolderOpenToOthers) {
    const QString other = QStringLiteral("gui/") + QString::number(::getuid() + 1);
    PlistValue::Dictionary atLoad;
    atLoad.insert(QStringLiteral("RunAtLoad"), PlistValue(true));
    const QString good = agent(QStringLiteral("com.orv.ext-sync"), atLoad);
    const QString notPlist = root + QStringLiteral("/not.plist");
    writeFile(notPlist, "not a property list");
    const QString noLabel = root + QStringLiteral("/nolabel.plist");
    PlistValue::Dictionary d;
    d.insert(QStringLiteral("ProgramArguments"), PlistValue(PlistValue::Array{PlistValue("/bin/true")}));
    PlistValue(d).writeFile(noLabel, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const QString badLabel = root + QStringLiteral("/badlabel.plist");
    d.insert(QStringLiteral("Label"), PlistValue("../escape"));
    PlistValue(d).writeFile(badLabel, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const QString badArguments = root + QStringLiteral("/badargs.plist");
    d.insert(QStringLiteral("Label"), PlistValue("bad.arguments"));
    d.insert(QStringLiteral("ProgramArguments"), PlistValue("/bin/true"));
    PlistValue(d).writeFile(badArguments, QFileDevice::ReadOwner | QFileDevice::WriteOwner);

    struct Case {
        QStringList arguments;
        int status;
    };
    const QList<Case> cases{
        {{QStringLiteral("print"), other + QStringLiteral("/com.orv.ext-sync")}, 113},
        {{QStringLiteral("bootstrap"), other, good}, 113},
        {{QStringLiteral("bootout"), other + QStringLiteral("/com.orv.ext-sync")}, 113},
        {{QStringLiteral("bootstrap"), QStringLiteral("user/") + QString::number(::getuid()), good}, 113},
        {{QStringLiteral("bootstrap"), domain, notPlist}, 5},
        {{QStringLiteral("bootstrap"), domain, noLabel}, 5},
        {{QStringLiteral("bootstrap"), domain, badLabel}, 5},
        {{QStringLiteral("bootstrap"), domain, badArguments}, 5},
        {{QStringLiteral("bootstrap"), domain, root + QStringLiteral("/missing.plist")}, 5},
        {{}, 64},
        {{QStringLiteral("list")}, 64},
        {{QStringLiteral("print")}, 64},
        {{QStringLiteral("bootstrap"), domain}, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.join(QLatin1Char(' ')).toStdString());
        const ToolRun r = launchctl(c.arguments);
        EXPECT_EQ(r.status, c.status) << r.err.toStdString();
        EXPECT_FALSE(r.err.isEmpty());
    }
    EXPECT_FALSE(QFileInfo::exists(root + QStringLiteral("/com.orv.ext-sync.sh.pid")));   // nothing was started

    // Nor is a folder for the sockets of Mach services that others may open: such an agent is not loaded.
    const QFileDevice::Permissions open = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                          QFileDevice::ReadOther | QFileDevice::ExeOther;
    const QString services = runtime + QStringLiteral("/quorlen.orv.wendar");
    ASSERT_TRUE(QDir().mkpath(services));
    ASSERT_TRUE(QFile::setPermissions(services, open));
    PlistValue::Dictionary mach;
    mach.insert(QStringLiteral("com.orv.ext-sync.port"), PlistValue(true));
    PlistValue::Dictionary serving;
    serving.insert(QStringLiteral("MachServices"), PlistValue(mach));
    ToolRun r = launchctl({QStringLiteral("bootstrap"), domain, agent(QStringLiteral("com.orv.ext-sync"), serving)});
    EXPECT_EQ(r.status, 5);
    EXPECT_TRUE(r.err.contains(services + QStringLiteral(" is open to other users"))) << r.err.toStdString();
    EXPECT_EQ(launchctl({QStringLiteral("print"), domain + QStringLiteral("/com.orv.ext-sync")}).status, 113);
    EXPECT_FALSE(QFileInfo::exists(services + QStringLiteral("/com.orv.ext-sync.port")));

    // A registry folder that others may open is not used.
    ASSERT_TRUE(QFile::setPermissions(state, open));
    r = launchctl({QStringLiteral("bootstrap"), domain, good});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.contains(QStringLiteral("not a private folder"))) << r.err.toStdString();
    EXPECT_FALSE(QFileInfo::exists(root + QStringLiteral("/com.orv.ext-sync.sh.pid")));
}

TEST_F(StandinTest, OpenStartsApplicationBundlesOnly) {
    SetupBundles bundles(root);
    const QString app = bundles.makeConsole(root + QStringLiteral("/Applications"), QStringLiteral("1"),
                                            "#!/bin/sh\necho \"$# $PWD\" > \"$HOME/opened\"\n");
    ToolRun r = open({app});
    EXPECT_EQ(r.status, 0) << r.err.toStdString();
    ASSERT_TRUE(pumpUntil([&] { return QFileInfo(root + QStringLiteral("/opened")).size() > 0; }));
    EXPECT_EQ(readFile(root + QStringLiteral("/opened")), "0 /\n");   // no arguments, working folder "/"

    writeFile(root + QStringLiteral("/notes.txt"), "x");
    QDir().mkpath(root + QStringLiteral("/Plain.app/Contents"));
    struct Case {
        QStringList arguments;
        QString message;
    };
    const QList<Case> cases{
        {{root + QStringLiteral("/Missing.app")}, QStringLiteral("does not exist")},
        {{root + QStringLiteral("/Plain.app")}, QStringLiteral("is not an application bundle")},
        {{root + QStringLiteral("/notes.txt")}, QStringLiteral("is not an application bundle")},
        {{QStringLiteral("https://example.invalid/")}, QStringLiteral("does not exist")},
        {{QStringLiteral("-a"), QStringLiteral("OrvConsole")}, QStringLiteral("usage: open")},
        {{}, QStringLiteral("usage: open")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.join(QLatin1Char(' ')).toStdString());
        r = open(c.arguments);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.err.contains(c.message)) << r.err.toStdString();
    }
}

}  // namespace
}  // namespace wendar::test
