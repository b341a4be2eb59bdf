// The start-mode choice and the keychain probe's environment rule.
#include "app/Probes.h"
#include "core/hostbridge/HostBridge.h"
#include "util/Errors.h"
#include "support/TempHome.h"

#include <gtest/gtest.h>

using namespace wendar;

namespace {

// Each row pairs a whole argument list with the expected mode and cleanup flag. When both probe
// flags appear, the vault probe wins over the status probe. Cleanup is true only beside the vault
// probe: "--cleanup" next to the status probe, or on its own, gives false. Only exact flags count,
// so a "=1" suffix or a longer word falls back to Normal.
TEST(StartMode, ChosenOnceFromWholeArguments) {
    const struct {
        QStringList arguments;
        app::StartMode mode;
        bool cleanup;
    } cases[] = {
        {{QStringLiteral("OrvConsole")}, app::StartMode::Normal, false},
        {{QStringLiteral("OrvConsole"), QStringLiteral("--permission-host-status")}, app::StartMode::StatusProbe, false},
        {{QStringLiteral("--permission-host-status"), QStringLiteral("--permission-host-vault-probe")}, app::StartMode::VaultProbe, false},
        {{QStringLiteral("--cleanup"), QStringLiteral("x"), QStringLiteral("--permission-host-vault-probe")}, app::StartMode::VaultProbe, true},
        {{QStringLiteral("--cleanup"), QStringLiteral("--permission-host-status")}, app::StartMode::StatusProbe, false},
        {{QStringLiteral("--cleanup")}, app::StartMode::Normal, false},
        {{QStringLiteral("--permission-host-status=1")}, app::StartMode::Normal, false},
        {{QStringLiteral("--permission-host-statuses")}, app::StartMode::Normal, false},
    };
    for (const auto& c : cases) {
        // The mode is chosen once from the whole list, so the position of a flag among the other
        // arguments does not matter.
        const app::StartChoice choice = app::chooseStartMode(c.arguments);
        // The joined arguments go into the failure message so that a failing row can be told apart
        // from the others.
        EXPECT_EQ(choice.mode, c.mode) << qPrintable(c.arguments.join(u' '));
        EXPECT_EQ(choice.cleanup, c.cleanup) << qPrintable(c.arguments.join(u' '));
    }
}

// Only the start of each argument is matched. The bare prefix counts, the prefix inside another
// word does not, and an empty list reports nothing.
TEST(StartMode, AnyArgumentWithTheProbePrefixReportsOnStandardError) {
    EXPECT_TRUE(app::reportsOnStandardError({QStringLiteral("a"), QStringLiteral("--permission-host-whatever")}));
    EXPECT_TRUE(app::reportsOnStandardError({QStringLiteral("--permission-host-")}));
    EXPECT_FALSE(app::reportsOnStandardError({QStringLiteral("--local-qa"), QStringLiteral("x--permission-host-status")}));
    EXPECT_FALSE(app::reportsOnStandardError({}));
}

TEST(VaultProbe, RefusedOutsideTheTestEnvironmentBeforeAnyRequest) {
    test::TempHome home;
    HostBridge::Environment environment;
    environment.arguments = {QStringLiteral("OrvConsole"), QStringLiteral("--permission-host-vault-probe")};
    // The runtime folder points at a path with no service under the temporary home. Together with
    // the arguments, this leaves the bridge outside QA mode, as the assertion below checks.
    environment.runtimeFolder = home.path() + QStringLiteral("/no-service");
    const HostBridge bridge(environment);
    ASSERT_FALSE(bridge.qa());
    // Both cleanup values must be refused with the same message, so no probe request is made
    // either way.
    for (const bool cleanup : {false, true}) {
        try {
            app::vaultProbe(bridge, cleanup);
            // This is reached only if vaultProbe returned instead of throwing.
            ADD_FAILURE() << "the probe ran";
        } catch (const WendarError& e) {
            EXPECT_EQ(e.message(), QStringLiteral("钥匙串升级探针只允许测试环境"));
        }
    }
}

}  // namespace
