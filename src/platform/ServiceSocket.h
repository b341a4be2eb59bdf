#pragma once

// What stands in for a Mach service here: a Unix stream socket named after the service, in a private folder
// of the user (0700, owned by the user, checked before every use). The launch-agent stand-in holds the
// socket of a loaded agent's Mach service, as launchd holds its port, and hands it to the agent's program
// when it starts it (see the "check-in" below); a program started otherwise listens there itself.

#include <QList>
#include <QPair>
#include <QString>

#include <optional>

#include <sys/types.h>
#include <sys/un.h>

namespace wendar::platform::servicesocket {

// The private folder of this system's services: $XDG_RUNTIME_DIR/quorlen.orv.wendar when that variable
// holds an absolute path, else $HOME/.quorlen.orv.wendar.
QString folder();
// The socket of the service `name` in `folder`.
QString path(const QString& folder, const QString& name);

// Why a folder is not private to us, or nothing when it is: an existing directory (not a symbolic link),
// owned by our user, with no access for group or others.
std::optional<QString> privateFolderProblem(const QString& folder);
// Creates the folder with mode 0700 (its parent must exist), then checks it. Throws PlatformError with the
// problem.
void makePrivateFolder(const QString& folder);
// A socket address holds at most 107 bytes of path.
bool fitsSocketAddress(const QString& path);
// The address of the socket at `path`; false when the path does not fit in one.
bool socketAddress(const QString& path, sockaddr_un* address);
// Whether a socket at `path` takes connections (something listens there). The one connection made to find out
// is closed at once.
bool takesConnections(const QString& path);

// A listening socket placed at a path, and the file it placed there.
struct PlacedSocket {
    int fd = -1;  // close-on-exec, non-blocking
    QString path;  // empty for a socket that another process placed and owns
    dev_t device = 0;
    ino_t inode = 0;
};
// Binds a socket under a temporary name beside `path`, gives the file mode 0600, listens, and only then
// renames it into place, replacing what was there: a socket file at the path always takes connections (one
// bound and not yet listening would refuse them). Throws PlatformError.
PlacedSocket listenAt(const QString& path);
// Closes the socket and removes its file, unless another socket has taken the path since.
void close(PlacedSocket& socket);

// The check-in: a program started for a service gets the service's listening socket as an inherited
// descriptor, named in its environment as "<service>=<descriptor>" entries parted by ';'.
inline constexpr char kInheritedVariable[] = "WENDAR_LAUNCHD_SOCKETS";
// The variable's entry for these services and the descriptors they will have in the program.
QString inheritedEntry(const QList<QPair<QString, int>>& services);
// The listening socket this process was given for the service `name` (made close-on-exec and
// non-blocking), or nothing when it was not started that way. The variable is taken out of the
// environment, so that the programs this one starts do not take descriptors they never got for sockets.
// Throws PlatformError when the variable names a descriptor that is not a listening Unix stream socket.
std::optional<int> takeInherited(const QString& name);

}  // namespace wendar::platform::servicesocket
