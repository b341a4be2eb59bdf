#include "core/plugins/PackageFile.h"

#include "util/Json.h"

#include <QJsonObject>

namespace wendar {

QJsonValue PackageFile::toJson() const {
    return QJsonObject{{QStringLiteral("path"), path},
                       {QStringLiteral("size"), size},
                       {QStringLiteral("sha256"), sha256},
                       {QStringLiteral("b64"), b64}};
}

PackageFile PackageFile::fromJson(const QJsonValue& value) {
    const auto r = json::Reader::of(value, QStringLiteral("file"));
    const QJsonValue sizeValue = r.value(QStringLiteral("size"));
    if (!sizeValue.isDouble()) json::fail(r.where(QStringLiteral("size")) + QStringLiteral(" is not a number"));
    // toInteger() answers its default for a value that no qint64 represents exactly (1.5, 1e20, 2^63): two
    // different defaults tell such a value from a real one.
    const qint64 size = sizeValue.toInteger(0);
    if (size != sizeValue.toInteger(1))
        json::fail(r.where(QStringLiteral("size")) + QStringLiteral(" is not a 64-bit integer"));
    return PackageFile(r.string(QStringLiteral("path")), size, r.string(QStringLiteral("sha256")),
                       r.string(QStringLiteral("b64")));
}

}  // namespace wendar
