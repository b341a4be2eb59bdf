// orv-practice: the practice world (PracticeWorld.h) as a program, for `scripts/run`.
//
//   orv-practice [--home <folder>] [--state <folder>] [--display <display>] [--signing-key <file>] [--free-ports]
//       Runs the world until SIGINT, SIGTERM or SIGHUP, or until the process that started it ends. The Orv
//       stand-in and the room pages listen where this build's settings point the console (its default Orv
//       base and room-page prefix, which must be http://127.0.0.1:<port>), or with --free-ports on free
//       loopback ports (a test of the run command runs a build of other settings); the browser's local API
//       on a free port, named in its configuration file.
//       Once everything answers it prints one line:
//         practice: ready browser=<address> orv=<address> account=<name> password=<password> room=<room>
//       The password (and the key the browser's local API asks for) are generated on the first start and
//       kept in the state folder, readable by this user only.
//       Defaults: $HOME, $HOME/.local/state/orv-wendar-practice, $DISPLAY, the build's signing key.
//   orv-practice room live|offline|schedule
//       Tells the running world to keep its room live, keep it offline, or follow the schedule again.
//
// Failures go to standard error with exit status 1.

#include "PracticeWorld.h"

#include "util/BuildSettings.h"

#include <QCoreApplication>
#include <QDir>
#include <QRegularExpression>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <exception>

#include <sys/prctl.h>
#include <unistd.h>

using namespace wendar;
using namespace wendar::test;

namespace {

volatile std::sig_atomic_t stopRequested = 0;

void out(FILE* stream, const QString& text) {
    std::fputs((text + QLatin1Char('\n')).toUtf8().constData(), stream);
    std::fflush(stream);
}

int fail(const QString& text) {
    out(stderr, QStringLiteral("orv-practice: ") + text);
    return 1;
}

// The port of a loopback address of this build's settings ("http://127.0.0.1:<port>", a slash allowed at
// the end), or 0.
int loopbackPort(const QString& address) {
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("\\Ahttp://127\\.0\\.0\\.1:([0-9]{1,5})/?\\z")).match(address);
    const int port = m.hasMatch() ? m.captured(1).toInt() : 0;
    return port > 0 && port < 65536 ? port : 0;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    const BuildSettings& settings = BuildSettings::current();
    const bool freePorts = args.contains(QStringLiteral("--free-ports"));
    const int orvPort = loopbackPort(settings.defaultOrvBase);
    const int roomPort = loopbackPort(settings.roomPagePrefix);
    if ((!orvPort || !roomPort || !settings.roomPagePrefix.endsWith(QLatin1Char('/'))) && !freePorts)
        return fail(QStringLiteral("this build points the console at %1 (Orv) and %2 (room pages), not at a practice world; "
                                   "configure it with -DWENDAR_DEFAULT_ORV_BASE=http://127.0.0.1:<port> "
                                   "-DWENDAR_ROOM_PAGE_PREFIX=http://127.0.0.1:<port>/ (scripts/run does)")
                        .arg(settings.defaultOrvBase, settings.roomPagePrefix));

    if (args.value(0) == QLatin1String("room")) {
        if (args.size() != 2) return fail(QStringLiteral("usage: orv-practice room live|offline|schedule"));
        const QString error = PracticeWorld::control(settings.roomPagePrefix, args[1]);
        if (!error.isEmpty()) return fail(error);
        out(stdout, QStringLiteral("practice: room %1 %2").arg(PracticeWorld::kRoom, args[1]));
        return 0;
    }

    PracticeOptions options;
    options.home = QDir::homePath();
    options.state = options.home + QStringLiteral("/.local/state/orv-wendar-practice");
    options.display = qEnvironmentVariable("DISPLAY");
    options.signingKey = QStringLiteral(WENDAR_PRACTICE_SIGNING_KEY);
    options.orvPort = freePorts ? 0 : orvPort;
    options.roomPort = freePorts ? 0 : roomPort;
    for (int i = 0; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--free-ports")) continue;
        if (i + 1 >= args.size()) return fail(QStringLiteral("missing value after ") + args[i]);
        const QString value = args[++i];
        if (args[i - 1] == QLatin1String("--home")) options.home = value;
        else if (args[i - 1] == QLatin1String("--state")) options.state = value;
        else if (args[i - 1] == QLatin1String("--display")) options.display = value;
        else if (args[i - 1] == QLatin1String("--signing-key")) options.signingKey = value;
        else return fail(QStringLiteral("unknown option ") + args[i - 1]);
    }

    struct sigaction onStop {};
    onStop.sa_handler = [](int) { stopRequested = 1; };
    sigemptyset(&onStop.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &onStop, nullptr);
    // Ends with the process that started it (the run), also when that one is killed outright: the world
    // then still closes its windows and puts the home back.
    const pid_t parent = ::getppid();
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) stopRequested = 1;

    try {
        PracticeWorld world(options);
        out(stdout, QStringLiteral("practice: ready browser=%1 orv=%2 account=%3 password=%4 room=%5")
                        .arg(world.browserBase(), world.orvBase(), PracticeWorld::kAccount, world.orvPassword(),
                             PracticeWorld::kRoom));
        for (int slice = 1; !stopRequested; ++slice) {
            const timespec pause{0, 100 * 1000 * 1000};
            nanosleep(&pause, nullptr);
            if (slice % 10 != 0) continue;
            try {
                world.tick();
            } catch (const std::exception& e) {
                out(stderr, QStringLiteral("orv-practice: ") + QString::fromUtf8(e.what()));
            }
        }
        out(stdout, QStringLiteral("practice: stopping"));
    } catch (const std::exception& e) {
        return fail(QString::fromUtf8(e.what()));
    }
    return 0;
}
