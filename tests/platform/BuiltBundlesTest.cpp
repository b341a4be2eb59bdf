// The bundles this build lays out, checked as the programs will check each other.
#include "platform/Bundle.h"
#include "platform/CodeRequirement.h"
#include "platform/TrustedRoots.h"
#include "platform/linux/LinuxCodeIdentity.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>

#include "util/Text.h"

#include <gtest/gtest.h>

using namespace wendar;
using namespace wendar::platform;

namespace {

// Folder the build lays its bundles out in, fixed at compile time. Every test here reads real
// build output, so these tests need the bundles to have been built first.
const QString kBuilt = QStringLiteral(WENDAR_BUILT_BUNDLES);

// Bundle::open throws PlatformError on a missing folder or an unreadable Info.plist, so a bundle
// that was not built fails the test instead of giving an empty one.
Bundle built(const QString& name) { return Bundle::open(kBuilt + QLatin1Char('/') + name); }

// Each program carries its own trusted-roots file in Resources. The mutual checks below use these
// roots, taken from the checking side's bundle.
TrustedRoots rootsOf(const Bundle& bundle) { return TrustedRoots::readFile(bundle.resourcePath("trusted-roots")); }

}  // namespace

// Each of the three bundles must carry its identifier, executable name and the build's version, a
// main program that can be run, and a non-empty roots file. The role keys are then read by type,
// so a key written as a string where a Boolean belongs fails here.
TEST(BuiltBundles, CarryTheirKeysTyped) {
    const Bundle console = built("OrvConsole.app"), host = built("Orv Wendar.app"), setup = built("WendarSetup.app");
    // Holds references to the bundles opened above, which outlive the loop.
    struct Case {
        const Bundle& bundle;
        const char* identifier;
        const char* executable;
    } cases[] = {{console, "quorlen.orv.wendar.console", "OrvConsole"},
                 {host, "quorlen.orv.wendar", "OrvDeviceHost"},
                 {setup, "quorlen.orv.wendar.setup", "WendarSetup"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.identifier);
        EXPECT_EQ(c.bundle.info().identifier(), QString::fromLatin1(c.identifier));
        EXPECT_EQ(c.bundle.info().executableName(), QString::fromLatin1(c.executable));
        EXPECT_EQ(c.bundle.info().shortVersion(), QStringLiteral(WENDAR_VERSION));
        EXPECT_TRUE(QFileInfo(c.bundle.executablePath()).isExecutable());
        EXPECT_FALSE(rootsOf(c.bundle).isEmpty());
    }
    EXPECT_EQ(console.info().boolean("OrvPermissionClient"), true);
    // Only the type is checked: either Boolean value passes, but a string or an absent key does
    // not.
    EXPECT_TRUE(console.info().boolean("OrvDevelopmentBuild").has_value());
    EXPECT_FALSE(console.info().string("OrvHostRequirement").value_or("").isEmpty());
    EXPECT_EQ(host.info().boolean("OrvPermissionHost"), true);
    // value() is untyped, so nullopt here means the host carries no client flag of any type.
    EXPECT_EQ(host.info().value("OrvPermissionClient"), std::nullopt);
    EXPECT_FALSE(host.info().string("OrvClientRequirement").value_or("").isEmpty());
    // The certificate hash must be exactly 40 hex digits, matched against the whole text.
    // value_or("") turns a missing key into a failed match.
    EXPECT_TRUE(text::fullMatch(text::wholeText("[a-fA-F0-9]{40}"), setup.info().string("OrvSigningCertificate").value_or("")));
}

// Each requirement and its roots come from the checking side's bundle, as at run time. checkBundle
// returns the identity it verified, and throws CodeIdentityError when the requirement is not met.
TEST(BuiltBundles, EachSatisfiesTheRequirementInTheOther) {
    const Bundle console = built("OrvConsole.app"), host = built("Orv Wendar.app");
    // The console checks the service against its OrvHostRequirement, with the roots it carries.
    const SignedIdentity service =
        LinuxCodeIdentity(rootsOf(console)).checkBundle(host.path(), *console.info().string("OrvHostRequirement"));
    EXPECT_EQ(service.identifier, QStringLiteral("quorlen.orv.wendar"));
    // The service checks the console against its OrvClientRequirement.
    const SignedIdentity client =
        LinuxCodeIdentity(rootsOf(host)).checkBundle(console.path(), *host.info().string("OrvClientRequirement"));
    EXPECT_EQ(client.identifier, QStringLiteral("quorlen.orv.wendar.console"));
    // Neither requirement is met by the wrong bundle.
    EXPECT_THROW(LinuxCodeIdentity(rootsOf(console)).checkBundle(console.path(), *console.info().string("OrvHostRequirement")),
                 CodeIdentityError);
    // The client requirement likewise refuses the host itself, so neither requirement accepts any
    // bundle but its intended peer.
    EXPECT_THROW(LinuxCodeIdentity(rootsOf(host)).checkBundle(host.path(), *host.info().string("OrvClientRequirement")),
                 CodeIdentityError);
}

// One requirement per bundle pins the certificate root hash the installer carries. Each
// requirement is checked against the copy inside the installer's Resources and against the
// separately built bundle, so both copies share one anchor.
TEST(BuiltBundles, TheInstallerAnchorsTheBundlesItCarries) {
    const Bundle setup = built("WendarSetup.app");
    const QString hash = *setup.info().string("OrvSigningCertificate");
    const LinuxCodeIdentity noRoots{TrustedRoots()};  // a root hash needs no trusted roots
    struct Case {
        const char* name;
        const char* identifier;
    } cases[] = {{"Orv Wendar.app", "quorlen.orv.wendar"}, {"OrvConsole.app", "quorlen.orv.wendar.console"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString requirement =
            QStringLiteral("identifier \"%1\" and certificate root = H\"%2\"").arg(QString::fromLatin1(c.identifier), hash);
        EXPECT_NO_THROW(noRoots.checkBundle(setup.resourcePath(QString::fromLatin1(c.name)), requirement));
        EXPECT_NO_THROW(noRoots.checkBundle(kBuilt + "/" + c.name, requirement));
    }
    EXPECT_NO_THROW(noRoots.checkBundle(setup.path(), QStringLiteral("identifier \"quorlen.orv.wendar.setup\" and certificate root = H\"%1\"").arg(hash)));
}

// Scans every built file, hidden ones included and symbolic links skipped, for a PEM private-key
// marker. It then asks git that no tracked file holds one and that the build's signing key is not
// tracked.
TEST(BuiltBundles, NoPrivateKeyInTheBundlesOrTheRepository) {
    QDirIterator it(kBuilt, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
    int files = 0;
    while (it.hasNext()) {
        QFile f(it.next());
        // An unreadable file stops the test rather than counting as scanned.
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_FALSE(f.readAll().contains("PRIVATE KEY")) << it.filePath().toStdString();
        ++files;
    }
    // At least one file must have been read, so an empty or wrong output folder cannot pass.
    EXPECT_GT(files, 0);
    // The build's key is not a file git tracks (it lives in the build folder, which git ignores or which lies
    // outside the checkout), and no tracked file holds a private key.
    const QString source = qEnvironmentVariable("WENDAR_SOURCE_DIR");
    ASSERT_FALSE(source.isEmpty()) << "the tests run without WENDAR_SOURCE_DIR";
    QProcess grep;
    // git grep exits 1 when nothing matches, 0 on a match and higher on an error, so only 1
    // passes. -l prints the matching files for the failure message, and -I skips binary files.
    grep.start("git", {"-C", source, "grep", "-l", "-I", "-E", "-e", "-----BEGIN [A-Z ]*PRIVATE KEY-----"});
    ASSERT_TRUE(grep.waitForFinished(30000));
    EXPECT_EQ(grep.exitCode(), 1) << grep.readAllStandardOutput().toStdString() << grep.readAllStandardError().toStdString();
    QProcess git;
    // --error-unmatch makes ls-files exit non-zero when the path is not tracked, which is what
    // passes.
    git.start("git", {"-C", source, "ls-files", "--error-unmatch", "--", QStringLiteral(WENDAR_BUILT_SIGNING_KEY)});
    ASSERT_TRUE(git.waitForFinished(30000));
    EXPECT_NE(git.exitCode(), 0);
    QProcess ignored;
    ignored.start("git", {"-C", source, "check-ignore", "-q", "--", QStringLiteral(WENDAR_BUILT_SIGNING_KEY)});
    ASSERT_TRUE(ignored.waitForFinished(30000));
    // Being ignored only matters when the key lies inside the checkout. The trailing slash keeps a
    // sibling folder that shares the prefix from counting as inside.
    if (QStringLiteral(WENDAR_BUILT_SIGNING_KEY).startsWith(source + "/")) {
        EXPECT_EQ(ignored.exitCode(), 0) << "the signing key lies in the source tree where git would pick it up";
    }
}
