// The login item as an XDG autostart entry.
#include "platform/linux/XdgAutostartLoginItem.h"
#include "util/Errors.h"
#include "support/FileSizeLimit.h"
#include "support/TempHome.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

using namespace wendar;

namespace {

TEST(LoginItem, EntryIsWrittenReadAndRemoved) {
    test::TempHome home;
    // With XDG_CONFIG_HOME unset, the entry path falls back to .config under the temporary HOME,
    // which the expected path below relies on.
    qunsetenv("XDG_CONFIG_HOME");
    platform::XdgAutostartLoginItem item(QStringLiteral("quorlen.orv.wendar.console"),
                                         QStringLiteral("/home/u/Applications/OrvConsole.app/Contents/MacOS/OrvConsole"),
                                         QStringLiteral("Orv Wendar"));
    // The entry file is named after the identifier given first, with ".desktop" added.
    EXPECT_EQ(item.entryPath(), home.path() + QStringLiteral("/.config/autostart/quorlen.orv.wendar.console.desktop"));
    EXPECT_FALSE(item.enabled());
    item.setEnabled(true);
    EXPECT_TRUE(item.enabled());
    QFile file(item.entryPath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    EXPECT_TRUE(text.startsWith(QStringLiteral("[Desktop Entry]\n")));
    // The Exec line holds the program path inside double quotes.
    EXPECT_TRUE(text.contains(QStringLiteral("\nExec=\"/home/u/Applications/OrvConsole.app/Contents/MacOS/OrvConsole\"\n")));
    file.close();
    item.setEnabled(false);
    EXPECT_FALSE(item.enabled());
    EXPECT_FALSE(QFile::exists(item.entryPath()));
    // Removing an entry that no longer exists must not throw.
    item.setEnabled(false);  // removing twice is no error

    // A desktop that switched the entry off counts as off.
    item.setEnabled(true);
    // Hidden=true is appended after the entry as written, and enabled() must then read it as off.
    QFile edit(item.entryPath());
    ASSERT_TRUE(edit.open(QIODevice::Append));
    edit.write("Hidden=true\n");
    edit.close();
    EXPECT_FALSE(item.enabled());
}

// The file system cuts the entry short (as a full disk does): the change fails and the entry stays as it was.
TEST(LoginItem, AnEntryCutShortFailsAndLeavesTheEntryAsItWas) {
    test::TempHome home;
    qunsetenv("XDG_CONFIG_HOME");
    platform::XdgAutostartLoginItem item(QStringLiteral("quorlen.orv.wendar.console"),
                                         QStringLiteral("/home/u/Applications/OrvConsole.app/Contents/MacOS/OrvConsole"),
                                         QStringLiteral("Orv Wendar"));
    const QByteArray switchedOff = "[Desktop Entry]\nHidden=true\n";
    home.write(QStringLiteral(".config/autostart/quorlen.orv.wendar.console.desktop"), switchedOff);
    {
        // The size cap equals the bytes already there, so writing the longer enabled entry is cut
        // short. The cap ends with its scope, before the file is read back.
        const test::FileSizeLimit limit(switchedOff.size());
        EXPECT_THROW(item.setEnabled(true), PlatformError);
    }
    QFile file(item.entryPath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The old bytes are intact, so a failed write neither truncated nor replaced the existing
    // entry.
    EXPECT_EQ(file.readAll(), switchedOff);
    EXPECT_FALSE(item.enabled());
}

TEST(LoginItem, ExecArgumentQuotesReservedCharacters) {
    const struct {
        const char* program;
        const char* exec;
    } cases[] = {
        {"/opt/Orv Wendar/OrvConsole", R"("/opt/Orv Wendar/OrvConsole")"},
        {"/opt/100%/c", R"("/opt/100%%/c")"},
        {"/opt/a\"b/c", R"("/opt/a\\"b/c")"},
        {"/opt/$HOME/c", R"("/opt/\\$HOME/c")"},
        {"/opt/a`b/c", R"("/opt/a\\`b/c")"},
        {"/opt/a\\b/c", R"("/opt/a\\\\b/c")"},
    };
    // The whole path goes in double quotes and % is doubled. A double quote, $ or backtick gets
    // two backslashes before it, and a backslash becomes four. For example, "/opt/a\b/c" gives
    // "/opt/a\\\\b/c".
    for (const auto& c : cases)
        EXPECT_EQ(platform::XdgAutostartLoginItem::execArgument(QString::fromUtf8(c.program)), QString::fromUtf8(c.exec)) << c.program;
}

}  // namespace
