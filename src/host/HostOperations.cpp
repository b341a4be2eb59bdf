/*
 * Turns one request's JSON into reply bytes. run checks the protocol fields, then branches on the
 * operation: a status report, a request for access, a keychain operation or a plugin install.
 * Keychain operations go through credential, which finds or creates the CredentialWorker for the
 * environment flag and account, counts the operation as in flight, and awaits the worker through
 * WorkerOperation, whose completion is posted back to the main thread. Installing and InFlight are
 * scope guards on state that every connection shares, so a thrown error undoes their mark just as
 * a normal return does.
 */
#include "host/HostOperations.h"

#include "core/hostbridge/CredentialWorker.h"
#include "core/hostbridge/HostBridge.h"
#include "core/storage/Vault.h"
#include "util/Errors.h"
#include "util/Json.h"
#include "host/GuardedInstall.h"
#include "host/HostService.h"

#include <QJsonArray>
#include <QMetaObject>
#include <QPointer>

#include <algorithm>
#include <coroutine>
#include <exception>

namespace wendar::host {

namespace {

const QString kProtocolMismatch = QStringLiteral("设备服务协议不匹配");
const QString kUnsupported = QStringLiteral("设备服务不支持这项操作");
const QString kAccountRefused = QStringLiteral("不允许访问这项设备凭证");
const QString kValueRefused = QStringLiteral("设备凭证形状不合法");

// Two known accounts get their own names; every other account shares one plugin name, so
// credentialWaiting can list that name several times.
QString displayName(const QString& account) {
    if (account == QLatin1String(HostBridge::kBitKeyAccount)) return QStringLiteral("比特连接");
    if (account == QLatin1String(HostBridge::kDeviceTokenAccount)) return QStringLiteral("Orv 连接");
    return QStringLiteral("插件连接");
}

// Awaits one operation of a credential worker: the worker runs it on its own thread and the coroutine
// resumes on the main thread (through `context`, which lives there).
class WorkerOperation {
public:
    // Lives in the awaiting coroutine's frame until it resumes, which is why the completion below
    // may capture this.
    WorkerOperation(CredentialWorker& worker, QObject* context, QString operation, std::optional<QString> value,
                    std::function<bool()> cancelled)
        : m_worker(worker),
          m_context(context),
          m_operation(std::move(operation)),
          m_value(std::move(value)),
          m_cancelled(std::move(cancelled)) {}

    // Never ready: the worker is always asked, even for a result it could give at once.
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) {
        QObject* context = m_context;
        // Runs on the worker's side; posting resume to the context, rather than calling it here,
        // keeps the rest of the coroutine on the main thread.
        auto done = [this, handle, context](std::optional<QString> value, std::exception_ptr error) {
            auto resume = [this, handle, value = std::move(value), error]() mutable {
                m_result = std::move(value);
                m_error = error;
                handle.resume();
            };
            QMetaObject::invokeMethod(context, std::move(resume), Qt::QueuedConnection);
        };
        m_worker.perform(m_operation, m_value, m_cancelled, std::move(done));
    }
    // Runs on the main thread after the resume; a worker error is rethrown here so it leaves
    // through the awaiting coroutine, up to runRequest's catch.
    std::optional<QString> await_resume() {
        if (m_error) std::rethrow_exception(m_error);
        return std::move(m_result);
    }

private:
    CredentialWorker& m_worker;
    QObject* m_context;
    QString m_operation;
    std::optional<QString> m_value;
    std::function<bool()> m_cancelled;
    std::optional<QString> m_result;
    std::exception_ptr m_error;
};

// Holds the one-install-at-a-time flag for as long as it lives.
class Installing {
public:
    // run checks the flag before building one, and both happen on the main thread, so a second
    // install started while this guard lives sees the flag set and is refused.
    explicit Installing(bool& flag) : m_flag(flag) { m_flag = true; }
    ~Installing() { m_flag = false; }
    Installing(const Installing&) = delete;
    Installing& operator=(const Installing&) = delete;

private:
    bool& m_flag;
};

// Counts a keychain operation of an account as in flight for as long as it lives.
class InFlight {
public:
    // operator[] creates a zero entry for a new account and entries are never removed, which is
    // why credentialWaiting skips counts of zero.
    InFlight(QMap<QString, int>& counts, QString account) : m_counts(counts), m_account(std::move(account)) {
        m_counts[m_account] += 1;
    }
    ~InFlight() { m_counts[m_account] -= 1; }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

private:
    QMap<QString, int>& m_counts;
    QString m_account;
};

}  // namespace

HostOperations::HostOperations(std::shared_ptr<platform::Keychain> keychain, Access access)
    : m_keychain(std::move(keychain)), m_access(std::move(access)), m_mainThread(std::make_unique<QObject>()) {}

HostOperations::~HostOperations() = default;

// Each in-flight operation adds one name: counts {bit key account: 1, plugin account: 2} give
// three names, the plugin name twice.
QStringList HostOperations::credentialWaiting() const {
    QStringList names;
    for (auto it = m_credentialRequests.begin(); it != m_credentialRequests.end(); ++it) {
        if (it.value() > 0) {
            for (int i = 0; i < it.value(); ++i) names.append(displayName(it.key()));
        }
    }
    std::sort(names.begin(), names.end());  // by code point: ASCII letters before Chinese characters
    return names;
}

// The slot key joins environment and account, so "qa:" and "normal:" of one account get separate
// workers over the vaults of Vault::serviceName(qa); the returned reference stays valid because
// std::map never moves its nodes.
CredentialWorker& HostOperations::worker(bool qa, const QString& account) {
    const QString slot = (qa ? QStringLiteral("qa:") : QStringLiteral("normal:")) + account;
    auto found = m_credentialSlots.find(slot);
    if (found != m_credentialSlots.end()) return *found->second;
    // The worker keeps the vault it was built with for the life of the process.
    auto vault = std::make_shared<Vault>(Vault::serviceName(qa), m_keychain, nullptr);
    // Each closure captures one vault and one account, so this worker only ever touches that
    // account.
    auto created = std::make_unique<CredentialWorker>(
        [vault, account] { return vault->get(account); },
        [vault, account](const QString& value) { vault->set(account, value); },
        [vault, account] { vault->remove(account); });
    CredentialWorker& ref = *created;
    m_credentialSlots.emplace(slot, std::move(created));
    return ref;
}

QCoro::Task<std::optional<QString>> HostOperations::credential(bool qa, QString account, QString operation,
                                                              std::optional<QString> value,
                                                              std::shared_ptr<HostService> connection) {
    // The worker is found or made before counting, so the count covers only the wait for the
    // operation.
    CredentialWorker& slot = worker(qa, account);
    // Keyed by the account alone: the test-environment and normal slots of one account share the count.
    InFlight inFlight(m_credentialRequests, account);
    // Asked on the worker's thread when the operation's turn comes: a closed connection touches nothing.
    std::function<bool()> closed = [connection] { return connection->invalidated(); };
    WorkerOperation pending(slot, m_mainThread.get(), operation, value, std::move(closed));
    // Suspends until the worker finishes; a worker error is rethrown here, and InFlight's
    // destructor drops the count as it leaves.
    std::optional<QString> result = co_await pending;
    // The change, if any, is made; a request cancelled meanwhile still answers with the cancellation.
    if (connection->cancelled()) throw CancellationError();
    co_return result;
}

// Without an authorized callback the answer is false and nothing is cached. With reuseFor 1000 ms:
// a status at 0 ms asks the desktop, one at 400 ms reuses that answer, one at 1000 ms asks again.
bool HostOperations::trusted() {
    if (!m_access.authorized) return false;
    const auto now = std::chrono::steady_clock::now();
    if (m_trusted && now - m_trusted->second < m_access.reuseFor) return m_trusted->first;
    const bool answer = m_access.authorized();
    // The time is taken after the call, so a slow round trip does not shorten the reuse period.
    m_trusted = std::pair(answer, std::chrono::steady_clock::now());
    return answer;
}

// A request cancelled before it starts fails at once, before any parsing.
QCoro::Task<QByteArray> HostOperations::run(QByteArray request, std::shared_ptr<HostService> connection) {
    if (connection->cancelled()) throw CancellationError();
    const QJsonObject object = jsonObject(request);

    const QJsonValue protocol = object.value(QStringLiteral("protocol"));
    const QJsonValue qaValue = object.value(QStringLiteral("qa"));
    const QJsonValue operationValue = object.value(QLatin1String(HostBridge::kOperationKey));
    // protocol must be the number 1 exactly, qa a boolean and the operation a string; anything
    // else gets the mismatch text.
    if (!protocol.isDouble() || protocol.toDouble() != 1.0 || !qaValue.isBool() || !operationValue.isString())
        throw WendarError(kProtocolMismatch);
    const bool qa = qaValue.toBool();
    const QString operation = operationValue.toString();

    // The branches add to this object; a thrown error replaces the whole reply with its text.
    QJsonObject reply{{QStringLiteral("ok"), true}, {QStringLiteral("host_version"), QLatin1String(kHostVersion)}};

    if (operation == QLatin1String(HostBridge::kStatusOperation)) {
        reply.insert(QStringLiteral("accessibility"), trusted());
        reply.insert(QLatin1String(HostBridge::kInstallingKey), m_installing);
        reply.insert(QStringLiteral("credential_waiting"), QJsonArray::fromStringList(credentialWaiting()));
    } else if (operation == QLatin1String("request-access")) {
        // Dropping the cached answer makes the next status ask the desktop again instead of
        // reusing an answer from before the request.
        m_trusted.reset();
        if (m_access.requestAccess) m_access.requestAccess();
    } else if (operation == QLatin1String(HostBridge::kVaultGet) || operation == QLatin1String(HostBridge::kVaultSet) ||
               operation == QLatin1String(HostBridge::kVaultRemove)) {
        const QJsonValue accountValue = object.value(QLatin1String(HostBridge::kAccountKey));
        if (!accountValue.isString() || !HostBridge::validAccount(accountValue.toString()))
            throw WendarError(kAccountRefused);
        const QString account = accountValue.toString();
        const QJsonValue valueValue = object.value(QLatin1String(HostBridge::kValueKey));
        std::optional<QString> value;
        // A missing or non-string value leaves value empty. Only set needs one, at most
        // kMaxValueBytes (16384) in UTF-8: 6000 characters of three bytes each make 18000 bytes
        // and are refused.
        if (valueValue.isString()) value = valueValue.toString();
        if (operation == QLatin1String(HostBridge::kVaultSet) && (!value || value->toUtf8().size() > kMaxValueBytes))
            throw WendarError(kValueRefused);
        const std::optional<QString> found = co_await credential(qa, account, operation, value, connection);
        // Only a worker result adds the value key, such as a get of an existing entry.
        if (found) reply.insert(QLatin1String(HostBridge::kValueKey), *found);
    } else if (operation == QLatin1String("install") && m_install) {
        // One install at a time across all connections: a second one fails here at once and does
        // not wait.
        if (m_installing) throw WendarError(QStringLiteral("另一项安装正在进行，请稍后重试"));
        const Installing installing(m_installing);
        // The install reads the bit key through credential, so the read is counted in flight and
        // is refused by the worker once this connection closes.
        GuardedInstall::BitKey bitKey = [this, qa, connection] {
            return credential(qa, QLatin1String(HostBridge::kBitKeyAccount), QLatin1String(HostBridge::kVaultGet),
                              std::nullopt, connection);
        };
        std::function<bool()> cancelled = [connection] { return connection->cancelled(); };
        // The Installing guard stays held across this await and is released when the branch ends,
        // also when the install throws.
        const QString id = co_await m_install->run(object, qa, std::move(bitKey), std::move(cancelled));
        reply.insert(QStringLiteral("extension_id"), id);
    } else {
        // An unknown operation, and install while no GuardedInstall is set, both end here.
        throw WendarError(kUnsupported);
    }
    co_return jsonData(reply);
}

}  // namespace wendar::host
