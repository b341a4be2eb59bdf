#pragma once

#include "core/records/ManagedProfile.h"
#include "core/records/Plugin.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>

#include <functional>

namespace wendar {

class PluginOperations;
class WindowBook;

// How a user brings plugins into windows: taking over a window the browser already has, and assigning
// one more plugin (or a new version of one) to a managed window. Both record the change, tell the Orv
// server at once through the hello, then hand the window to the install or the update. A later failure
// does not undo the records.
class TakeOver {
public:
    struct Parts {
        WindowBook& book;
        PluginOperations& operations;  // the install and the update in force
        std::function<QCoro::Task<>()> hello;
    };

    explicit TakeOver(Parts parts) : m_parts(std::move(parts)) {}

    // `profile`: a window the browser offers; `plugins`: the chosen catalog entries.
    QCoro::Task<> adopt(ManagedProfile profile, QList<Plugin> plugins);
    QCoro::Task<> assign(Plugin plugin, QString profile);

private:
    Parts m_parts;
};

}  // namespace wendar
