#pragma once

#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

namespace wendar {

// The launch-agent layer: the per-user launch-agent tool ("bootout", "bootstrap"), run with fixed arguments
// and waited for on the calling thread.
class LaunchAgentTool {
public:
    virtual ~LaunchAgentTool() = default;

    // Runs the tool with `arguments` to its end and returns its exit status. nullopt when it did not end
    // by itself within the tool's bound (it is killed then) or ended by a signal: both count as a failed
    // run. A tool that cannot be started fails with the platform's description (PlatformError).
    virtual std::optional<int> run(const QStringList& arguments) = 0;
};

// Runs a program file: never through a shell, never looked up in PATH; standard input, output and error on
// the null device. The wait blocks the calling thread without running its event loop, so nothing else of
// the engine runs meanwhile.
class ProcessLaunchAgentTool final : public LaunchAgentTool {
public:
    static constexpr std::chrono::milliseconds kDefaultBound{30000};

    // A relative `program` is taken against the working folder now, once.
    explicit ProcessLaunchAgentTool(const QString& program, std::chrono::milliseconds bound = kDefaultBound);

    const QString& program() const { return m_program; }
    std::optional<int> run(const QStringList& arguments) override;

private:
    QString m_program;
    std::chrono::milliseconds m_bound;
};

}  // namespace wendar
