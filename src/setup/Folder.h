#pragma once

#include "util/FileOps.h"

#include <QString>
#include <QStringList>

#include <optional>

#include <sys/types.h>

namespace wendar::setup {

// A folder of the install held open by its descriptor. Every step below it goes through the descriptor,
// so that a name on the way to it that is replaced afterwards (by a link to elsewhere, or another folder)
// is never reached. A sub-folder of the user's own (the Applications folder, Library, kept elsewhere behind
// a link) is opened through a link there; one where the installer keeps its own things never is: a link
// there stops the install (SetupError naming the link) before anything is moved.
class Folder {
public:
    // Whether a link at a sub-folder's name is followed (a folder of the user's) or stops the install.
    enum class Links { Refuse, Follow };

    // Opens the folder at `path` as it is given, links on the way included (the user's home folder).
    static Folder at(const QString& path);

    Folder(Folder&& other) noexcept;
    Folder& operator=(Folder&& other) noexcept;
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    ~Folder();

    const QString& path() const { return m_path; }
    QString path(const QString& name) const;
    fileops::Entry entry(const QString& name) const;
    // The entry's path through this folder's descriptor, for a step that takes a path (the signature
    // check): it reaches the entry in this very folder whatever became of the folder's own path.
    QString pathThrough(const QString& name) const;
    fileops::Kind kindOf(const QString& name) const;
    QStringList names() const;
    // Whether the folder belongs to this process's user.
    bool ownedByUser() const;

    // The sub-folder `name`; through a link only with Links::Follow.
    Folder open(const QString& name, Links links = Links::Refuse) const;
    // The same, made first when nothing is there (the process's default mode).
    Folder openOrMake(const QString& name, Links links = Links::Refuse) const;
    // Makes the sub-folder `name` anew and opens it: any entry already there, a link included, fails it.
    // With `mode` it gets exactly that mode.
    Folder make(const QString& name, std::optional<mode_t> mode = std::nullopt) const;

private:
    Folder(int fd, QString path) : m_fd(fd), m_path(std::move(path)) {}

    int m_fd = -1;
    QString m_path;
};

// Stops the install at a link found where the installer keeps its own things.
[[noreturn]] void refuseLink(const QString& path);

}  // namespace wendar::setup
