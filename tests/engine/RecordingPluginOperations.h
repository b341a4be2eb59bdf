#pragma once

#include "core/plugins/PluginOperations.h"

#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace wendar::test {

// Plugin operations that only record their calls, for tests of the patrol and the creation jobs. Each
// call is recorded as one line: "recover", "verify <window>", "update <window> <plugin id> <version>",
// "install <window>". A call whose line is in `failures` throws a WendarError with the mapped message
// (after running `onCall`); `onCall` may change the engine the way the real operation would.
class RecordingPluginOperations final : public PluginOperations {
public:
    struct Record {
        QStringList calls;
        QMap<QString, QString> failures;  // call line -> message
        std::function<void(const QString& call)> onCall;
    };

    explicit RecordingPluginOperations(std::shared_ptr<Record> record) : m_record(std::move(record)) {}

    QCoro::Task<> installProfile(QString profile) override;
    QCoro::Task<> verifyRuntime(QString profile) override;
    QCoro::Task<> updatePlugin(Plugin plugin, QString profile) override;
    QCoro::Task<> recoverUpdates() override;

private:
    void happen(const QString& call);

    std::shared_ptr<Record> m_record;
};

}  // namespace wendar::test
