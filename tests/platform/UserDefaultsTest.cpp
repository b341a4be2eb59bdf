/*
 * Tests the file store behind user defaults: typed values go into a plist under the temporary
 * home's Library/Preferences, kept in a 0600 file inside a 0700 folder. Separate instances on one
 * path share state through the file alone, and a cached parse is dropped whenever the file's bytes
 * change, even if its size and times stay the same. A corrupt or wrongly shaped file makes every
 * read and write throw PlatformError and is left byte for byte as it was. The standard path is
 * derived from the running bundle's identifier.
 */
#include "platform/BundleInfo.h"
#include "platform/linux/FileUserDefaults.h"

#include "support/TempHome.h"

#include "util/Errors.h"

#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

using namespace wendar;
using namespace wendar::platform;

namespace {

// Keeps only the permission bits, with 07777 dropping the file type, and gives 0 when stat fails,
// so a missing path never equals 0600 or 0700.
mode_t modeOf(const QString& path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// An unopenable file reads as an empty array, which makes the content checks below fail rather
// than throw.
QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

TEST(FileUserDefaults, KeepsTypedValuesInAPrivateFile) {
    test::TempHome home;
    // The domain name becomes the file name with a .plist suffix under the temporary home's
    // Library/Preferences.
    FileUserDefaults defaults(FileUserDefaults::pathForDomain("quorlen.orv.wendar.console"));
    EXPECT_EQ(defaults.path(), home.file("Library/Preferences/quorlen.orv.wendar.console.plist"));
    EXPECT_EQ(defaults.value("OrvPreserveLegacyQAStorage"), std::nullopt);  // no file yet: empty
    EXPECT_EQ(defaults.boolean("OrvPreserveLegacyQAStorage"), std::nullopt);

    defaults.setBoolean("OrvPreserveLegacyQAStorage", false);
    // Stored as a string, so the typed Boolean read below must not coerce it.
    defaults.setValue("Other", "true");
    EXPECT_EQ(defaults.boolean("OrvPreserveLegacyQAStorage"), false);
    EXPECT_EQ(defaults.boolean("Other"), std::nullopt);  // a string "true" is not a Boolean
    // Writing creates both the file and its folder with owner-only permissions.
    EXPECT_EQ(modeOf(defaults.path()), 0600u);
    EXPECT_EQ(modeOf(home.file("Library/Preferences")), 0700u);
    // The stored Boolean is written as a false element directly after its key, indented by one
    // tab.
    EXPECT_TRUE(readAll(defaults.path()).contains("<key>OrvPreserveLegacyQAStorage</key>\n\t<false/>"));

    // A second reader of the same file sees the values; removal drops only that key.
    FileUserDefaults again(defaults.path());
    EXPECT_EQ(again.boolean("OrvPreserveLegacyQAStorage"), false);
    // Removal through the second instance must be seen by the first, which reads the file again
    // because its bytes changed.
    again.remove("OrvPreserveLegacyQAStorage");
    EXPECT_EQ(defaults.value("OrvPreserveLegacyQAStorage"), std::nullopt);
    EXPECT_EQ(defaults.value("Other"), PlistValue("true"));
    // Removing a key that is not present is not an error.
    EXPECT_NO_THROW(defaults.remove("Absent"));
}

// The parsed file is reused while its bytes stay the same: a change by another writer is seen even when it
// keeps the size, the inode and the times of the file.
TEST(FileUserDefaults, AChangeKeepingSizeAndTimesIsSeen) {
    test::TempHome home;
    FileUserDefaults defaults(home.file("Library/Preferences/c.plist"));
    defaults.setValue("Mode", "aaaa");
    EXPECT_EQ(defaults.value("Mode"), PlistValue("aaaa"));
    struct stat before {};
    ASSERT_EQ(::stat(QFile::encodeName(defaults.path()).constData(), &before), 0);

    QByteArray bytes = readAll(defaults.path());
    // Same-length replacement, so the file size is unchanged.
    bytes.replace("aaaa", "bbbb");
    QFile f(defaults.path());
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));  // in place: same inode, same size
    ASSERT_EQ(f.write(bytes), bytes.size());
    f.close();
    // Restoring the earlier access and modification times leaves the content as the only
    // difference the store can detect.
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(defaults.path()).constData(), times, 0), 0);

    EXPECT_EQ(defaults.value("Mode"), PlistValue("bbbb"));
    QFile::remove(defaults.path());
    // Once the file is deleted, reads fall back to empty again.
    EXPECT_EQ(defaults.value("Mode"), std::nullopt);
}

TEST(FileUserDefaults, ACorruptFileIsAnErrorAndIsKept) {
    test::TempHome home;
    // A truncated plist with an open dict and no value for its key.
    home.write("Library/Preferences/d.plist", "<plist><dict><key>x</key>");
    FileUserDefaults defaults(home.file("Library/Preferences/d.plist"));
    EXPECT_THROW(defaults.value("x"), PlatformError);
    EXPECT_THROW(defaults.setBoolean("x", true), PlatformError);
    EXPECT_THROW(defaults.remove("x"), PlatformError);
    // The failed set and remove calls did not overwrite the corrupt file.
    EXPECT_EQ(readAll(defaults.path()), QByteArray("<plist><dict><key>x</key>"));

    // Well-formed XML whose root is an array, not a dict, is rejected as well.
    home.write("Library/Preferences/e.plist", PlistValue(PlistValue::Array{}).toXml());
    EXPECT_THROW(FileUserDefaults(home.file("Library/Preferences/e.plist")).value("x"), PlatformError);
}

TEST(FileUserDefaults, TheStandardFileFollowsTheRunningBundle) {
    test::TempHome home;
    MainBundleOverride main(BundleInfo({{"CFBundleIdentifier", "quorlen.orv.wendar.console"}}));
    EXPECT_EQ(FileUserDefaults::standardPath(), home.file("Library/Preferences/quorlen.orv.wendar.console.plist"));
    // With no bundle identifier, the standard name becomes platform_test.
    MainBundleOverride none{BundleInfo()};
    EXPECT_EQ(FileUserDefaults::standardPath(), home.file("Library/Preferences/platform_test.plist"));
}
