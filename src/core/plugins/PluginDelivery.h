#pragma once

#include "core/plugins/LiveUpdate.h"
#include "core/plugins/MigrationJournal.h"
#include "core/plugins/PluginInstall.h"
#include "core/plugins/PluginOperations.h"
#include "core/plugins/RuntimeVerifier.h"
#include "core/plugins/TakeOver.h"
#include "core/plugins/UpdateRecovery.h"

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>

namespace wendar {

class BrowserSession;
class Clock;
class EventLog;
class ExtensionInstaller;
class HTTP;
class PackageFetcher;
class PackageManager;
class Sleeper;
class Store;
class Vault;
class WindowBook;

// The console's plugin delivery into windows: each step of core/plugins made from what it needs, and the
// plugin operations carried out by them: install (PluginInstall), runtime verification (RuntimeVerifier),
// the live update (LiveUpdate) and the recovery of interrupted updates (UpdateRecovery).
//
// The steps reach one another's operations through `operations`, the operations in force (which a test
// may have replaced), never through this object. Everything given outlives it.
class PluginDelivery final : public PluginOperations {
public:
    struct Parts {
        WindowBook& book;
        BrowserSession& browser;
        EventLog& log;
        Store& store;
        const Vault& vault;
        PackageManager& packages;
        PackageFetcher& fetcher;
        std::shared_ptr<HTTP> http;
        const Clock& clock;
        Sleeper& sleeper;
        std::shared_ptr<ExtensionInstaller> installer;
        PluginOperations& operations;
        std::function<QCoro::Task<>()> hello;
    };

    explicit PluginDelivery(Parts parts) : m_parts(std::move(parts)) {}

    MigrationJournal journal() const;
    RuntimeVerifier verifier() const;
    PluginInstall install() const;
    UpdateRecovery recovery() const;
    LiveUpdate liveUpdate() const;
    TakeOver takeOver() const;

    QCoro::Task<> installProfile(QString profile) override;
    QCoro::Task<> verifyRuntime(QString profile) override;
    QCoro::Task<> updatePlugin(Plugin plugin, QString profile) override;
    QCoro::Task<> recoverUpdates() override;

private:
    Parts m_parts;
};

}  // namespace wendar
