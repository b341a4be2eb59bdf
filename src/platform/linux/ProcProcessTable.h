#pragma once

#include "platform/linux/Implementation.h"

#include "platform/ProcessTable.h"

namespace wendar::platform {

// ProcessTable from /proc.
class ProcProcessTable : public ProcessTable {
public:
    bool exists(pid_t pid) const override;
    std::optional<QString> executable(pid_t pid) const override;
    std::optional<RunningProcess> process(pid_t pid) const override;
    QList<RunningProcess> userProcesses() const override;
    std::optional<quint64> startTime(pid_t pid) const override;
    std::optional<ProcessFingerprint> fingerprint(pid_t pid) const override;
};

}  // namespace wendar::platform
