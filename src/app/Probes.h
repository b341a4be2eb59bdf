#pragma once

#include <QString>
#include <QStringList>

namespace wendar {
class HostBridge;
}

namespace wendar::app {

// How the console was asked to start, decided once from its whole argument list (a switch counts when an
// argument equals it exactly, anywhere). The keychain probe wins over the status probe; "--cleanup"
// counts only with the keychain probe.
enum class StartMode { Normal, StatusProbe, VaultProbe };
struct StartChoice {
    StartMode mode = StartMode::Normal;
    bool cleanup = false;
};
StartChoice chooseStartMode(const QStringList& arguments);
// Whether a failure is reported on standard error rather than in an alert: any argument that begins
// with "--permission-host-".
bool reportsOnStandardError(const QStringList& arguments);

// The two command-line probes of the device service. Each returns the one line to print (without its
// line feed) and fails with the device-service client's or the service's error.
//
// Status: the service's whole "status" reply as compact JSON with sorted keys.
QString statusProbe(const HostBridge& bridge);
// Keychain read-back (test environment only): reads the probe item, writes a new upper-case UUID text
// when there was none, reads it back and returns the SHA-256 of the value as 64 lower-case hex digits;
// with `cleanup` removes the item and returns "probe removed".
QString vaultProbe(const HostBridge& bridge, bool cleanup);

}  // namespace wendar::app
