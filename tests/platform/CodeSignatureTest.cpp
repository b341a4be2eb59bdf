/*
 * Drives LinuxCodeIdentity::checkBundle over bundles signed by a TestSigner. The fixture builds a
 * console bundle holding resources, a nested folder and two links that stay inside, then signs it.
 * Each case mutates or re-signs the bundle and checks it against kDesignated and the signer's
 * roots. Together the cases fix the order of the check: the requirement is parsed first, signer
 * and requirement are decided before contents are hashed, and contents are hashed only up to
 * CodeSignature::kMaxContentBytes. They also fix the exact message each kind of tampering
 * produces. The last test runs the built command-line tool through keygen, sign and verify and
 * checks its exit statuses.
 */
#include "platform/CodeIdentityError.h"
#include "platform/CodeSignature.h"
#include "platform/linux/LinuxCodeIdentity.h"

#include "support/FixtureBundle.h"
#include "support/TestSigner.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>
#include <unistd.h>

using namespace wendar;
using namespace wendar::platform;

namespace {

// The passing case shows TestSigner signs with team TESTTEAM01, so this requirement holds only for
// a bundle with this identifier, signed under roots that trust the signer's key.
const QString kDesignated = QStringLiteral(
    R"(identifier "quorlen.orv.wendar.console" and anchor apple generic and certificate leaf[subject.OU] = "TESTTEAM01")");

// An ASSERT inside a void helper returns only from the helper. The calling case keeps running
// after a failed link, with the path in the failure message.
void link(const QString& target, const QString& path) {
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(path).constData()), 0) << path.toStdString();
}

// Toggles the lowest bit of one byte and leaves the file size unchanged, so only a content
// comparison can notice it. The second seek is needed because getChar moved the position past the
// byte.
void flipByte(const QString& path, qint64 at) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    f.seek(at);
    char c = 0;
    f.getChar(&c);
    f.seek(at);
    f.putChar(static_cast<char>(c ^ 0x01));
}

// A signed console bundle with resources, a nested folder and two links that stay inside.
class CodeSignatureTest : public ::testing::Test {
protected:
    // Both links are relative, so they resolve inside Contents/Resources, and subalias points at a
    // folder. Signing happens after the links exist, so they are part of what the signature
    // records.
    QString makeSigned() {
        const QString path = test::createFixtureBundle(m_dir.path(), QStringLiteral("OrvConsole.app"),
                                                       QStringLiteral("quorlen.orv.wendar.console"),
                                                       QStringLiteral("OrvConsole"), QStringLiteral("/bin/true"));
        test::writeFixtureFile(path, "Contents/Resources/data.txt", "data");
        test::writeFixtureFile(path, "Contents/Resources/sub/inner.txt", "inner");
        link("data.txt", path + "/Contents/Resources/alias");
        link("sub", path + "/Contents/Resources/subalias");
        m_signer.sign(path);
        return path;
    }
    void SetUp() override { QFile::remove(m_dir.filePath("OrvConsole.app")); }
    // Each case rebuilds the bundle from scratch, so one case's change cannot leak into the next.
    void fresh() { QDir(m_dir.filePath("OrvConsole.app")).removeRecursively(); }

    QTemporaryDir m_dir;
    // Each TestSigner has its own key; the fixture's signer is the one whose roots the passing
    // checks use.
    test::TestSigner m_signer;
};

}  // namespace

// The returned identity must carry the signer's public key and root hash, not just the identifier
// and team taken from the requirement.
TEST_F(CodeSignatureTest, ASignedBundlePassesAndNamesItsSigner) {
    const QString path = makeSigned();
    const SignedIdentity id = LinuxCodeIdentity(m_signer.roots()).checkBundle(path, kDesignated);
    EXPECT_EQ(id.identifier, QStringLiteral("quorlen.orv.wendar.console"));
    EXPECT_EQ(id.team, QStringLiteral("TESTTEAM01"));
    EXPECT_EQ(id.key, m_signer.publicKey());
    EXPECT_EQ(id.rootHash(), m_signer.rootHash());
    // Checked through a path that itself passes a link (a linked home folder, say).
    link(path, m_dir.filePath("Linked.app"));
    // Reaching the bundle through a link must still pass, so the internal links are judged against
    // the bundle's real location rather than refused because the given path is itself a link.
    EXPECT_NO_THROW(LinuxCodeIdentity(m_signer.roots()).checkBundle(m_dir.filePath("Linked.app"), kDesignated));
}

TEST_F(CodeSignatureTest, AnyChangeFailsTheStaticCheck) {
    using Change = std::function<void(const QString&)>;
    // Paths in messages are relative to the bundle. Removing the sub folder is reported through
    // the link that now dangles, and a changed mode or a fifo is refused even though no file bytes
    // differ.
    struct Case {
        const char* name;
        Change change;
        const char* says;
    } cases[] = {
        {"one byte of the executable", [](const QString& b) { flipByte(b + "/Contents/MacOS/OrvConsole", 100); }, "Contents/MacOS/OrvConsole was modified"},
        {"one byte of Info.plist", [](const QString& b) { flipByte(b + "/Contents/Info.plist", 60); }, "Contents/Info.plist was modified"},
        {"an extra file", [](const QString& b) { test::writeFixtureFile(b, "Contents/Resources/extra", "x"); }, "Contents/Resources/extra was added"},
        {"an extra hidden file at the top", [](const QString& b) { test::writeFixtureFile(b, ".hidden", ""); }, ".hidden was added"},
        {"an extra empty folder", [](const QString& b) { QDir().mkpath(b + "/Contents/Plugins"); }, "Contents/Plugins was added"},
        {"a missing file", [](const QString& b) { QFile::remove(b + "/Contents/Resources/sub/inner.txt"); }, "Contents/Resources/sub/inner.txt is missing"},
        {"a missing folder", [](const QString& b) { QDir(b + "/Contents/Resources/sub").removeRecursively(); }, "the link Contents/Resources/subalias leads to nothing"},
        {"an absolute link", [](const QString& b) { link("/etc/passwd", b + "/Contents/Resources/out"); }, "Contents/Resources/out leads out of the bundle"},
        {"a link climbing out", [](const QString& b) { link("../../../outside", b + "/Contents/Resources/out"); }, "leads out of the bundle"},
        {"a link out through another link", [](const QString& b) {
             // Contents/r resolves to the bundle folder itself, which is still inside.
             link("..", b + "/Contents/r");  // the bundle folder itself: inside
             // The case passes only when the target is resolved step by step through the link r,
             // not by collapsing "r/.." as text.
             link("r/..", b + "/Contents/a");  // its parent: outside, though "Contents/r/.." reads as inside
         }, "Contents/a leads out of the bundle"},
        {"a signed link turned outward", [](const QString& b) {
             // symlink() refuses an existing path, so the signed link must be removed before it is
             // recreated.
             QFile::remove(b + "/Contents/Resources/alias");
             // Surplus ".." steps stop at the file-system root, so the target reaches /etc/passwd
             // whatever depth the temporary folder has.
             link("../../../../../../../../etc/passwd", b + "/Contents/Resources/alias");
         }, "Contents/Resources/alias leads out of the bundle"},
        {"a link retargeted inside", [](const QString& b) {
             QFile::remove(b + "/Contents/Resources/alias");
             // The new target stays inside the bundle but differs from the recorded one, so the
             // message is "changed" rather than "leads out".
             link("sub/inner.txt", b + "/Contents/Resources/alias");
         }, "the link Contents/Resources/alias was changed"},
        {"a file replaced by a link", [](const QString& b) {
             QFile::remove(b + "/Contents/Resources/sub/inner.txt");
             // A link at a path the signature lists as a file is reported as added, not as a
             // modified file.
             link("../data.txt", b + "/Contents/Resources/sub/inner.txt");
         }, "Contents/Resources/sub/inner.txt was added"},
        {"an execute bit", [](const QString& b) { ::chmod(QFile::encodeName(b + "/Contents/Resources/data.txt").constData(), 0755); }, "the mode of Contents/Resources/data.txt was changed"},
        {"a fifo", [](const QString& b) { ::mkfifo(QFile::encodeName(b + "/Contents/Resources/pipe").constData(), 0600); }, "neither a folder, a file nor a link"},
        {"the signature's team", [](const QString& b) {
             // Only the team text changes while every listed file is intact, so the failure can
             // come only from verifying the signature itself.
             const QString sig = b + "/Contents/_CodeSignature/Signature.json";
             QFile f(sig);
             ASSERT_TRUE(f.open(QIODevice::ReadOnly));
             QByteArray bytes = f.readAll().replace("TESTTEAM01", "TESTTEAM02");
             // The file must be read fully and closed before writeFixtureFile overwrites the same
             // path.
             f.close();
             test::writeFixtureFile(b, "Contents/_CodeSignature/Signature.json", bytes);
         }, "the signature does not verify"},
        {"the signature removed", [](const QString& b) { QFile::remove(b + "/Contents/_CodeSignature/Signature.json"); }, "the bundle is not signed"},
        {"the signature as a link", [](const QString& b) {
             const QString sig = b + "/Contents/_CodeSignature/Signature.json";
             // The genuine signature moves to the temporary folder, next to the bundle, and a link
             // takes its place. Even though the link's target would verify, the check reports the
             // bundle as unsigned instead of following the link.
             QFile::rename(sig, b + "/../Signature.json");
             link(b + "/../Signature.json", sig);
         }, "the bundle is not signed"},
        {"the signature folder as a link", [](const QString& b) {
             // The same check applies one level up: a linked signature folder also counts as no
             // signature.
             QDir().rename(b + "/Contents/_CodeSignature", b + "/../_CodeSignature");
             link(b + "/../_CodeSignature", b + "/Contents/_CodeSignature");
         }, "the bundle is not signed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // QFile::rename and QDir::rename do not overwrite an existing destination. Without
        // clearing what the two link cases moved out of the bundle, a repeated run of those cases
        // would fail to move the signature.
        fresh();
        QFile::remove(m_dir.filePath("Signature.json"));
        QDir(m_dir.filePath("_CodeSignature")).removeRecursively();
        const QString path = makeSigned();
        c.change(path);
        try {
            LinuxCodeIdentity(m_signer.roots()).checkBundle(path, kDesignated);
            ADD_FAILURE() << "passed";
        } catch (const CodeIdentityError& e) {
            EXPECT_TRUE(e.description().contains(QString::fromUtf8(c.says))) << e.what();
        }
    }
}

// The stranger's signature replaces the original one. Only the roots passed to LinuxCodeIdentity
// decide trust, so the contents verify under either roots, and the anchor passes only under the
// stranger's.
TEST_F(CodeSignatureTest, RequirementAndSignerDecideAfterTheContents) {
    const QString path = makeSigned();
    test::TestSigner stranger;
    // Another key re-signs the same bundle: the contents pass, the anchor does not.
    stranger.sign(path);
    EXPECT_THROW(LinuxCodeIdentity(m_signer.roots()).checkBundle(path, kDesignated), CodeIdentityError);
    EXPECT_NO_THROW(LinuxCodeIdentity(stranger.roots()).checkBundle(path, kDesignated));
    // A requirement the evaluator does not know fails before anything is read.
    try {
        // The text added to the requirement cannot be parsed. The check must fail with the parse
        // prefix even though the bundle would otherwise pass.
        LinuxCodeIdentity(stranger.roots()).checkBundle(path, kDesignated + " or anchor apple");
        ADD_FAILURE() << "passed";
    } catch (const CodeIdentityError& e) {
        EXPECT_TRUE(e.description().startsWith("code requirement not understood")) << e.what();
    }
}

// What a peer can put in front of the check costs it nothing to make: a sparse file of gigabytes. The
// signer and the requirement are decided first, and the files are hashed only up to a bound.
TEST_F(CodeSignatureTest, ASignerOrAFileThatCannotPassIsRefusedBeforeItIsRead) {
    // resize on a newly created empty file extends it without writing data. On common Linux file
    // systems the gigabytes cost no disk blocks, yet hashing them would read them all.
    auto sparse = [](const QString& file, qint64 size) {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << file.toStdString();
        ASSERT_TRUE(f.resize(size));
    };
    const QString path = m_dir.filePath("OrvConsole.app");
    const QString data = path + "/Contents/Resources/data.txt";
    const QString added = path + "/Contents/Resources/huge.bin";
    test::TestSigner stranger;
    // 4LL << 30 is 4 GiB. The self-signed case is refused on the requirement before the extra file
    // is even listed. The unlisted file is refused by name without being read. The listed file one
    // byte over the bound is refused on its size before hashing.
    const struct {
        const char* name;
        std::function<void()> change;
        const test::TestSigner* signer;  // re-signs before the change, when given
        const char* says;
    } cases[] = {
        {"a self-made key", [&] { sparse(added, 4LL << 30); }, &stranger, "code requirement not satisfied"},
        {"a file that is not listed", [&] { sparse(added, 4LL << 30); }, nullptr, "huge.bin was added"},
        {"a listed file grown past the bound", [&] { sparse(data, CodeSignature::kMaxContentBytes + 1); }, nullptr,
         "hold more than"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        makeSigned();
        // Re-signing before the change keeps the huge file out of the stranger's signature, so
        // only the signer verdict can stop the check early.
        if (c.signer) c.signer->sign(path);
        c.change();
        try {
            LinuxCodeIdentity(m_signer.roots()).checkBundle(path, kDesignated);
            ADD_FAILURE() << "passed";
        } catch (const CodeIdentityError& e) {
            EXPECT_TRUE(e.description().contains(QString::fromUtf8(c.says))) << e.what();
        }
    }
}

// Signing refuses an absolute link that leaves the bundle, and no signature file is left behind
// for a later check to find.
TEST_F(CodeSignatureTest, TheSignerRefusesALinkLeavingTheBundle) {
    const QString path = test::createFixtureBundle(m_dir.path(), "OrvConsole.app", "quorlen.orv.wendar.console",
                                                   "OrvConsole", "/bin/true");
    link("/etc", path + "/Contents/Resources/etc");
    EXPECT_THROW(m_signer.sign(path), CodeIdentityError);
    EXPECT_FALSE(QFile::exists(path + "/Contents/_CodeSignature/Signature.json"));
}

TEST_F(CodeSignatureTest, TheToolSignsAndVerifies) {
    const QString path = test::createFixtureBundle(m_dir.path(), "Orv Wendar.app", "quorlen.orv.wendar",
                                                   "OrvDeviceHost", "/bin/true");
    const QString key = m_dir.filePath("test.key"), roots = m_dir.filePath("roots");
    // Launches the tool, waits up to 30 seconds, and returns the exit code, standard output and
    // standard error as a tuple.
    auto run = [](const QStringList& args) {
        QProcess p;
        p.start(QStringLiteral(WENDAR_CODESIGN_TOOL), args);
        EXPECT_TRUE(p.waitForFinished(30000));
        return std::make_tuple(p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()),
                               QString::fromUtf8(p.readAllStandardError()));
    };
    // keygen writes a private key and a roots file. The key must be readable and writable by its
    // owner only, mode 0600.
    EXPECT_EQ(std::get<0>(run({"keygen", key, roots})), 0);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(key).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(std::get<0>(run({"sign", "--key", key, "--team", "TEAMA", path})), 0);
    const QString requirement = R"(identifier "quorlen.orv.wendar" and anchor apple generic)";
    auto [status, out, err] = run({"verify", "--roots", roots, "--requirement", requirement, path});
    EXPECT_EQ(status, 0) << err.toStdString();
    // verify prints the identifier, then the team, on standard output.
    EXPECT_TRUE(out.startsWith("quorlen.orv.wendar TEAMA ")) << out.toStdString();

    test::writeFixtureFile(path, "Contents/Resources/extra", "x");
    std::tie(status, out, err) = run({"verify", "--roots", roots, "--requirement", requirement, path});
    // Both an added file and an unparseable requirement end with status 1, with the reason on
    // standard error.
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(err.contains("Contents/Resources/extra was added")) << err.toStdString();
    std::tie(status, out, err) = run({"verify", "--requirement", "anchor apple", path});
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(err.contains("not understood")) << err.toStdString();
    // sign without --key and --team exits with 2, a status distinct from a verification failure.
    EXPECT_EQ(std::get<0>(run({"sign", path})), 2);
}
