#pragma once

#include "core/records/Plugin.h"

#include <QJsonValue>
#include <QList>
#include <QString>

#include <optional>

namespace wendar {

// A request to create a new browser window. The list of jobs is kept under the kv key "jobs".
struct CreationJob {
    static constexpr const char* kInitialPhase = "待创建";
    static constexpr const char* kMarkerPrefix = "Orv-Device-Task:";

    QString id;                         // lower-case UUID text
    QString name;                       // name of the window to create
    QList<Plugin> plugins;              // plugins to install into the new window
    std::optional<QString> profileID;   // the created window, once known
    bool submitted = false;             // the creation request has been sent to the browser
    QString phase = QString::fromUtf8(kInitialPhase);
    QString error;                      // last error of the job
    std::optional<QString> templateID;  // window whose network settings the new one copies; absent = local

    // A new lower-case id; every other field at its default.
    CreationJob();

    // The remark the job's window is tagged with, so that the job finds its own window again.
    QString marker() const;

    // "profileID" and "templateID" are written only when present and may be missing; every other key is
    // always written and required.
    QJsonValue toJson() const;
    static CreationJob fromJson(const QJsonValue& value);
    bool operator==(const CreationJob&) const = default;
};

}  // namespace wendar
