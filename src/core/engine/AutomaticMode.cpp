// Automatic mode and the hand-over from the legacy agent. The legacy agent and the patrol must never
// control the same windows at once: switching on stops the legacy agent and moves its launch-agent file
// aside (a backup of it stays in the data folder for good); restoring pauses the patrol and starts the
// legacy agent again from that backup.

#include "core/engine/Engine.h"

#include "core/engine/LaunchAgentTool.h"
#include "core/plugins/SelfTest.h"
#include "core/state/WindowBook.h"
#include "core/storage/Store.h"
#include "util/Errors.h"
#include "util/FileOps.h"
#include "util/Json.h"
#include "platform/Paths.h"

#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <unistd.h>

namespace wendar {

namespace {

const QString kLegacyLabel = QStringLiteral("com.orv.ext-sync");
const QString kLegacyAgentFile = QStringLiteral("Library/LaunchAgents/com.orv.ext-sync.plist");
const QString kAsideExtension = QStringLiteral(".disabled-by-wendar");
const QString kBackupFile = QStringLiteral("legacy-launchagent.plist");

bool exists(const QString& path) {
    // A dangling link still occupies the name.
    return QFileInfo(path).exists() || QFileInfo(path).isSymLink();
}

// A launch-agent file is a small property list; anything larger is not one and is never read whole.
constexpr qint64 kAgentFileMaxBytes = 1048576;

QByteArray readWhole(const QString& path) { return fileops::readBounded(path, kAgentFileMaxBytes); }

// Copies `from` to `to` through a temporary file that takes its place only when complete: an interrupted
// copy never leaves a truncated file under the target's name.
void copyWhole(const QString& from, const QString& to) { fileops::writeAtomically(to, readWhole(from)); }

QString userDomain() { return QStringLiteral("gui/") + QString::number(::getuid()); }

}  // namespace

QString Engine::legacyAgentPath() { return platform::homePath(kLegacyAgentFile); }
QString Engine::legacyAgentAsidePath() { return legacyAgentPath() + kAsideExtension; }
QString Engine::legacyBackupPath() const { return m_root + u'/' + kBackupFile; }

// Switching on needs a passed self-test and a connected Orv server, and in the test environment only
// windows the creation jobs made; outside it, the legacy agent is stopped and its launch-agent file moved
// aside (a backup kept) first. Switching off only saves.
void Engine::setAutomatic(bool on) {
    if (!on) {
        m_book->updateConnection([](Connection& c) { c.autoRun = false; });
        persist();
        return;
    }

    // Only the JSON value true counts as a passed self-test; a read failure passes up.
    const std::optional<QByteArray> passed = m_store->loadBytes(SelfTest::kPassedKey);
    bool selfTestPassed = false;
    if (passed) {
        try {
            selfTestPassed = json::parseFragment(*passed) == QJsonValue(true);
        } catch (const std::exception&) {
            selfTestPassed = false;
        }
    }
    if (!selfTestPassed) throw WendarError(QStringLiteral("请先通过本机完整自检，再启用自动巡检"));
    if (!m_orvStatus.startsWith(QStringLiteral("已连接")))
        throw WendarError(QStringLiteral("请先连接支持新版Wendar的 Orv 服务"));

    if (m_isolatedQA) {
        QSet<QString> created;
        for (const CreationJob& job : m_book->jobs())
            if (job.profileID) created.insert(*job.profileID);
        for (const ManagedProfile& profile : m_book->windows())
            if (!created.contains(profile.id))
                throw WendarError(QStringLiteral("本机测试版只能自动巡检由它创建的独立窗口"));
        // The test environment never touches the legacy agent.
    } else if (exists(legacyAgentPath())) {
        handOverLegacyAgent();
    }

    m_book->updateConnection([](Connection& c) { c.autoRun = true; });
    persist();
}

void Engine::handOverLegacyAgent() {
    const QString agent = legacyAgentPath();
    const QString aside = legacyAgentAsidePath();
    const QString backup = legacyBackupPath();
    if (!m_environment.launchAgents) throw PlatformError(QStringLiteral("no launch-agent tool is configured in this program"));

    // The backup is made once and never replaced: it is what a restore puts back.
    if (!exists(backup)) copyWhole(agent, backup);

    const std::optional<int> status =
        m_environment.launchAgents->run({QStringLiteral("bootout"), userDomain() + u'/' + kLegacyLabel});
    if (!status || (*status != 0 && *status != 3))
        throw WendarError(QStringLiteral("旧Wendar尚未停止，避免两个控制器同时运行"));

    if (!exists(aside)) {
        QFile file(agent);
        if (!file.rename(aside)) throw PlatformError(agent + QStringLiteral(": ") + file.errorString());
    } else {
        // Switching on again after a restore: the moved-aside copy is there already and must not be
        // replaced. The launch-agent file would start the legacy agent again at the next login, so it goes
        // when an identical copy is kept (the backup or the moved-aside file); a file changed since is left
        // for the user to look at.
        const QByteArray current = readWhole(agent);
        if (current == readWhole(backup) || current == readWhole(aside)) {
            QFile file(agent);
            if (!file.remove()) throw PlatformError(agent + QStringLiteral(": ") + file.errorString());
        } else {
            log(QStringLiteral("旧Wendar启动文件与保留的副本不同，未移除；下次登录时旧Wendar可能再次启动，请检查该文件"),
                QStringLiteral("warn"), QString(), QString());
        }
    }
    log(QStringLiteral("旧Wendar已停用，原配置与启动文件已保留"), QStringLiteral("info"), QString(), QString());
}

void Engine::restoreLegacy() {
    const QString agent = legacyAgentPath();
    const QString backup = legacyBackupPath();
    if (!exists(backup)) throw WendarError(QStringLiteral("这台机器没有由本Wendar保留的旧启动配置"));
    const bool agentPresent = exists(agent);
    if (agentPresent && readWhole(agent) != readWhole(backup))
        throw WendarError(QStringLiteral("旧启动配置已被修改，停止自动恢复"));
    if (!m_environment.launchAgents) throw PlatformError(QStringLiteral("no launch-agent tool is configured in this program"));

    m_book->updateConnection([](Connection& c) { c.autoRun = false; });
    persist();

    if (!agentPresent) copyWhole(backup, agent);
    const std::optional<int> status = m_environment.launchAgents->run({QStringLiteral("bootstrap"), userDomain(), agent});
    if (!status || *status != 0)
        throw WendarError(QStringLiteral("自动巡检已暂停，旧Wendar启动未成功，请导出诊断检查"));
    log(QStringLiteral("已暂停原生Wendar巡检并恢复旧Wendar启动配置"), QStringLiteral("info"), QString(), QString());
}

}  // namespace wendar
