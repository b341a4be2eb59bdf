#pragma once

#include "platform/linux/Implementation.h"

#include "platform/FolderDialog.h"

#include <memory>

namespace wendar {
class Sleeper;
}

namespace wendar::platform {

// The browser's folder dialog on an X11 desktop, driven through the accessibility bus (AT-SPI).
//
// A GTK dialog of the browser does not hang in the browser's accessible tree, so it is found from the
// events the desktop sends while it opens (the listener is registered before the page asks for the
// dialog), and, since GTK 4 sends none for its windows, by looking at the dialogs the display shows for the
// browser. The dialog is the browser's own (events of the browser's process), or, on a desktop whose
// session hands its display to the desktop portal (GNOME, Xfce), the portal's file chooser drawn on the
// browser's behalf: another process's dialog, whose window the display shows with the same title,
// transient for a window of the browser. The portal's backend draws the dialogs of every window (each a
// browser process of its own) with one title, so its windows from before the page asks are never taken
// for the dialog asked. A folder dialog that the display shows for the browser before the ask stops the
// install at once (folderdialog::kDialogAlreadyOpen), and two dialogs for it after the ask stop it too
// (folderdialog::kSeveralDialogs). The dialog (GTK 3's file chooser, or a window holding GTK 4's),
// its path field and its confirm button are recognised by role, state, attributes, the action names and
// the widget names of the toolkit (which are never translated); the folder is entered through the location
// field's editable text and confirmed by clicking the button. GTK 3's chooser opens its location field by
// an action; GTK 4's has none and opens it on its "/" key, the one key ever sent: into that dialog's
// window, only while the keyboard is there. Before each input the keyboard must still be in a window of
// the browser or in that dialog's window.
//
// A browser whose windows are not on the X display, in a Wayland session, runs as a Wayland program: the
// install stops before any input with folderdialog::kBrowserOnWayland.
//
// The process counts as trusted when the session's accessibility bus answers and accessibility is on;
// asking for trust switches it on (a browser started before that stays invisible to us until it restarts).
// The session bus is asked with a bound of a few seconds; one that does not answer in time counts as silent
// (not trusted, and folderdialog::kSessionBusSilent ends an install) until that question comes back, and
// meanwhile every question to it gives up at once.
class AtspiFolderDialog : public FolderDialog {
public:
    static constexpr int kMaxWalk = 2000;

    // `display`: the X display the browser shows its windows on; empty: $DISPLAY.
    AtspiFolderDialog(std::shared_ptr<Sleeper> sleeper, QString display = {});
    ~AtspiFolderDialog() override;

    bool trusted() override;
    void checkAnswered() override;
    void requestTrust() override;
    void checkNoDialog(qint64 pid) override;
    QCoro::Task<std::unique_ptr<FolderDialogRun>> prepare(qint64 pid, CheckCancelled checkCancelled) override;

    // The process id of the program whose window has the input focus on `display`; nullopt when none.
    static std::optional<qint64> focusedProcess(const QString& display);

private:
    std::shared_ptr<Sleeper> m_sleeper;
    QString m_display;
};

}  // namespace wendar::platform
