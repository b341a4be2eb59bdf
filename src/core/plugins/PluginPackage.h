#pragma once

#include "core/plugins/PackageFile.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

namespace wendar {

// A plugin package document: the whole unpacked extension, every file inline. Immutable once decoded.
struct PluginPackage {
    // Relative path exactly as the package spells it (case kept) to the decoded bytes of that file.
    using FileMap = QMap<QString, QByteArray>;

    // Limits of a package.
    static constexpr qsizetype kMaxFiles = 1000;
    static constexpr qint64 kMaxDecodedBytes = 33554432;  // per file and for the whole package
    static constexpr qsizetype kMaxBase64Characters = 46137344;
    static constexpr qsizetype kMaxPathCharacters = 239;

    QString extKey;  // "ext_key": equals the manifest's "name"
    QString version; // dotted version, equal to the manifest's "version"
    QList<PackageFile> files;

    PluginPackage() = default;
    PluginPackage(QString key, QString v, QList<PackageFile> f)
        : extKey(std::move(key)), version(std::move(v)), files(std::move(f)) {}

    // Keys "ext_key", "version", "files", all required; per file see PackageFile.
    QJsonValue toJson() const;
    static PluginPackage fromJson(const QJsonValue& value);
    bool operator==(const PluginPackage&) const = default;

    // Checks the whole package and returns its file map, or throws WendarError with one of the four
    // package messages. Pure computation: nothing on disk is read or written.
    FileMap validated() const;

    // True when `path` may be written below an extension's root folder: non-empty, at most 239
    // characters, relative, no "\" or ":", no control character, no empty, "." or ".." piece.
    static bool safePath(const QString& path);

    // True when dotted version `a` is higher than `b`; pieces that are not decimal integers count as 0.
    static bool newer(const QString& a, const QString& b);
};

}  // namespace wendar
