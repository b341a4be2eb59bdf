#pragma once

// File-system steps of the plugin folders, on POSIX calls so that links are never followed where it
// matters. Failures throw PlatformError with the system's description ("rename <a> to <b>: ...").

#include "util/PathExchange.h"   // exchangePaths: in the util layer, shared with the installer

#include <QByteArray>
#include <QString>

#include <sys/types.h>

#include <optional>

namespace wendar::fileops {

enum class Kind { Missing, Folder, Link, Other };

// What the path itself is (lstat: a symbolic link is reported as Link, never as its target). A missing
// path, or one below a file, is Missing; any other failure throws.
Kind kindOf(const QString& path);
inline bool exists(const QString& path) { return kindOf(path) != Kind::Missing; }

// Removes a file, a link or a whole folder tree. Never follows a symbolic link: a link is unlinked
// itself, and the walk opens every folder with O_NOFOLLOW relative to its parent, so nothing outside the
// tree can be reached even if an entry is swapped for a link meanwhile. A missing path is no error.
void removeTree(const QString& path);

// Creates the folder and every missing parent. With `mode`, each folder created here gets exactly that
// mode (chmod after mkdir, since the umask only removes bits); without it, the process's defaults.
// Existing folders (links to folders included) are accepted unchanged.
void makeFolders(const QString& path, std::optional<mode_t> mode);

// rename(2) of a file or folder within one file system.
void renamePath(const QString& from, const QString& to);

// Writes the bytes to a new temporary file beside `path` and renames it into place, so the target never
// holds a partial file. Not flushed to the disk: callers that need that flush with syncTree.
void writeAtomically(const QString& path, const QByteArray& bytes);

// Flushes every file and folder of the tree at `path` to the disk (fsync of each, folders after their
// entries), never following a link. Only this tree is waited for: a flush of the whole file system would
// also wait for whatever other programs have written.
void syncTree(const QString& path);

// Reads at most `maxBytes` + 1 bytes, so a caller can tell a longer file without reading all of it.
QByteArray readFile(const QString& path, qint64 maxBytes);

// Reads a whole file that comes from outside (another program's file, one on disk that anyone may have
// changed), refusing one longer than `maxBytes` ("<path>: file larger than <n> bytes") without reading
// more than one byte past the limit.
QByteArray readBounded(const QString& path, qint64 maxBytes);

}  // namespace wendar::fileops
