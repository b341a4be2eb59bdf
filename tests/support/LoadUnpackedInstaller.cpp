/*
 * Installs an extension by asking the DevTools connection to load the folder, and returns the id
 * only when it has a real extension id's shape.
 */
#include "support/LoadUnpackedInstaller.h"

#include "core/devtools/CDP.h"
#include "util/Errors.h"

#include <QJsonObject>
#include <QRegularExpression>

namespace wendar::test {

QCoro::Task<QString> LoadUnpackedInstaller::install(QString directory, QString, CDP* cdp, qint64) {
    QJsonObject params;
    params.insert(QStringLiteral("path"), directory);
    const QJsonObject loaded = co_await cdp->call(QStringLiteral("Extensions.loadUnpacked"), params);
    const QString id = loaded.value(QStringLiteral("id")).toString();
    // The id must be exactly 32 letters from a to p; a missing id reads as an empty string and
    // fails the match, so it throws too.
    static const QRegularExpression extensionID(QStringLiteral("\\A[a-p]{32}\\z"));
    if (!extensionID.match(id).hasMatch()) throw WendarError(QStringLiteral("安装路径回执与请求不符"));
    co_return id;
}

}  // namespace wendar::test
