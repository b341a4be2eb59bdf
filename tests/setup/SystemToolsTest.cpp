/*
 * Checks how platform::systemToolPath picks the launchctl and open programs: an environment
 * variable wins, otherwise the helper inside the running bundle, otherwise an absolute path that
 * does not exist. ScopedVariable sets or clears each variable for one block and puts back the old
 * state when the block ends. MainBundleOverride makes the code see either no bundle or a temporary
 * Some.app whose Info.plist is an empty dictionary and which holds only a launchctl helper.
 */
#include "SetupFixture.h"

#include "platform/BundleInfo.h"
#include "platform/SystemTools.h"
#include "support/TempHome.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace wendar::test {
namespace {

using platform::SystemTool;

// Sets or clears an environment variable for the life of the object.
class ScopedVariable {
public:
    // m_had is kept apart from m_old because qgetenv gives an empty array both for an unset
    // variable and for one set to empty; a null value clears the variable instead of setting it.
    ScopedVariable(const char* name, const QByteArray& value) : m_name(name), m_had(qEnvironmentVariableIsSet(name)), m_old(qgetenv(name)) {
        if (value.isNull()) qunsetenv(name);
        else qputenv(name, value);
    }
    // The restore runs in reverse order of construction, so nested variables for the same name
    // unwind correctly.
    ~ScopedVariable() {
        if (m_had) qputenv(m_name, m_old);
        else qunsetenv(m_name);
    }

private:
    const char* m_name;
    bool m_had;
    QByteArray m_old;
};

TEST(SystemToolsTest, ToolsComeFromTheVariableElseFromTheRunningBundleAndNeverFromPath) {
    QTemporaryDir dir(tempRoot() + QStringLiteral("/wendar-tools-XXXXXX"));
    const QString bundle = dir.path() + QStringLiteral("/Some.app");
    // Only launchctl is written; the open helper is left absent on purpose for the check further
    // down.
    writeFile(bundle + QStringLiteral("/Contents/Helpers/launchctl"), "#!/bin/sh\n", 0755);
    platform::PlistValue(platform::PlistValue::Dictionary()).writeFile(bundle + QStringLiteral("/Contents/Info.plist"),
                                                                       QFileDevice::ReadOwner | QFileDevice::WriteOwner);

    {
        // Outside a bundle and without a variable there is no tool: a path that cannot be started, never a
        // program of the same name found elsewhere.
        ScopedVariable launchctl("WENDAR_LAUNCHCTL_TOOL", QByteArray());
        ScopedVariable open("WENDAR_OPEN_TOOL", QByteArray());
        const platform::MainBundleOverride outside{platform::BundleInfo()};
        for (const SystemTool tool : {SystemTool::Launchctl, SystemTool::Open}) {
            const QString path = platform::systemToolPath(tool);
            EXPECT_TRUE(QDir::isAbsolutePath(path));
            EXPECT_FALSE(QFileInfo::exists(path)) << path.toStdString();
            // The missing path still ends in the tool's own name, for example ".../launchctl".
            EXPECT_TRUE(path.endsWith(QLatin1Char('/') + platform::systemToolName(tool)));
        }
        const platform::MainBundleOverride inside{platform::BundleInfo(), bundle};
        EXPECT_EQ(platform::systemToolPath(SystemTool::Launchctl), bundle + QStringLiteral("/Contents/Helpers/launchctl"));
        // The expected open helper was never written, so the bundle path is built from the bundle
        // location without checking that the file exists.
        EXPECT_EQ(platform::systemToolPath(SystemTool::Open), bundle + QStringLiteral("/Contents/Helpers/open"));
    }
    {
        ScopedVariable launchctl("WENDAR_LAUNCHCTL_TOOL", "/fake/launchctl");
        ScopedVariable open("WENDAR_OPEN_TOOL", "relative/open");
        const platform::MainBundleOverride inside{platform::BundleInfo(), bundle};
        // The variable wins even though the bundle's own launchctl exists.
        EXPECT_EQ(platform::systemToolPath(SystemTool::Launchctl), QStringLiteral("/fake/launchctl"));
        // A relative value is resolved against the current directory, so "relative/open" becomes
        // "<cwd>/relative/open".
        EXPECT_EQ(platform::systemToolPath(SystemTool::Open), QDir::current().absoluteFilePath(QStringLiteral("relative/open")));
    }
}

}  // namespace
}  // namespace wendar::test
