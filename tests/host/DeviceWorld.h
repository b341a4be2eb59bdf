#pragma once

// The world of a device-service test: a temporary HOME and runtime folder, signed fixture bundles of the
// real service program ("Orv Wendar.app") and of the test client ("OrvConsole.app", a copy of
// hostbridge_probe), optionally a private session bus with or without an unlocked keyring of its own, and
// a recording stand-in for the open tool. Every process it starts is stopped with it, and ends with the test
// however the test ends (a parent-death signal: start them from the test's main thread).

#include "support/TestSigner.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <optional>
#include <vector>

namespace wendar::test {

class DeviceWorld {
public:
    // None: no session bus; NoService: a bus of its own without a keyring; Keyring: a bus of its own with
    // an unlocked keyring; Session: the test session's own bus (its keyring and accessibility bus) and its
    // virtual display, for programs that drive real browser windows.
    enum class Secrets { None, NoService, Keyring, Session };

    static QString hostRequirement();    // what the console fixture asks of the service
    static QString clientRequirement();  // what the service fixture asks of its callers

    explicit DeviceWorld(Secrets secrets = Secrets::Keyring);
    ~DeviceWorld();

    const QString& home() const { return m_home; }
    // The key that signs the world's bundles and that the service's bundle trusts.
    const TestSigner& signer() const { return m_signer; }
    QString applications() const { return m_home + QStringLiteral("/Applications"); }
    QString socketPath() const;

    // "Orv Wendar.app" under Applications with the given OrvClientRequirement (nothing: key left out).
    QString makeService(std::optional<QString> requirement = clientRequirement());
    // An "OrvConsole.app" in `parent` (Applications by default), signed unless `sign` is false, whose
    // executable is a copy of `program` (the test client by default).
    QString makeConsole(std::optional<QString> requirement = hostRequirement(), const QString& parent = {},
                        const QString& identifier = QStringLiteral("quorlen.orv.wendar.console"), bool sign = true,
                        const QString& program = {});

    QProcessEnvironment environment() const;
    // The display the programs of a world with the test session's secrets are given (the session's
    // virtual display unless set).
    void setDisplay(const QString& display) { m_display = display; }

    // Starts the service bundle's program and waits for its socket (when `waitForSocket`). It runs in a
    // process group of its own; its output goes to a log file, never to the test's own output (a service
    // left behind would hold the test runner's pipe), and the world writes the log to the test's error output
    // when it stops it.
    QProcess& startService(const QString& serviceBundle, const QStringList& arguments, bool waitForSocket = true);
    // Runs a program to its end; returns its exit code and output lines.
    struct Run {
        int exitCode = -1;
        QStringList lines;
        QString first() const { return lines.value(0); }
    };
    Run run(const QString& program, const QStringList& arguments, int timeoutMs = 20000) const;
    // The same in a given environment; the error output joins the lines when `merged`, else it goes to the
    // test's own.
    static Run run(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment,
                   int timeoutMs, bool merged = false);
    // The client inside a console bundle.
    Run client(const QString& consoleBundle, const QStringList& arguments) const;
    // The local keychain of the world's session, through the probe outside any bundle.
    Run keychain(const QStringList& arguments) const;

    // Locks the keyring's login collection.
    void lockKeyring() const;
    // Lines the open-tool stand-in recorded (one per call: its arguments).
    QStringList opened() const;
    // No copy of the open-tool stand-in is running. Once the service has answered a connection, every
    // console opening of its launch has started the stand-in, so this then means all of them are recorded.
    bool openToolIdle() const;

private:
    void startBus(bool withKeyring);
    QString gdbus(const QStringList& arguments) const;

    Secrets m_secrets;
    QTemporaryDir m_root;
    QString m_home;
    QString m_runtime;
    TestSigner m_signer;
    QString m_busAddress;
    QString m_display;
    std::unique_ptr<QProcess> m_bus;
    std::unique_ptr<QProcess> m_keyring;
    struct Service {
        std::unique_ptr<QProcess> process;
        qint64 pid = 0;
        QString log;
    };
    std::vector<Service> m_services;
};

}  // namespace wendar::test
