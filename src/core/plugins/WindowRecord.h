#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <memory>

namespace wendar {

class BitClient;
class Engine;
struct ManagedProfile;

// Writes of the plugin operations to one window's record. Each finds the window again by id in the
// engine's current list (the list may change while an operation waits) and changes it in the same step;
// a window that is no longer managed fails with "未接管这个窗口".
namespace window_record {

QString windowGone();  // "未接管这个窗口"
// The window as it is now; fails when it is gone.
ManagedProfile current(const Engine& engine, const QString& id);
void change(Engine& engine, const QString& id, const std::function<void(ManagedProfile&)>& edit);
// Sets the status text and saves the engine's records.
void setStatus(Engine& engine, const QString& id, const QString& status);

// Starts the window through the browser's local API without its default pages, as an install does.
QCoro::Task<> openForInstall(std::shared_ptr<BitClient> bit, QString id);

}  // namespace window_record

}  // namespace wendar
