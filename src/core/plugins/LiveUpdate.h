#pragma once

#include "core/plugins/UpdateRecovery.h"
#include "core/records/Plugin.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <exception>
#include <functional>
#include <memory>

namespace wendar {

class BitClient;
class BrowserSession;
class CDP;
class Clock;
class EventLog;
class HTTP;
class PackageFetcher;
class PackageManager;
class PluginOperations;
class Sleeper;
class Store;
class WindowBook;
struct PluginPackage;
struct RuntimeReport;

// Brings one plugin of one managed window to a newer version without disturbing a live broadcast.
//
// The package is downloaded first. A window with a live room is updated only once a fresh sample leaves
// its broadcast gate at "offline"; a window without a room only when it carries no live-seat plugin.
// A closed window is reinstalled. In an open window the running extension is asked for an update lease
// (granted only while it is idle); under the lease the run folder is swapped, the extension reloaded, the
// window's plugins verified and the lease released. From the grant until success the update record says
// "applying", so that a failure here, or a restart in the middle, restores the previous version.
class LiveUpdate {
public:
    struct Parts {
        WindowBook& book;
        BrowserSession& browser;
        EventLog& log;
        Store& store;
        PackageManager& packages;
        PackageFetcher& fetcher;
        std::shared_ptr<HTTP> http;  // the room samples
        const Clock& clock;
        Sleeper& sleeper;
        PluginOperations& operations;  // the install and the runtime verification in force
        UpdateRecovery recovery;
    };

    // Named points of an update in an open window, reported as they are passed (for crash trials):
    // "applying" (record stored, files untouched), "installed" (folder swapped), "reloaded" (reload
    // asked), "closed" (first connection closed), "waited", "verified", "released", "recorded"
    // ("verified" record stored).
    using Progress = std::function<void(const QString& step)>;

    explicit LiveUpdate(Parts parts) : m_parts(std::move(parts)) {}

    // Returns normally when the window is not managed, when the broadcast precondition does not hold,
    // when the extension refused the lease, and on success; fails with an error otherwise.
    QCoro::Task<> run(Plugin plugin, QString profile, Progress progress = {});

    // The running service worker of the plugin's managed copy in the window behind `cdp`, found by the
    // stored extension id ("插件尚未完成路径与身份确认，请先安装：" + name when none is stored).
    static QCoro::Task<RuntimeReport> managedWorker(Store* store, CDP* cdp, Plugin plugin, QString profile);

private:
    // Samples the window's room; false, with the window left waiting and saved, while an update must wait.
    QCoro::Task<bool> broadcastAllows(QString profile);
    // The update of a running window under the extension's lease.
    QCoro::Task<> updateOpenWindow(std::shared_ptr<BitClient> bit, PluginPackage package, Plugin plugin,
                                   QString profile, Progress progress);
    // From the lease request to the recorded success; returns early when the lease is refused.
    QCoro::Task<> applyUnderLease(CDP* cdp, std::shared_ptr<BitClient> bit, PluginPackage package, Plugin plugin,
                                  QString profile, QString owner, Progress progress);
    // After a failure under the lease: restores an "applying" update or ends this run's lease, then rethrows.
    QCoro::Task<> settleFailure(std::shared_ptr<BitClient> bit, Plugin plugin, QString profile, QString owner,
                                std::exception_ptr failure);
    // Ends this run's lease on a connection of its own: after a reload the service worker is a new target.
    QCoro::Task<> releaseLease(std::shared_ptr<BitClient> bit, Plugin plugin, QString profile, QString owner);

    Parts m_parts;
};

}  // namespace wendar
