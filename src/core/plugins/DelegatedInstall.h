#pragma once

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>

namespace wendar {

class Clock;
class HostBridge;
class Sleeper;

// The native installer of a console that hands the desktop work to the device service: the permission is
// the service's, and an install sends only the window and plugin ids of a run folder in the managed
// "Plugins" tree; the service finds the folder, checks it and the browser, and installs.
class DelegatedInstall {
public:
    // The upper bound of the wait for the service to finish after a failed install request.
    static constexpr std::chrono::seconds kFinishWait{180};

    // What the console's side needs: whether installs go to the service, the test-environment mode that
    // picks the data folder, and one blocking request (any thread).
    struct Link {
        std::function<bool()> enabled;
        std::function<bool()> qa;
        std::function<QJsonObject(const QJsonObject& body, std::chrono::milliseconds timeout)> request;
    };
    static Link linkOf(std::shared_ptr<const HostBridge> bridge);

    DelegatedInstall(Link link, std::shared_ptr<const Clock> clock, std::shared_ptr<Sleeper> sleeper);

    bool enabled() const { return m_link.enabled(); }
    // The service's own permission ("status" → "accessibility"); false when it cannot be asked.
    bool authorized() const;
    // Asks the service to ask for its permission; the reply and any failure are ignored.
    void requestAccess() const;
    // The extension id the service installed for `directory`.
    QCoro::Task<QString> install(QString directory, std::function<bool()> cancelled);

private:
    Link m_link;
    std::shared_ptr<const Clock> m_clock;
    std::shared_ptr<Sleeper> m_sleeper;
};

}  // namespace wendar
