#pragma once

#include "core/records/Plugin.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>

namespace wendar {

class CDP;
class Engine;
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
    // Named points of an update in an open window, reported as they are passed (for crash trials):
    // "applying" (record stored, files untouched), "installed" (folder swapped), "reloaded" (reload
    // asked), "closed" (first connection closed), "waited", "verified", "released", "recorded"
    // ("verified" record stored).
    using Progress = std::function<void(const QString& step)>;

    // Returns normally when the window is not managed, when the broadcast precondition does not hold,
    // when the extension refused the lease, and on success; fails with an error otherwise.
    static QCoro::Task<> run(Engine* engine, Plugin plugin, QString profile, Progress progress = {});

    // The running service worker of the plugin's managed copy in the window behind `cdp`, found by the
    // stored extension id ("插件尚未完成路径与身份确认，请先安装：" + name when none is stored).
    static QCoro::Task<RuntimeReport> managedWorker(Engine* engine, CDP* cdp, Plugin plugin, QString profile);
};

}  // namespace wendar
