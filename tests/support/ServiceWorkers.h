#pragma once

// Commands of the DevTools "ServiceWorker" domain, sent the way a person's own DevTools would: inside a tab
// the browser already has open (no tab of its own, so that nothing new shows), with the domain enabled.

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <utility>

namespace wendar::test {

// Sends each (method, params) in turn through the first tab of the browser at `browserUrl` (its browser-level
// DevTools address); fails with the first command's failure.
QCoro::Task<> serviceWorkerCommands(QString browserUrl, QList<std::pair<QString, QJsonObject>> commands);

// Starts the background worker of each extension id ("ServiceWorker.startWorker" on its scope).
QCoro::Task<> startExtensionWorkers(QString browserUrl, QStringList extensionIDs);

}  // namespace wendar::test
