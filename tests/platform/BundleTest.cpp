/*
 * Tests the bundle layer on fixture bundles made in temporary folders: the Contents/MacOS,
 * Info.plist and Resources layout, Info.plist keys read strictly by type, and a bundle found from
 * an executable path. Main-bundle overrides are scoped and stack. Trusted roots are parsed from
 * lines of 64 hex digits and, for the running program, read from its main bundle's Resources. The
 * last test runs a copy of the test program from inside a bundle, and the child checks what it
 * sees, using an environment variable both as its expectation and as the sign that it is the
 * child.
 */
#include "platform/Bundle.h"
#include "platform/TrustedRoots.h"

#include "support/FixtureBundle.h"

#include "util/Errors.h"

#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace wendar;
using namespace wendar::platform;

// The fixture keys mix a Boolean, a requirement string and the string "true", so each typed reader
// can be shown to refuse the other type.
TEST(Bundle, OpensTheMacShapeAndReadsKeysByType) {
    QTemporaryDir dir;
    const QString path = test::createFixtureBundle(dir.path(), "Orv Wendar.app", "quorlen.orv.wendar", "OrvDeviceHost",
                                                   "/bin/true",
                                                   {{"OrvPermissionHost", true},
                                                    {"OrvClientRequirement", "identifier \"x\""},
                                                    {"OrvPermissionClient", "true"}});
    const Bundle bundle = Bundle::open(path);
    EXPECT_EQ(bundle.fileName(), QStringLiteral("Orv Wendar.app"));
    EXPECT_EQ(bundle.executablePath(), path + "/Contents/MacOS/OrvDeviceHost");
    EXPECT_EQ(bundle.infoPlistPath(), path + "/Contents/Info.plist");
    EXPECT_EQ(bundle.resourcePath("trusted-roots"), path + "/Contents/Resources/trusted-roots");
    EXPECT_EQ(bundle.info().identifier(), QStringLiteral("quorlen.orv.wendar"));
    // No version is passed to the fixture here, so this is the version the fixture writes by
    // default.
    EXPECT_EQ(bundle.info().shortVersion(), QStringLiteral("1.0.0"));
    EXPECT_EQ(bundle.info().boolean("OrvPermissionHost"), true);
    EXPECT_EQ(bundle.info().string("OrvClientRequirement"), QStringLiteral("identifier \"x\""));
    // A string "true" is not the Boolean true; a Boolean is not a string; absent is absent.
    EXPECT_EQ(bundle.info().boolean("OrvPermissionClient"), std::nullopt);
    EXPECT_EQ(bundle.info().string("OrvPermissionHost"), std::nullopt);
    EXPECT_EQ(bundle.info().boolean("OrvDevelopmentBuild"), std::nullopt);

    // Only the main executable named in Info.plist maps back to its bundle folder.
    const auto found = Bundle::ofExecutable(path + "/Contents/MacOS/OrvDeviceHost");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->path(), path);
    // Another file in MacOS is not the bundle's main executable.
    EXPECT_FALSE(Bundle::ofExecutable(path + "/Contents/MacOS/helper"));

    EXPECT_THROW(Bundle::open(dir.filePath("Missing.app")), PlatformError);
    // A well-formed plist whose root is an array instead of a dictionary is refused as well.
    test::writeFixtureFile(dir.path(), "Bad.app/Contents/Info.plist",
                           "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>");
    EXPECT_THROW(Bundle::open(dir.filePath("Bad.app")), PlatformError);
}

// Works on the path's shape alone, since none of these paths exist. Dot-dot segments are resolved
// first, and a nested bundle yields the innermost one. A trailing slash, a file outside MacOS, a
// folder without the .app suffix, a bare ".app" name or an empty path all give nothing.
TEST(Bundle, FolderOfExecutableByShape) {
    struct Case {
        const char* executable;
        std::optional<QString> folder;
    } cases[] = {
        {"/a/Orv Wendar.app/Contents/MacOS/OrvDeviceHost", QStringLiteral("/a/Orv Wendar.app")},
        {"/a/b/../X.app/Contents/MacOS/x", QStringLiteral("/a/X.app")},
        {"/Outer.app/Contents/Resources/Inner.app/Contents/MacOS/i", QStringLiteral("/Outer.app/Contents/Resources/Inner.app")},
        {"/a/X.app/Contents/MacOS/", std::nullopt},
        {"/a/X.app/Contents/Resources/x", std::nullopt},
        {"/a/X/Contents/MacOS/x", std::nullopt},
        {"/a/.app/Contents/MacOS/x", std::nullopt},
        {"/usr/bin/sleep", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.executable);
        EXPECT_EQ(Bundle::folderOfExecutable(QString::fromUtf8(c.executable)), c.folder);
    }
}

TEST(Bundle, MainBundleIsInjectable) {
    // The test program does not run from a bundle.
    EXPECT_FALSE(Bundle::main());
    // With no bundle, the main info is empty rather than an error.
    EXPECT_TRUE(BundleInfo::main().values().isEmpty());
    QTemporaryDir dir;
    const QString path = test::createFixtureBundle(dir.path(), "OrvConsole.app", "quorlen.orv.wendar.console",
                                                   "OrvConsole", "/bin/true");
    {
        // The outer override supplies both info and a bundle path. Bundle::main() opens that path,
        // so its identifier comes from the fixture's Info.plist, which the override's info lacks.
        MainBundleOverride outer(BundleInfo({{"OrvPermissionClient", true}}), path);
        EXPECT_EQ(BundleInfo::main().boolean("OrvPermissionClient"), true);
        ASSERT_TRUE(Bundle::main());
        EXPECT_EQ(Bundle::main()->info().identifier(), QStringLiteral("quorlen.orv.wendar.console"));
        {
            // An override with info alone hides the outer bundle too. Its string "yes" is no
            // Boolean, so the flag reads as absent.
            MainBundleOverride inner(BundleInfo({{"OrvPermissionClient", "yes"}}));
            EXPECT_EQ(BundleInfo::main().boolean("OrvPermissionClient"), std::nullopt);
            EXPECT_FALSE(Bundle::main());
        }
        // Leaving the inner scope restores the outer override's values, and leaving the outer
        // scope clears everything.
        EXPECT_EQ(BundleInfo::main().boolean("OrvPermissionClient"), true);
    }
    EXPECT_FALSE(Bundle::main());
    EXPECT_TRUE(BundleInfo::main().values().isEmpty());
}

TEST(TrustedRoots, ParsesHexKeysAndRefusesAnythingElse) {
    const QByteArray a(64, 'a'), b(64, 'B');
    // Comment lines, blank lines and surrounding spaces are skipped, and upper- and lower-case hex
    // are both accepted. Each 64-digit line gives a 32-byte key, e.g. 64 'a' gives 32 bytes of
    // 0xaa.
    const TrustedRoots roots = TrustedRoots::parse("# comment\n\n" + a + "\n  " + b + "  \n" + a + "\n");
    ASSERT_EQ(roots.keys().size(), 2);  // duplicates once
    EXPECT_TRUE(roots.contains(QByteArray(32, '\xaa')));
    EXPECT_TRUE(roots.contains(QByteArray(32, '\xbb')));
    // A line of the wrong length, with a non-hex digit, or holding a word throws rather than being
    // skipped.
    for (const QByteArray& bad : {QByteArray(63, 'a'), QByteArray(65, 'a'), QByteArray(63, 'a') + "g", QByteArray("key")}) {
        SCOPED_TRACE(bad.toStdString());
        EXPECT_THROW(TrustedRoots::parse(bad), PlatformError);
    }
    // The constructor itself also refuses a key that is not 32 bytes long.
    EXPECT_THROW(TrustedRoots({QByteArray(31, 'x')}), PlatformError);
}

TEST(TrustedRoots, OfTheRunningProgramComeFromItsBundle) {
    EXPECT_TRUE(TrustedRoots::ofRunningProgram().isEmpty());  // no bundle, nothing trusted
    QTemporaryDir dir;
    const QString path = test::createFixtureBundle(dir.path(), "OrvConsole.app", "quorlen.orv.wendar.console",
                                                   "OrvConsole", "/bin/true");
    // The override reuses the fixture's own info with its path, so roots are looked up in this
    // bundle's Resources.
    MainBundleOverride main(Bundle::open(path).info(), path);
    EXPECT_TRUE(TrustedRoots::ofRunningProgram().isEmpty());  // no resource file
    test::writeFixtureFile(path, "Contents/Resources/trusted-roots", QByteArray(64, 'c') + "\n");
    EXPECT_TRUE(TrustedRoots::ofRunningProgram().contains(QByteArray(32, '\xcc')));
    test::writeFixtureFile(path, "Contents/Resources/trusted-roots", "not a key\n");
    // A malformed file yields no roots instead of an exception, the same as a missing file.
    EXPECT_TRUE(TrustedRoots::ofRunningProgram().isEmpty());  // malformed: nothing trusted
}

// A program started from a bundle finds that bundle by itself: this test copies its own program into a
// bundle and runs the copy, which checks what it sees.
TEST(Bundle, ARunningProgramFindsItsOwnBundle) {
    // Set only for the child started below, which then runs just these checks against the bundle
    // path the parent expects.
    const QByteArray childBundle = qgetenv("WENDAR_TEST_EXPECT_BUNDLE");
    if (!childBundle.isEmpty()) {
        const auto bundle = Bundle::main();
        ASSERT_TRUE(bundle);
        EXPECT_EQ(bundle->path(), QString::fromLocal8Bit(childBundle));
        EXPECT_EQ(BundleInfo::main().identifier(), QStringLiteral("quorlen.orv.wendar.console"));
        EXPECT_EQ(BundleInfo::main().boolean("OrvPermissionClient"), true);
        EXPECT_TRUE(TrustedRoots::ofRunningProgram().contains(QByteArray(32, '\xdd')));
        return;
    }
    QTemporaryDir dir;
    // The bundle's executable is a copy of this very test program. canonicalFilePath resolves
    // /proc/self/exe to the real file.
    const QString path = test::createFixtureBundle(dir.path(), "OrvConsole.app", "quorlen.orv.wendar.console",
                                                   "OrvConsole", QFileInfo("/proc/self/exe").canonicalFilePath(),
                                                   {{"OrvPermissionClient", true}});
    test::writeFixtureFile(path, "Contents/Resources/trusted-roots", QByteArray(64, 'd') + "\n");
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Passed canonical because the child compares its bundle path exactly.
    env.insert("WENDAR_TEST_EXPECT_BUNDLE", QFileInfo(path).canonicalFilePath());
    child.setProcessEnvironment(env);
    // The filter runs only this test in the child, which takes the child branch at the top. The
    // child's exit code of 0 means every check it ran passed.
    child.start(path + "/Contents/MacOS/OrvConsole", {"--gtest_filter=Bundle.ARunningProgramFindsItsOwnBundle"});
    ASSERT_TRUE(child.waitForFinished(60000));
    EXPECT_EQ(child.exitCode(), 0) << child.readAllStandardOutput().toStdString();
}
