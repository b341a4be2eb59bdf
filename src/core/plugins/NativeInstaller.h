#pragma once

#include "core/plugins/ExtensionInstaller.h"

#include <QString>

#include <functional>
#include <memory>

namespace wendar::platform {
class FolderDialog;
}

namespace wendar {

class DelegatedInstall;
class Sleeper;

// Loads an unpacked plugin folder into a running browser window through the browser's own extension page
// and the folder dialog its load-unpacked function opens, as a person would. The page is driven over the
// window's DevTools connection; the dialog through the desktop's folder-dialog layer, which needs this
// process to be trusted for driving other programs.
//
// In a console that hands installs to the device service (`delegated` enabled), the three operations ask
// the service instead and touch neither the browser nor the desktop.
class NativeInstaller : public ExtensionInstaller {
public:
    // The message of every operation that needs the desktop permission before an install.
    static const QString& accessMessage();

    // Without a dialog layer the process is not trusted: installs fail with accessMessage().
    NativeInstaller(std::shared_ptr<platform::FolderDialog> dialog, std::shared_ptr<Sleeper> sleeper,
                    std::shared_ptr<DelegatedInstall> delegated = nullptr);
    ~NativeInstaller() override;

    bool authorized() override;
    void requestAccess() override;
    // Throws accessMessage() when authorized() is false.
    void requireAccess();
    QCoro::Task<QString> install(QString directory, QString name, CDP* cdp, qint64 pid) override;

    // The local flow with a cancellation test of the caller's, asked at every wait, key press, path entry
    // and button press; a cancelled install fails with the cancellation error.
    QCoro::Task<QString> installLocally(QString directory, QString name, CDP* cdp, qint64 pid,
                                        std::function<bool()> cancelled);

private:
    std::shared_ptr<platform::FolderDialog> m_dialog;
    std::shared_ptr<Sleeper> m_sleeper;
    std::shared_ptr<DelegatedInstall> m_delegated;
};

}  // namespace wendar
