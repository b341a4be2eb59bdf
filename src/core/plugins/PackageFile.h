#pragma once

#include <QJsonValue>
#include <QString>

namespace wendar {

// One file of a plugin package as the Orv server delivers it.
struct PackageFile {
    QString path;    // relative to the extension's root folder, "/" as separator
    qint64 size = 0; // length of the decoded content in bytes
    QString sha256;  // SHA-256 of the decoded content, 64 lower-case hexadecimal digits
    QString b64;     // the content in standard Base64

    PackageFile() = default;
    PackageFile(QString p, qint64 s, QString digest, QString base64)
        : path(std::move(p)), size(s), sha256(std::move(digest)), b64(std::move(base64)) {}

    // Keys "path", "size", "sha256", "b64", all required. "size" must be an integral JSON number within the
    // signed 64-bit range: 1.5 or 1e20 fail the decoding, not the validation.
    QJsonValue toJson() const;
    static PackageFile fromJson(const QJsonValue& value);
    bool operator==(const PackageFile&) const = default;
};

}  // namespace wendar
