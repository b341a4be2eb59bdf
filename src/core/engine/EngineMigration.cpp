// Legacy credential migration: a Mac that the legacy agent enrolled keeps its device credential, server
// address and machine id without a new administrator login.

#include "core/engine/Engine.h"

#include "core/network/OrvApi.h"
#include "core/state/EventLog.h"
#include "core/state/WindowBook.h"
#include "core/storage/Vault.h"
#include "util/BuildSettings.h"
#include "util/Errors.h"
#include "util/FileOps.h"
#include "util/Json.h"
#include "util/Text.h"
#include "platform/Paths.h"

#include <QFile>

namespace wendar {

namespace {

const QString kConfigFile = QStringLiteral(".orv-helper/config.json");
const QString kNoToken = QStringLiteral("旧Wendar没有可迁移的设备凭证");
const QString kMigrated = QStringLiteral("已迁移旧Wendar连接；自动控制保持关闭，完成自检后可接管");

// The legacy agent's file is outside input: it is read whole only below this size.
constexpr qint64 kConfigMaxBytes = 1048576;

QJsonObject readConfig(const QString& path) { return jsonObject(fileops::readBounded(path, kConfigMaxBytes)); }

}  // namespace

QString Engine::legacyConfigPath() { return platform::homePath(kConfigFile); }

void Engine::migrateLegacy() {
    // The file is only read, never changed. Every check comes before the first change.
    const QJsonObject config = readConfig(legacyConfigPath());

    // The credential becomes the "X-Push-Token" header of every later request: a text that holds a
    // control character could never be sent, so it is no usable credential either.
    const QJsonValue token = config.value(QStringLiteral("token"));
    if (!token.isString() || token.toString().isEmpty() || text::hasControlCharacter(token.toString()))
        throw WendarError(kNoToken);
    const QString credential = token.toString();

    const QJsonValue orv = config.value(QStringLiteral("orv"));
    const QJsonValue base = config.value(QStringLiteral("base"));
    const QString address = orv.isString()    ? orv.toString()
                            : base.isString() ? base.toString()
                                              : BuildSettings::current().defaultOrvBase;
    OrvApi::checkedBase(address);

    std::optional<QString> machineID;
    static const QRegularExpression kMachineID = text::wholeText(QStringLiteral("[A-Za-z0-9][A-Za-z0-9_.-]{1,63}"));
    const QJsonValue legacyID = config.value(QStringLiteral("machine_id"));
    if (!m_isolatedQA && legacyID.isString() && text::fullMatch(kMachineID, legacyID.toString()))
        machineID = legacyID.toString();

    m_vault->set(Vault::kDeviceTokenAccount, credential);
    m_log->addSecret(credential);

    Connection next = m_book->connection();
    if (machineID) next.machineID = *machineID;
    next.orvBase = address;
    next.autoRun = false;
    m_book->setConnection(next);
    persist();

    log(kMigrated, QStringLiteral("info"), QString(), QString());
}

}  // namespace wendar
