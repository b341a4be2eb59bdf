#pragma once

// A real headless Chromium with developer mode on and probe extensions loaded, and a DevTools
// connection to it, for the tests of this folder and the benchmark.

#include "core/devtools/CDP.h"
#include "support/ChromiumProcess.h"
#include "support/ProbeExtension.h"
#include "support/TaskRunner.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <optional>
#include <utility>

namespace wendar::test {

class BrowserFixture {
public:
    // Each probe is written into its own folder <root>/<folder>.
    explicit BrowserFixture(const QList<std::pair<QString, ProbeExtension>>& probes);
    ~BrowserFixture();

    void start();
    QString folder(const QString& name) const { return m_root + QLatin1Char('/') + name; }
    QString id(const QString& folderName) const { return unpackedExtensionId(folder(folderName)); }
    ChromiumProcess& browser() { return *m_browser; }
    // The connection to the browser; a new one once a command's watchdog has ended the last (a worker
    // still starting or on its way out can leave a command unanswered).
    CDP& cdp();

    // Waits until the extension's service worker runs and its script has started (a worker target shows
    // up before its script has run). Fails the test after a minute.
    QString waitForWorker(const QString& extensionID);
    // The extension's running worker found as the agent's verification looks for it: the lookup (which
    // wakes a stopped worker once and looks again half a second later), repeated a second apart for up to
    // a minute (as long as waitForWorker gives a worker), since a worker can take far longer than that to
    // start on a starved machine; the last lookup's answer when it never succeeds.
    Outcome<RuntimeReport> running(const QString& name, const std::optional<QString>& extensionID);
    // Stops every service worker of the window and waits until none of `extensionID` is listed.
    void stopAllWorkers(const QString& extensionID);
    // The open tabs (targets of type "page"), each as its id, a blank and its address, sorted.
    QStringList pages();
    // The open tabs once they equal `expected`, or after 3 s: the browser closes a tab shortly after it
    // has confirmed "Target.closeTarget".
    QStringList settledPages(const QStringList& expected);

private:
    QTemporaryDir m_dir;
    QString m_root;
    std::unique_ptr<ChromiumProcess> m_browser;
    std::unique_ptr<CDP> m_cdp;
};

}  // namespace wendar::test
