#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

#include <sys/types.h>

namespace wendar::setup {

// The file work of an install: copies that keep a bundle exactly as it is (folders, regular files with
// their modes, symbolic links with their text), moves that survive crossing file systems, and removals that
// never follow a symbolic link. Every failure throws PlatformError with the system's description.
//
// copyFile() is the one step a copy makes per regular file; tests override it to make a copy fail part way.
// moved() is told of every move and exchange right after it took effect; tests stop a run there.
class FileOperations {
public:
    virtual ~FileOperations() = default;

    // Whether anything (a link included, dangling or not) exists at the path.
    bool exists(const QString& path) const;

    // Copies the tree at `source` to `target`, which must not exist. Links are copied as links, never
    // followed; an entry that is neither folder, regular file nor link fails the copy. A partial target is
    // left for the caller to remove.
    void copyTree(const QString& source, const QString& target);

    // Moves `source` to `target` (which must not exist) with one rename; across file systems, a copy
    // followed by the removal of the source (a failed copy removes its partial target).
    void move(const QString& source, const QString& target);

    // Exchanges two existing entries of one file system in one step: each name then holds what the other
    // one did, and neither is missing at any moment.
    void exchange(const QString& a, const QString& b);

    // The entry's inode number (the entry itself, not what a link points at).
    quint64 inode(const QString& path) const;
    // Makes a symbolic link at `path` whose text is `text`, in one step; reads such a text back (nullopt
    // when there is no link at the path).
    void makeLink(const QString& text, const QString& path);
    std::optional<QString> linkText(const QString& path) const;

    // Removes the item at the path: a link or file is unlinked, a folder emptied depth first and removed.
    // A path that does not exist is not an error.
    void remove(const QString& path);

    // Creates a folder and its missing parents with the platform's default mode; an existing folder is fine.
    void makePath(const QString& path);
    // Creates one folder (its parent must exist); fails when it exists. With a mode the folder gets exactly
    // that mode, otherwise the platform's default.
    void makeFolder(const QString& path, std::optional<mode_t> mode = std::nullopt);

    // Reads a whole regular file.
    QByteArray readAll(const QString& path) const;

protected:
    // Copies one regular file's bytes to a new file `target` and gives it `mode`.
    virtual void copyFile(const QString& source, const QString& target, mode_t mode);
    virtual void moved(const QString& source, const QString& target);
};

}  // namespace wendar::setup
