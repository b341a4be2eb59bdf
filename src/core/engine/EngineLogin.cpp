// Administrator login and device enrolment: a device joins the Orv server once, through an administrator.

#include "core/engine/Engine.h"

#include "core/network/OrvApi.h"
#include "core/state/EventLog.h"
#include "core/state/WindowBook.h"
#include "core/storage/Vault.h"
#include "util/Errors.h"
#include "util/Text.h"

#include <exception>

namespace wendar {

namespace {

const QString kNotAdmin = QStringLiteral("首次连接设备需要 Orv 管理员账号");
const QString kNoCredential = QStringLiteral("Orv 未返回设备凭证");
const QString kDefaultLabel = QStringLiteral("Mac Wendar");

}  // namespace

QCoro::Task<> Engine::login(QString base, QString username, QString password) {
    // Nothing is sent to an address that is not HTTPS (or plain HTTP on the loopback). The requests take
    // the address exactly as given, and it is kept exactly as given.
    OrvApi::checkedBase(base);
    const std::shared_ptr<HTTP> http = m_http;

    // The administrator's password and token live only in this call: never stored, logged, kept in the
    // secrets or put into an error text.
    QString adminToken;
    {
        const QJsonObject session = co_await OrvApi::login(http, base, username, password);
        password.clear();
        const QJsonValue token = session.value(QStringLiteral("token"));
        const QJsonValue role = session.value(QStringLiteral("role"));
        if (!token.isString() || !role.isString() || role.toString() != QLatin1String("admin"))
            throw WendarError(kNotAdmin);
        adminToken = token.toString();
    }

    QString label = m_environment.hostName ? m_environment.hostName() : QString();
    if (label.isEmpty()) label = kDefaultLabel;
    QString credential;
    {
        const QJsonObject issued = co_await OrvApi::issueCredential(http, base, adminToken, label);
        adminToken.clear();
        const QJsonValue token = issued.value(QStringLiteral("token"));
        if (!token.isString()) throw WendarError(kNoCredential);
        credential = token.toString();
    }
    m_log->addSecret(credential);
    // An empty credential, or one that cannot travel in a header, is no credential: the device could
    // never use it, and keeping it would report an enrolment that cannot work.
    if (credential.isEmpty() || text::hasControlCharacter(credential)) throw WendarError(kNoCredential);

    const QString previousBase = m_book->connection().orvBase;
    m_book->updateConnection([&](Connection& c) { c.orvBase = base; });

    std::exception_ptr failure;
    try {
        // The test hello posts to the new address with the new credential.
        co_await heartbeat(credential);
        m_vault->set(Vault::kDeviceTokenAccount, credential);
        persist();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The previous address comes back and is saved; when that save fails, its error is the one
        // reported. A credential already in the keychain stays there.
        m_book->updateConnection([&](Connection& c) { c.orvBase = previousBase; });
        persist();
        std::rethrow_exception(failure);
    }
}

}  // namespace wendar
