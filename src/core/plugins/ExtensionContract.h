#pragma once

#include <QString>

// The fixed JavaScript that the plugin operations evaluate in a managed extension's background service
// worker (no user gesture, the promise awaited, the value returned by value), and the names the managed
// extensions must offer to it. Values enter the scripts only as JSON literals made by jsLiteral.
//
// Every script here may carry a secret (the binding script carries the plugin token): never log a
// script, and never put one into an error text.
namespace wendar::contract {

// The live-seat extension's manifest name (U+00B7 with a space on each side).
QString liveSeatName();

// ---- Runtime verification ----

// Saves the token and the server base into the extension unless it already reports them, then yields
// true only when orvEnv() reports both. Throws "binding API missing" without orvSaveToken/orvEnv, and
// "base API missing" when the base must change and neither orvSaveBase nor the live-seat fallback
// (chrome.storage.sync "orvBase") applies.
QString binding(const QString& token, const QString& base);
// Live seat: remembers its own auto-open choice once and switches its live-page opening off; yields true.
QString liveAutoOpenOff();
// Live seat: the account text of the live page of `room` ("账号检查接口不可用", "等待打开直播页",
// "抖音登录账号已核验" or "抖音账号待登录或核验").
QString accountCheck(const QString& room);

// ---- The update lease (orvUpdUntil, orvDeviceUpdateOwner in chrome.storage.local) ----

// Removes both lease entries only while they hold `owner`; always yields true.
QString releaseLease(const QString& owner);
// Live update: refuses (false) without orvBusy/orvUpdPaused or while a lease is in force; otherwise
// writes a 150 s lease of `owner` and yields whether the extension is then paused and idle.
QString acquireLease(const QString& owner);
// Live update: schedules chrome.runtime.reload() 50 ms later, or throws 'busy'.
QString reloadUnlessBusy();

// ---- Restoring the previous version ----

// Writes a 150 s lease of `owner` unconditionally; yields true.
QString pauseLease(const QString& owner);
// Yields true only when the extension offers orvBusy/orvUpdPaused, reports itself paused and is not busy.
QString idleCheck();
// Schedules chrome.runtime.reload() 50 ms later; yields true.
QString reload();

}  // namespace wendar::contract
