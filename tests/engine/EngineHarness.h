#pragma once

#include "core/engine/Engine.h"
#include "core/engine/EngineEnvironment.h"
#include "core/engine/LaunchAgentTool.h"
#include "core/plugins/PackageFetcher.h"
#include "core/plugins/PackageManager.h"
#include "core/plugins/PluginDelivery.h"
#include "core/state/BrowserSession.h"
#include "core/state/EventLog.h"
#include "core/state/WindowBook.h"
#include "core/storage/Store.h"
#include "core/storage/Vault.h"
#include "support/MemoryKeychain.h"
#include "support/RawDatabase.h"
#include "support/TempHome.h"
#include "support/VirtualClock.h"

#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

struct sqlite3;

namespace wendar::test {

// A temporary HOME, virtual time and an in-memory keychain; engines made here run on the home's default
// data folder unless given another.
class EngineHarness {
public:
    EngineHarness();

    TempHome home;
    std::shared_ptr<VirtualClock> clock;
    std::shared_ptr<MemoryKeychain> keychain;
    std::shared_ptr<const Vault> vault;
    std::shared_ptr<LaunchAgentTool> launchAgents;
    bool isolatedQA = false;

    EngineEnvironment environment() const;
    std::unique_ptr<Engine> create(std::optional<QString> root = std::nullopt) const;
    QString dataFolder() const { return Engine::defaultRoot(); }
};

// A second SQLite connection to a data folder's store: for injecting failures with triggers and rows the
// store itself would never write.
class RawStore : public RawDatabase {
public:
    explicit RawStore(const QString& dataFolder) : RawDatabase(storeFile(dataFolder)) {}
};

// A launch-agent tool stand-in: a small script that appends its arguments (joined by "|") as one line to a
// record file, then exits with the configured status, or hangs until it is killed.
class RecordingTool {
public:
    explicit RecordingTool(const QString& folder);

    const QString& program() const { return m_program; }
    // "0", "3", "1", ... or "hang".
    void setOutcome(const QString& outcome) const;
    QStringList calls() const;
    QString outcome() const;
    // A process tool that runs this script: bounded at 300 ms while the outcome is "hang" (so a test waits
    // no longer), otherwise at 20 s (so a slow start on a loaded machine never counts as a hang).
    std::shared_ptr<LaunchAgentTool> tool() const;

private:
    QString m_folder;
    QString m_program;
};

// Counts the emissions of one of the engine's change signals.
class SignalCount {
public:
    template <typename Signal> SignalCount(Engine* engine, Signal signal) : m_count(std::make_shared<int>(0)) {
        QObject::connect(engine, signal, engine, [count = m_count] { ++*count; });
    }
    int count() const { return *m_count; }

private:
    std::shared_ptr<int> m_count;
};

// Sets an environment variable for the life of the object; the previous state comes back afterwards.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const QByteArray& value);
    ~ScopedVariable();
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* m_name;
    bool m_wasSet;
    QByteArray m_previous;
};

// The window of that id among those the browser offers for taking over (a test failure when there is none).
ManagedProfile offeredWindow(Engine& engine, const QString& id);

// Every text the engine shows or keeps for people: the diagnostics file, every event message, and each
// window's status and last error; for scans that no secret reaches any of them.
QString recordedTexts(Engine& engine);

// The description of what `fn` throws; empty when it returns.
QString errorOf(const std::function<void()>& fn);
QByteArray readFile(const QString& path);
void writeFile(const QString& path, const QByteArray& bytes);
unsigned modeOf(const QString& path);

}  // namespace wendar::test
