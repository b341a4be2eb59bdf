/*
 * Writes a probe extension to disk: a manifest and a background script whose behaviour is switched
 * by JSON options built from the probe's variant. `backgroundScript()` places those options into
 * the script template, `manifest()` adds tab, scripting and loopback permissions only for a live
 * seat, and `write()` saves both files into one directory. `unpackedExtensionId()` derives a
 * 32-letter id from the directory's path.
 */
#include "support/ProbeExtension.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <stdexcept>

namespace wendar::test {

namespace {

// The background script reads its token and base from chrome.storage.local, except that a live
// seat without saveBase takes the base from "orvBase" in chrome.storage.sync. With
// envIgnoresSaves, orvEnv returns the reading taken when the worker started, so later saves are
// not seen. A live seat also gets tab and page helpers and, at start, opens the stored room URL in
// an inactive tab unless "liveAutoOpen" is false.
const char* const kBackground = R"JS(// Test probe of the managed-extension contract.
'use strict';
const probe = %1;
const local = chrome.storage.local;

async function readEnv() {
  const s = await local.get(['probeToken', 'probeBase']);
  let base = s.probeBase;
  if (probe.liveSeat && !probe.saveBase) base = (await chrome.storage.sync.get('orvBase')).orvBase;
  return {token: typeof s.probeToken === 'string' ? s.probeToken : '', base: typeof base === 'string' ? base : ''};
}
const envAtStart = readEnv();

globalThis.orvEnv = async () => probe.envIgnoresSaves ? await envAtStart : await readEnv();
if (probe.saveToken) globalThis.orvSaveToken = async t => { await local.set({probeToken: String(t)}); };
if (probe.saveBase) globalThis.orvSaveBase = async b => { await local.set({probeBase: String(b)}); };
globalThis.orvBusy = () => probe.busy || globalThis.probeBusy === true;
globalThis.orvUpdPaused = async () => {
  const s = await local.get('orvUpdUntil');
  return typeof s.orvUpdUntil === 'number' && s.orvUpdUntil > Date.now();
};

if (probe.liveSeat) {
  if (probe.liveTab) {
    globalThis.liveTab = async room => {
      if (typeof room !== 'string' || room === '') return null;
      const tabs = await chrome.tabs.query({});
      return tabs.find(t => {
        try { return new URL(t.url).pathname.replace(/\/+$/, '').endsWith('/' + room); } catch (e) { return false; }
      }) || null;
    };
  }
  globalThis.pageIdentity = () => {
    const uid = document.documentElement.getAttribute('data-probe-uid') || '';
    return {ok: uid !== '', uid};
  };
  globalThis.run = async (fn, args, tabId) => {
    const [r] = await chrome.scripting.executeScript({target: {tabId}, func: fn, args: args || []});
    return r ? r.result : undefined;
  };
  // The live seat opens its room page by itself only while "liveAutoOpen" is not false.
  globalThis.probeAutoOpen = async () => {
    const s = await local.get(['liveAutoOpen', 'probeRoomUrl']);
    if (s.liveAutoOpen === false || typeof s.probeRoomUrl !== 'string') return false;
    await chrome.tabs.create({url: s.probeRoomUrl, active: false});
    return true;
  };
  probeAutoOpen();
}

if (probe.identityThrows) chrome.runtime.getManifest = () => { throw new Error('identity unavailable'); };
)JS";

}  // namespace

// The permissions array is inserted only after the live-seat branch, so a live seat's extra "tabs"
// and "scripting" entries end up in the manifest.
QString ProbeExtension::manifest() const {
    QJsonObject background;
    background.insert(QStringLiteral("service_worker"), QStringLiteral("background.js"));
    QJsonArray permissions{QStringLiteral("storage"), QStringLiteral("alarms")};
    QJsonObject m;
    m.insert(QStringLiteral("manifest_version"), 3);
    m.insert(QStringLiteral("name"), name);
    m.insert(QStringLiteral("version"), version);
    m.insert(QStringLiteral("background"), background);
    if (liveSeat()) {
        permissions.append(QStringLiteral("tabs"));
        permissions.append(QStringLiteral("scripting"));
        m.insert(QStringLiteral("host_permissions"), QJsonArray{QStringLiteral("http://127.0.0.1/*")});
    }
    m.insert(QStringLiteral("permissions"), permissions);
    return QString::fromUtf8(QJsonDocument(m).toJson(QJsonDocument::Indented));
}

// Most options are true by default and turned off by one variant (saveToken, saveBase, liveTab),
// while the others are false and turned on by one (envIgnoresSaves, busy, identityThrows). The
// compact JSON replaces %1 in the template as the script's `probe` constant.
QString ProbeExtension::backgroundScript() const {
    QJsonObject options;
    options.insert(QStringLiteral("liveSeat"), liveSeat());
    options.insert(QStringLiteral("saveToken"), variant != Variant::NoSaveToken);
    options.insert(QStringLiteral("saveBase"), variant != Variant::NoSaveBase);
    options.insert(QStringLiteral("envIgnoresSaves"), variant == Variant::EnvIgnoresSaves);
    options.insert(QStringLiteral("busy"), variant == Variant::Busy);
    options.insert(QStringLiteral("liveTab"), variant != Variant::NoLiveTab);
    options.insert(QStringLiteral("identityThrows"), variant == Variant::IdentityThrows);
    return QString::fromUtf8(kBackground).arg(QString::fromUtf8(QJsonDocument(options).toJson(QJsonDocument::Compact)));
}

// Throws std::runtime_error if the directory cannot be made or either file cannot be opened or
// written. Existing files are truncated, so rewriting a probe replaces its old contents.
void ProbeExtension::write(const QString& dir) const {
    if (!QDir().mkpath(dir)) throw std::runtime_error("probe extension: cannot create " + dir.toStdString());
    const auto put = [&dir](const QString& file, const QString& text) {
        QFile f(dir + QLatin1Char('/') + file);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(text.toUtf8()) < 0)
            throw std::runtime_error("probe extension: cannot write " + f.fileName().toStdString());
    };
    put(QStringLiteral("manifest.json"), manifest());
    put(QStringLiteral("background.js"), backgroundScript());
}

// The path is canonical when the directory exists. Otherwise it falls back to the cleaned absolute
// path, so equivalent spellings of one path still give one id.
QString unpackedExtensionId(const QString& dir) {
    QString path = QFileInfo(dir).canonicalFilePath();
    if (path.isEmpty()) path = QDir::cleanPath(QFileInfo(dir).absoluteFilePath());
    const QByteArray hex = QCryptographicHash::hash(path.toUtf8(), QCryptographicHash::Sha256).toHex();
    QString id;
    // Each of the first 32 hex digits of the SHA-256 becomes one letter from 'a' to 'p': '0' gives
    // 'a', '9' gives 'j' and 'f' gives 'p'.
    for (int i = 0; i < 32; ++i) {
        const char c = hex[i];
        const int v = c <= '9' ? c - '0' : c - 'a' + 10;
        id.append(QChar(u'a' + v));
    }
    return id;
}

}  // namespace wendar::test
