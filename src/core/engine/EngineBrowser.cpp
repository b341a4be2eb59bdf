// The browser connection: finding a working address and key of the browser's local API.

#include "core/engine/Engine.h"

#include "core/network/BitClient.h"
#include "core/engine/OperationsInForce.h"
#include "core/state/BrowserSession.h"
#include "core/state/EventLog.h"
#include "core/state/WindowBook.h"
#include "core/storage/Vault.h"
#include "util/Errors.h"

#include <QJsonObject>

namespace wendar {

namespace {

const QString kBitKeyAccount = QStringLiteral("bit-key");

struct Candidate {
    QString address;
    QString key;
};

// The windows of a window list as the console offers them for take-over: every row with a text "id",
// named by its "name" when that is a text, else by its id.
QList<ManagedProfile> offeredWindows(const QList<QJsonObject>& rows) {
    QList<ManagedProfile> offered;
    for (const QJsonObject& row : rows) {
        const QJsonValue id = row.value(QStringLiteral("id"));
        if (!id.isString()) continue;
        const QJsonValue name = row.value(QStringLiteral("name"));
        offered.append(ManagedProfile(id.toString(), name.isString() ? name.toString() : id.toString(), {}));
    }
    return offered;
}

}  // namespace

QCoro::Task<> Engine::connectBit(std::optional<QString> manualBase, std::optional<QString> manualKey) {
    QList<Candidate> candidates;
    if (manualBase && manualKey) {
        // A pair the user typed is the only one tried: a failure must not quietly fall back to another.
        candidates.append(Candidate{*manualBase, *manualKey});
    } else {
        try {
            const BitDiscovery found = BitClient::discover(BitClient::configPath());
            candidates.append(Candidate{found.address, found.key});
        } catch (...) {
            // No configuration file, or one without a usable local API: no candidate from it.
        }
        // A keychain that cannot be read ends the call: it must never pass for "no key stored".
        const std::optional<QString> savedKey = m_vault->get(kBitKeyAccount);
        if (savedKey) candidates.append(Candidate{m_book->connection().bitBase, *savedKey});
    }
    if (candidates.isEmpty()) {
        setBitStatus(QStringLiteral("未发现本地接口"));
        throw WendarError(QStringLiteral("请先打开比特浏览器并启用本地 API，Wendar会自动读取并保存连接"));
    }

    for (const Candidate& candidate : candidates) {
        // An address the client refuses ends the whole call with the client's own message.
        auto client = std::make_shared<BitClient>(candidate.address, candidate.key,
                                                  std::make_shared<HTTP>(m_environment.httpTimeouts));
        QList<QJsonObject> rows;
        bool listed = false;
        try {
            rows = co_await client->profiles();
            listed = true;
        } catch (...) {
            // Not this one; the final failure speaks for all of them.
        }
        if (!listed) continue;

        try {
            m_vault->set(kBitKeyAccount, candidate.key);
        } catch (...) {
            continue;  // a key that cannot be kept: the next candidate; the final failure speaks for all
        }
        m_log->addSecret(candidate.key);
        m_browser->setClient(client);
        const QString address = candidate.address;
        m_book->updateConnection([&address](Connection& connection) { connection.bitBase = address; });
        try {
            persist();
        } catch (...) {
            // The client and the address stay set; the next candidate may still save.
            continue;
        }

        m_book->setAvailable(offeredWindows(rows));
        setBitStatus(QStringLiteral("已连接 · ") + QString::number(rows.size()) + QStringLiteral(" 个窗口"));
        co_return;
    }

    setBitStatus(QStringLiteral("连接中断"));
    throw WendarError(QStringLiteral(
        "无法连接比特本地 API；已尝试自动发现和保存的连接，请确认比特正在运行且本地接口已启用"));
}

QCoro::Task<> Engine::restoreConnection() {
    co_await connectBit();
    co_await m_operations->recoverUpdates();
    const std::optional<QString> token = m_vault->get(Vault::kDeviceTokenAccount);
    if (token) co_await heartbeat();
}

}  // namespace wendar
