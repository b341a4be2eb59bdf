// Runs one install as the installer does and kills itself with SIGKILL right after the install's n-th move
// or exchange, so that a test can look at what a kill at that point leaves behind.
//
//   setup_kill_child <home> <resources> <root hash> <launchctl> <open> <install|maintain> <n> [no-exchange]
//
// With "no-exchange", every exchange is refused as a file system without exchanges refuses it (EINVAL).
// When the install ends before its n-th move, the program prints "done <moves>" (exit 0) or
// "error <moves> <text>" (exit 1); a killed run prints nothing.

#include "util/Errors.h"
#include "platform/BundleInfo.h"
#include "platform/ProcessTable.h"
#include "platform/TrustedRoots.h"
#include "platform/linux/LinuxCodeIdentity.h"
#include "setup/BundleVerifier.h"
#include "setup/FileOperations.h"
#include "setup/Installer.h"
#include "setup/ToolRunner.h"

#include <QCoreApplication>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include <unistd.h>

using namespace wendar;

namespace {

void line(const QString& text) {
    std::fputs((text + QLatin1Char('\n')).toUtf8().constData(), stdout);
    std::fflush(stdout);
}

class KillingFileOperations : public setup::FileOperations {
public:
    KillingFileOperations(int killAfter, bool noExchange) : m_killAfter(killAfter), m_noExchange(noExchange) {}
    int moves = 0;

protected:
    int exchangeEntries(const fileops::Entry& a, const fileops::Entry& b) override {
        return m_noExchange ? EINVAL : setup::FileOperations::exchangeEntries(a, b);
    }
    void moved(const QString&, const QString&) override {
        if (++moves == m_killAfter) ::kill(::getpid(), SIGKILL);
    }

private:
    int m_killAfter;
    bool m_noExchange;
};

// No other instance of the system runs: the test's own processes are not the installer's business.
class NoProcesses : public platform::ProcessTable {
public:
    bool exists(pid_t) const override { return false; }
    std::optional<QString> executable(pid_t) const override { return std::nullopt; }
    std::optional<platform::RunningProcess> process(pid_t) const override { return std::nullopt; }
    QList<platform::RunningProcess> userProcesses() const override { return {}; }
    std::optional<quint64> startTime(pid_t) const override { return std::nullopt; }
    std::optional<platform::ProcessFingerprint> fingerprint(pid_t) const override { return std::nullopt; }
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 8 && !(args.size() == 9 && args.at(8) == QStringLiteral("no-exchange"))) {
        line(QStringLiteral("error 0 usage"));
        return 2;
    }
    setup::InstallPlace place;
    place.home = args.at(1);
    place.resourcesPath = args.at(2);
    place.uid = ::getuid();
    place.launchctl = args.at(4);
    place.open = args.at(5);
    platform::PlistValue::Dictionary installerInfo;
    installerInfo.insert(QString::fromLatin1(setup::BundleVerifier::kSigningCertificateKey), platform::PlistValue(args.at(3)));
    const platform::LinuxCodeIdentity identity{platform::TrustedRoots()};
    const setup::BundleVerifier verifier(platform::BundleInfo(installerInfo), identity);
    const setup::ToolRunner tools;
    const NoProcesses processes;
    KillingFileOperations files(args.at(7).toInt(), args.size() == 9);
    try {
        setup::Installer(place, verifier, tools, processes, files).install(args.at(6) == QStringLiteral("maintain"));
        line(QStringLiteral("done %1").arg(files.moves));
        return 0;
    } catch (const std::exception& e) {
        line(QStringLiteral("error %1 ").arg(files.moves) + describe(e));
        return 1;
    }
}
