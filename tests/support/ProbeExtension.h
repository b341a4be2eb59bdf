#pragma once

// A tiny MV3 extension for tests that honours the managed-extension contract: the globals the agent's
// scripts call in the background service worker (orvEnv, orvSaveToken, orvSaveBase, orvBusy,
// orvUpdPaused; for the live seat also liveTab, pageIdentity and run), the update lease and the
// live page's auto-open switch in chrome.storage. Each variant leaves out or bends one of them, for
// the failure branches.
//
//   test::ProbeExtension probe;            // "Probe A" 1.0.0, complete
//   probe.name = "直播席位 · Orv";         // the live seat: tabs, scripting, a loopback host permission
//   probe.write(dir);                      // manifest.json + background.js
//   QString id = test::unpackedExtensionId(dir);   // the id the browser gives an unpacked folder
//
// The worker is a classic script, so its globals are reachable from an evaluated expression. The token
// and base live under the extension's own keys "probeToken" and "probeBase" in chrome.storage.local
// (the live seat without orvSaveBase reads its base from chrome.storage.sync "orvBase"). A live tab is
// a tab whose address path ends in "/" + room; the page's account is the attribute "data-probe-uid" of
// its root element (logged in when not empty).

#include <QString>

namespace wendar::test {

inline const QString kLiveSeatName = QStringLiteral("直播席位 · Orv");

struct ProbeExtension {
    enum class Variant {
        Complete,
        NoSaveToken,      // no orvSaveToken: the binding script throws "binding API missing"
        NoSaveBase,       // no orvSaveBase (for the live seat: its base comes from chrome.storage.sync)
        EnvIgnoresSaves,  // orvEnv keeps reporting what was stored when the worker started
        Busy,             // orvBusy() is true
        NoLiveTab,        // live seat without liveTab: the account check reports its interface missing
        IdentityThrows,   // chrome.runtime.getManifest throws: the worker's identity cannot be read
    };

    QString name = QStringLiteral("Probe A");
    QString version = QStringLiteral("1.0.0");
    Variant variant = Variant::Complete;

    bool liveSeat() const { return name == kLiveSeatName; }
    // Writes manifest.json and background.js into `dir` (created when missing, files replaced).
    void write(const QString& dir) const;
    QString manifest() const;
    QString backgroundScript() const;
};

// The id a Chromium browser gives an extension loaded unpacked from `dir`: the first 32 hexadecimal
// digits of the SHA-256 of the folder's canonical path, each digit 0-f written as a letter a-p.
QString unpackedExtensionId(const QString& dir);

}  // namespace wendar::test
