#pragma once

#include <QString>

#include <memory>
#include <optional>

namespace wendar::platform {
class CodeIdentity;
}

namespace wendar::host {

// Opens the console bundle that lies next to the service's bundle ("OrvConsole.app"), after the console
// has passed the static code-identity check against the client requirement. Every stop is silent: no
// service bundle, no requirement, no console, a console that fails the check, no open tool.
//
// The open tool is a program given the bundle path as its one argument (the Linux stand-in for the
// workspace's "open an application"); which program that is, is the caller's choice.
class ConsoleOpener {
public:
    static constexpr char kConsoleBundleName[] = "OrvConsole.app";

    ConsoleOpener(std::optional<QString> serviceBundlePath, std::optional<QString> requirement,
                  std::shared_ptr<const platform::CodeIdentity> identity, QString openTool);

    // The console bundle that would be opened: the service bundle's sibling.
    std::optional<QString> consolePath() const;
    // Returns whether the open tool was started.
    bool open() const;

private:
    std::optional<QString> m_serviceBundlePath;
    std::optional<QString> m_requirement;
    std::shared_ptr<const platform::CodeIdentity> m_identity;
    QString m_openTool;
};

}  // namespace wendar::host
