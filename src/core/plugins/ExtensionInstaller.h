#pragma once

#include <QCoro/QCoroTask>
#include <QString>

namespace wendar {

class CDP;

// Loads an unpacked extension folder into a running browser window the way a person would (the browser's
// own "load unpacked" flow). The engine receives one through its environment; tests inject a scripted one.
class ExtensionInstaller {
public:
    virtual ~ExtensionInstaller() = default;

    // Whether the permission the install needs (driving the browser's folder dialog) is held. Never fails.
    virtual bool authorized() = 0;
    // Asks for that permission; failures are ignored.
    virtual void requestAccess() = 0;
    // Loads `directory` (a plugin run folder) into the window reached through `cdp` (open for the whole
    // call, owned by the caller), whose browser process is `pid`; `name` is the extension's manifest name.
    // Returns the new extension's id (32 letters a to p). Fails with the installer's own message.
    virtual QCoro::Task<QString> install(QString directory, QString name, CDP* cdp, qint64 pid) = 0;
};

}  // namespace wendar
