#pragma once

// The file layer of every program: file-system steps on POSIX calls, so that links are never followed
// where it matters, and the one atomic file write. Failures throw PlatformError with the system's
// description, prefixed by what was attempted ("rename <a> to <b>: ...").

#include <QByteArray>
#include <QList>
#include <QString>

#include <fcntl.h>
#include <sys/types.h>

#include <functional>
#include <optional>

class QIODevice;

namespace wendar::fileops {

enum class Kind { Missing, Folder, Link, Other };

// The entry `name` of the folder open at the descriptor `folder`, shown in messages as `shown`. A step
// through a folder's descriptor reaches the entry in that very folder, even when a name on the way to it
// has been replaced (by a link to elsewhere, say) since the folder was opened. With AT_FDCWD, `name` is a
// path of its own (pathEntry).
struct Entry {
    int folder = AT_FDCWD;
    QByteArray name;
    QString shown;
};
Entry pathEntry(const QString& path);

// The names in the folder open at `fd` (which stays open), without "." and "..".
QList<QByteArray> folderNames(int fd, const QString& shownPath);

// What the path itself is (lstat: a symbolic link is reported as Link, never as its target). A missing
// path, or one below a file, is Missing; any other failure throws.
Kind kindOf(const Entry& entry);
inline Kind kindOf(const QString& path) { return kindOf(pathEntry(path)); }
inline bool exists(const QString& path) { return kindOf(path) != Kind::Missing; }

// The entry's inode number (the entry itself, not what a link points at).
quint64 inode(const Entry& entry);
inline quint64 inode(const QString& path) { return inode(pathEntry(path)); }

// Creates the folder and every missing parent. With `mode`, each folder created here gets exactly that
// mode (chmod after mkdir, since the umask only removes bits); without it, the process's defaults.
// Existing folders (links to folders included) are accepted unchanged.
void makeFolders(const QString& path, std::optional<mode_t> mode);

// Removes a file, a link or a whole folder tree. Never follows a symbolic link: a link is unlinked
// itself, and the walk opens every folder with O_NOFOLLOW relative to its parent, so nothing outside the
// tree can be reached even if an entry is swapped for a link meanwhile. A folder its owner may not read,
// write or search is opened up for the owner first. A missing path is no error.
void removeTree(const Entry& entry);
inline void removeTree(const QString& path) { removeTree(pathEntry(path)); }

// rename(2) of a file or folder within one file system.
void renamePath(const QString& from, const QString& to);

// Exchanges two existing entries of one file system in one atomic step (renameat2 RENAME_EXCHANGE): each
// name then refers to what the other one did; there is no moment at which either name is missing.
void exchangePaths(const QString& a, const QString& b);

// Copies one regular file's bytes to a new file `target` (never through an existing entry, never from a
// link) and gives it `mode`.
void copyFile(const Entry& source, const Entry& target, mode_t mode);

// The step a tree copy takes for each regular file (copyFile, or a caller's own around it).
using FileCopy = std::function<void(const Entry& source, const Entry& target, mode_t mode)>;

// Copies the tree at `source` to `target`, which must not exist: folders and regular files with their
// modes, symbolic links as links with their text, never followed. Each folder on either side is opened
// without following a link and the walk goes on through its descriptor. An entry that is neither folder,
// regular file nor link fails the copy. A partial target is left for the caller to remove.
void copyTree(const Entry& source, const Entry& target, const FileCopy& copy = copyFile);

// Moves `source` to `target` (which must not exist) with one rename; across file systems, a copy followed
// by the removal of the source (a failed copy removes its partial target).
void moveTree(const Entry& source, const Entry& target, const FileCopy& copy = copyFile);

// Makes a symbolic link at the entry whose text is `text`, in one step; reads such a text back (nullopt
// when the entry is not a link). The link is never followed.
void makeLink(const QString& text, const Entry& entry);
inline void makeLink(const QString& text, const QString& path) { makeLink(text, pathEntry(path)); }
std::optional<QString> linkText(const Entry& entry);
inline std::optional<QString> linkText(const QString& path) { return linkText(pathEntry(path)); }

// Writes all `size` bytes to the open file `fd` ("write <shownPath>: ..." on a failure).
void writeAll(int fd, const char* data, qint64 size, const QString& shownPath);

struct WriteOptions {
    // The file's mode, set before it takes the target's place, so that it is never briefly more open than
    // that. Without it, a regular file being replaced keeps its mode and a new file gets the process's
    // default.
    std::optional<mode_t> mode;
    // Whether the bytes reach the disk (fsync) before the file takes the target's place.
    bool flush = true;
};

// Writes the bytes to a new temporary file beside `path` and renames it over the target, so the target
// never holds a partial file. The name is replaced: a symbolic link there is replaced, not written through.
void writeAtomically(const QString& path, const QByteArray& bytes, WriteOptions options = {});

// Flushes every file and folder of the tree at `path` to the disk (fsync of each, folders after their
// entries), never following a link. Only this tree is waited for: a flush of the whole file system would
// also wait for whatever other programs have written.
void syncTree(const QString& path);

// Reads a whole file.
QByteArray readAll(const QString& path);

// Reads at most `maxBytes` + 1 bytes, so a caller can tell a longer file without reading all of it.
QByteArray readFile(const QString& path, qint64 maxBytes);

// Reads from an open device until its end or until `maxBytes` bytes are in, whichever comes first. The
// buffer follows what is there, never the limit: it starts at what the device says it holds (plus one
// byte, to see the end), or at a small first piece where it tells no size (a pipe, a /proc file), and
// grows while more comes (a file that grows meanwhile), never past `maxBytes`. A read error ends it
// early with what was read; the caller asks the device for its error.
QByteArray readAtMost(QIODevice& device, qint64 maxBytes);

// Reads a whole file that comes from outside (another program's file, one on disk that anyone may have
// changed), refusing one longer than `maxBytes` ("<path>: file larger than <n> bytes") without reading
// more than one byte past the limit.
QByteArray readBounded(const QString& path, qint64 maxBytes);

}  // namespace wendar::fileops
