#pragma once

// The practice world: the stand-ins the tests use, put together so that a console on this machine has
// something to look after. It plays the multi-profile browser (its local API, its configuration file and
// its kernel in the home, each window a real Chromium on an X display), the Orv server (an administrator
// account and a catalog of two real plugins, browser extensions that honour the managed-extension
// contract, with a plugin token for each plugin of each window the console reports) and the live-room site (one room that goes live and offline on a schedule, or as it is told).
//
// What the console relies on between runs is kept in a state folder: the browser's windows (their ids,
// names, remarks and settings) with their profiles, the device credentials the Orv stand-in issued, and two
// secrets generated on the first start, "browser-key" (the key the browser's local API asks for in
// "x-api-key") and "orv-password" (the administrator's password). The world is this user's only: its
// folders are 0700 and its files 0600 (also those an earlier run made with wider modes).
// While the world runs, the home holds the browser's files as the real browser would lay them out:
//
//   Library/Application Support/BitBrowser/config.json                    the local API's address and key
//   Library/Application Support/BitBrowser/Chrome-bin/BitBrowser.app      the kernel (the system's Chromium,
//                                                                         signed as the browser's publisher)
//   Library/Application Support/BitBrowser/Chrome-bin/<major version>     the installed kernel's folder
//
// The destructor stops every window, removes the kernel and puts back the configuration file that was
// there before (or removes it). Not thread-safe: one thread owns the world; the stand-ins' own threads
// serve requests meanwhile.

#include "BundleSigner.h"
#include "support/BitStandIn.h"
#include "support/OrvStandIn.h"
#include "support/RoomPages.h"

#include <QByteArray>
#include <QJsonArray>
#include <QString>

#include <memory>
#include <mutex>
#include <optional>

namespace wendar::test {

struct PracticeOptions {
    QString home;            // the home the browser's files go into
    QString state;           // the folder kept between runs
    QString display;         // the X display the windows show on; empty: headless windows (no folder dialog)
    QString signingKey;      // the build's signing key file: the kernel is signed with it
    int orvPort = 0;         // 0: any free loopback port
    int roomPort = 0;
};

class PracticeWorld {
public:
    enum class RoomMode { Schedule, Live, Offline };

    static const QString kAccount;      // the administrator account (its password: orvPassword())
    static const QString kRoom;         // the room that goes live and offline
    static constexpr int kPhaseSeconds = 180;  // on the schedule: live this long, then offline this long
    static const QString kControlPath;  // "/practice/room" on the room server: POST "live", "offline", "schedule"

    struct Plugin {
        QString slug;
        QString name;
    };
    static QList<Plugin> catalog();

    // Builds the world and starts serving. Throws std::exception when a part cannot start (a port in use,
    // no Chromium, an unreadable signing key, state or secret).
    explicit PracticeWorld(PracticeOptions options);
    ~PracticeWorld();
    PracticeWorld(const PracticeWorld&) = delete;
    PracticeWorld& operator=(const PracticeWorld&) = delete;

    QString browserBase() const { return m_browser->base(); }
    QString browserKey() const { return m_browserKey; }
    QString orvPassword() const { return m_orvPassword; }
    QString orvBase() const { return m_orv->base(); }
    QString roomPrefix() const { return m_rooms->prefix(); }
    QString roomPage() const { return roomPrefix() + kRoom; }

    BitStandIn& browser() { return *m_browser; }
    OrvStandIn& orv() { return *m_orv; }
    RoomStandIn& rooms() { return *m_rooms; }

    void setRoomMode(RoomMode mode);
    bool roomLive() const;

    // Once a second or so, from the owning thread: follows the schedule, marks windows whose browser a
    // person closed as closed, saves what changed to the state folder and drops what the stand-ins recorded
    // (nobody reads it here).
    void tick();
    // Writes the state folder now.
    void save();

    // Asks the world serving under `roomPrefix` to change its room ("live", "offline", "schedule").
    // Returns an error text, empty on success.
    static QString control(const QString& roomPrefix, const QString& mode);

private:
    QString browserFolder() const;
    QString statePath() const;
    void placeKernel();
    void removeKernel();
    void restore();
    QByteArray stateBytes() const;
    void showRoom();

    PracticeOptions m_options;
    QString m_browserKey;
    QString m_orvPassword;
    QString m_kernelFolder;
    QString m_kernelVersion;
    QJsonArray m_credentials;             // accepted by the Orv stand-in since an earlier run
    std::optional<QByteArray> m_previousConfig;
    QByteArray m_saved;
    qint64 m_started = 0;                 // ms since the epoch
    mutable std::mutex m_roomLock;        // the mode is also set by the control route, on a server thread
    RoomMode m_mode = RoomMode::Schedule;
    std::optional<bool> m_shown;          // what the room page says now
    std::unique_ptr<OrvStandIn> m_orv;
    std::unique_ptr<RoomStandIn> m_rooms;
    std::unique_ptr<BitStandIn> m_browser;
};

}  // namespace wendar::test
