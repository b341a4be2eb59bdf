/*
 * Creates creation jobs with fresh ids, derives the remark that tags a job's window, and converts
 * jobs to and from JSON. The two optional window ids are omitted when absent and are read back as
 * optional.
 */
#include "core/records/CreationJob.h"

#include "core/records/RecordJson.h"
#include "util/Json.h"
#include "util/Text.h"

#include <QJsonObject>

namespace wendar {

CreationJob::CreationJob() : id(text::uuidLower()) {}

// For id "ab12" the marker is "Orv-Device-Task:ab12".
QString CreationJob::marker() const { return QString::fromLatin1(kMarkerPrefix) + id; }

QJsonValue CreationJob::toJson() const {
    QJsonObject o{{QStringLiteral("id"), id},
                  {QStringLiteral("name"), name},
                  {QStringLiteral("plugins"), json::encode(plugins)},
                  {QStringLiteral("submitted"), submitted},
                  {QStringLiteral("phase"), phase},
                  {QStringLiteral("error"), error}};
    // An absent optional leaves no key at all, rather than a null value.
    if (profileID) o.insert(QStringLiteral("profileID"), *profileID);
    if (templateID) o.insert(QStringLiteral("templateID"), *templateID);
    return o;
}

CreationJob CreationJob::fromJson(const QJsonValue& value) {
    const auto r = json::Reader::of(value, QStringLiteral("job"));
    // Every field is assigned below, so neither the fresh id nor the defaults from construction
    // survive the read.
    CreationJob j;
    j.id = r.string(QStringLiteral("id"));
    j.name = r.string(QStringLiteral("name"));
    j.plugins = records::plugins(r, QStringLiteral("plugins"));
    j.profileID = r.optString(QStringLiteral("profileID"));
    j.submitted = r.boolean(QStringLiteral("submitted"));
    j.phase = r.string(QStringLiteral("phase"));
    j.error = r.string(QStringLiteral("error"));
    j.templateID = r.optString(QStringLiteral("templateID"));
    return j;
}

}  // namespace wendar
