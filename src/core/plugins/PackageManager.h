#pragma once

#include "core/plugins/PluginPackage.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>

namespace wendar {

// The plugin run folders below one root: root/<window id>/<plugin id> is the unpacked extension a window
// loads, with the siblings <plugin id>.stage (a package being written), <plugin id>.rollback (the previous
// live copy), <plugin id>.rejected (the copy the last rollback replaced) and, only while it is being
// deleted, <plugin id>.discard (the copy before the previous one). No state beyond the root;
// every operation is synchronous and either completes or throws. Callers serialise use of one slot.
class PackageManager {
public:
    // Refuses a root containing "," ("运行目录含逗号，无法安全传给比特启动参数"); creates it with every
    // missing parent, mode 0700 (an existing folder is accepted unchanged).
    explicit PackageManager(const QString& root);

    const QString& root() const { return m_root; }

    // root/<profile>/<plugin>; both ids must be 1 to 80 of A-Z a-z 0-9 _ - ("插件或窗口标识不合法").
    QString directory(const QString& profile, const QString& plugin) const;

    // The run folder's parsed "manifest.json"; nullopt when the run folder does not exist.
    std::optional<QJsonObject> installed(const QString& profile, const QString& plugin) const;
    // The installed manifest's "version" when it is a text; nullopt when nothing is installed or the entry
    // is missing or not a text. Read failures as for installed().
    std::optional<QString> installedVersion(const QString& profile, const QString& plugin) const;

    // Validates the package, writes and verifies it in the stage folder, then swaps it in with two
    // renames, keeping the previous copy as the rollback folder.
    void install(const PluginPackage& package, const QString& profile, const QString& plugin) const;

    // Makes the kept previous copy live again; the replaced copy becomes the rejected folder.
    void rollback(const QString& profile, const QString& plugin) const;

    // Puts back the previous copy after an interrupted swap; refuses a run folder that is a symbolic link.
    void recover(const QString& profile, const QString& plugin) const;

    // Merges run-folder paths into a comma-separated launch-argument text, with one "--load-extension="
    // piece at the end.
    static QString launchArgs(const QString& existing, const QStringList& add);

private:
    QString m_root;
};

}  // namespace wendar
