#pragma once

#include "EngineHarness.h"

#include "core/engine/Engine.h"
#include "support/OrvStandIn.h"
#include "support/QtPrinters.h"

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QString>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

namespace wendar::test {

// An engine in a temporary HOME with virtual time and an in-memory keychain, whose Orv server is a fresh
// stand-in. Build settings: a fixed receipt prefix and a default server base that is not the stand-in.
class OrvFixture : public ::testing::Test {
protected:
    static constexpr const char* kReceiptPrefix = "rcpt-v1:";
    static constexpr const char* kDefaultBase = "https://default.orv.example";

    void SetUp() override;
    void TearDown() override;

    // An engine on the harness's data folder; `adjust` changes its environment first.
    std::unique_ptr<Engine> makeEngine(const std::function<void(EngineEnvironment&)>& adjust = {});

    // The keychain item of an account in the normal service, from outside the engine.
    std::optional<QString> keychainItem(const QString& account) const;
    void setKeychainItem(const QString& account, const QString& value);

    // The error text of a task, or "" when it succeeds.
    static QString errorOf(QCoro::Task<> task);
    // The record of kv "connection" as saved in the store.
    Connection savedConnection() const;

    // The receipt digest as the server computes it: SHA-256 of the prefix and the token.
    static QString digestOf(const QString& token);

    EngineHarness h;
    OrvStandIn orv;
    std::unique_ptr<Engine> engine;
};

}  // namespace wendar::test
