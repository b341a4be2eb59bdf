/*
 * Builds the pieces that engine tests share: a harness that gives each engine it creates the same
 * virtual clock, in-memory keychain and vault; a script-backed launch-agent tool that records its
 * calls in files; an environment-variable guard; and small file helpers. environment() reads the
 * harness's public fields when it runs, so a test sets isolatedQA or launchAgents before calling
 * create(). RecordingTool keeps its state on disk: the script, the calls record and the outcome
 * file all live in its folder. A copy of it, such as the one ScriptTool holds, therefore sees the
 * same calls and outcome.
 */
#include "EngineHarness.h"

#include "util/Errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <stdexcept>

namespace wendar::test {

// The vault reads through the shared keychain, so items a test puts in keychain->items are visible
// to every engine made here, and one clock drives them all.
EngineHarness::EngineHarness()
    : clock(std::make_shared<VirtualClock>()),
      keychain(std::make_shared<MemoryKeychain>()),
      vault(std::make_shared<Vault>(Vault::serviceName(false), keychain, nullptr)) {}

EngineEnvironment EngineHarness::environment() const {
    EngineEnvironment environment;
    environment.clock = clock;
    // The clock also serves as the sleeper, so waits inside the engine advance with virtual time
    // instead of real time.
    environment.sleeper = clock;
    environment.isolatedQA = isolatedQA;
    environment.launchAgents = launchAgents;
    return environment;
}

std::unique_ptr<Engine> EngineHarness::create(std::optional<QString> root) const {
    return Engine::create(std::move(root), vault, environment());
}

RecordingTool::RecordingTool(const QString& folder)
    : m_folder(folder), m_program(folder + QStringLiteral("/launch-agent-tool")) {
    QDir().mkpath(folder);
    // IFS='|' makes "$*" join the arguments with '|': a call with the arguments a and -w becomes
    // the line a|-w. A missing outcome file reads as 0. "hang" execs sleep 60, so the process
    // lives until the caller's time bound ends it.
    const QString script = QStringLiteral(
                               "#!/bin/sh\n"
                               "IFS='|'\n"
                               "echo \"$*\" >> '%1/calls'\n"
                               "outcome=$(cat '%1/outcome' 2>/dev/null || echo 0)\n"
                               "if [ \"$outcome\" = hang ]; then exec sleep 60; fi\n"
                               "exit \"$outcome\"\n")
                               .arg(folder);
    writeFile(m_program, script.toUtf8());
    // Owner-only permissions, including execute: without the execute bit the process tool could
    // not start the script.
    QFile::setPermissions(m_program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

void RecordingTool::setOutcome(const QString& outcome) const {
    writeFile(m_folder + QStringLiteral("/outcome"), outcome.toUtf8() + '\n');
}

// Each run appends one line. SkipEmptyParts drops the empty piece after the final newline, and a
// missing file means no run yet.
QStringList RecordingTool::calls() const {
    QFile file(m_folder + QStringLiteral("/calls"));
    if (!file.exists()) return {};
    return QString::fromUtf8(readFile(file.fileName())).split(u'\n', Qt::SkipEmptyParts);
}

// Trimmed because setOutcome appends a newline. A missing file gives "0", the same default the
// script uses.
QString RecordingTool::outcome() const {
    QFile file(m_folder + QStringLiteral("/outcome"));
    if (!file.exists()) return QStringLiteral("0");
    return QString::fromUtf8(readFile(file.fileName())).trimmed();
}

namespace {

// Reads the outcome on every run, so a test can switch between "hang" and an exit status between
// calls and the bound follows the switch.
class ScriptTool : public LaunchAgentTool {
public:
    explicit ScriptTool(const RecordingTool& script) : m_script(script) {}
    std::optional<int> run(const QStringList& arguments) override {
        const auto bound = m_script.outcome() == QLatin1String("hang") ? std::chrono::milliseconds(300)
                                                                       : std::chrono::milliseconds(20000);
        return ProcessLaunchAgentTool(m_script.program(), bound).run(arguments);
    }

private:
    RecordingTool m_script;
};

}  // namespace

// The ScriptTool holds a copy, but the copy points at the same folder, so calls() on this object
// sees the tool's runs.
std::shared_ptr<LaunchAgentTool> RecordingTool::tool() const { return std::make_shared<ScriptTool>(*this); }

// Remembers whether the variable was set and its old value before overwriting it.
ScopedVariable::ScopedVariable(const char* name, const QByteArray& value)
    : m_name(name), m_wasSet(qEnvironmentVariableIsSet(name)), m_previous(qgetenv(name)) {
    qputenv(name, value);
}

// A variable that was absent before is unset again rather than left set to an empty value.
ScopedVariable::~ScopedVariable() {
    if (m_wasSet) qputenv(m_name, m_previous);
    else qunsetenv(m_name);
}

// On a miss it adds a non-fatal gtest failure and returns a default profile, so the test goes on
// to report its other checks.
ManagedProfile offeredWindow(Engine& engine, const QString& id) {
    for (const ManagedProfile& p : engine.available())
        if (p.id == id) return p;
    ADD_FAILURE() << "window not offered: " << id.toStdString();
    return {};
}

QString recordedTexts(Engine& engine) {
    // The temporary folder, and the exported file in it, are removed when the function returns.
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("diagnostics.json"));
    engine.exportDiagnostics(path);
    QFile file(path);
    // A diagnostics file that cannot be opened adds nothing rather than failing the scan.
    QString out = file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    for (const Event& e : engine.parts().store.events(false, 1000)) out += u'\n' + e.message;
    for (const ManagedProfile& p : engine.profiles()) out += u'\n' + p.lastError + u'\n' + p.status;
    return out;
}

// An exception whose description is empty becomes "(empty error)", so a throw is never mistaken
// for the empty result of a normal return.
QString errorOf(const std::function<void()>& fn) {
    try {
        fn();
    } catch (...) {
        const QString text = describe(std::current_exception());
        return text.isEmpty() ? QStringLiteral("(empty error)") : text;
    }
    return {};
}

QByteArray readFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot read " + path.toStdString());
    return f.readAll();
}

void writeFile(const QString& path, const QByteArray& bytes) {
    // Parent folders are created first, so callers may write into folders that do not exist yet.
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    // A short write counts as a failure too.
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size())
        throw std::runtime_error("cannot write " + path.toStdString());
}

// Keeps only the permission bits, e.g. 0700 for a private folder. Gives 0 when stat fails, such as
// for a missing path.
unsigned modeOf(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

}  // namespace wendar::test
