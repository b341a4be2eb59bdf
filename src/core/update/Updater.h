#pragma once

// The console's own application-update framework: an updater object that checks a signed feed, downloads
// and verifies an update in the background, and leaves the moment of install and relaunch to its delegate.

#include <QObject>
#include <QString>

#include <functional>

namespace wendar {

// What an updater asks and tells its delegate; always on the main thread.
class UpdaterDelegate {
public:
    virtual ~UpdaterDelegate() = default;
    // A newer, valid update was announced; its download and checks follow.
    virtual void updaterFoundValidUpdate(const QString& displayVersion) = 0;
    // The update is in place and the application is about to be relaunched. Answer true to postpone the
    // relaunch until `relaunch` is called.
    virtual bool updaterShouldPostponeRelaunch(std::function<void()> relaunch) = 0;
    // The update is downloaded, verified and staged. Answer true when the delegate calls `installNow`
    // itself; false leaves it to be installed when the application quits.
    virtual bool updaterWillInstallOnQuit(const QString& displayVersion, std::function<void()> installNow) = 0;
    // The update run ended without installing; `description` says why. The running version is untouched.
    virtual void updaterDidAbort(const QString& description) = 0;
};

// An updater: the controller the console keeps once updates are configured.
class Updater : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    virtual void setAutomaticallyDownloadsUpdates(bool on) = 0;
    // A check with no word to the user unless an update is found.
    virtual void checkForUpdatesInBackground() = 0;
    // A check the user asked for: besides what the delegate hears, the outcome is told with userMessage.
    virtual void checkForUpdates() = 0;

Q_SIGNALS:
    // A short text for the user about a check they started ("当前已是最新版本", ...).
    void userMessage(const QString& text);
};

}  // namespace wendar
