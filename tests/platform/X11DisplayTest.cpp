// The X display layer's connection to a display that does not take it: each try ends with the layer's
// message within its bound, and leaves no descriptor of it behind (a service that looks at a hung display
// again and again must not run out of them).
#include "platform/FolderDialog.h"
#include "platform/linux/X11Display.h"
#include "util/Errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace wendar;

namespace {

int openDescriptors() {
    DIR* folder = ::opendir("/proc/self/fd");
    if (!folder) return -1;
    int n = 0;
    while (const dirent* entry = ::readdir(folder))
        if (entry->d_name[0] != '.') ++n;
    ::closedir(folder);
    return n;
}

sockaddr_un displayAddress(int number, socklen_t& length) {
    const std::string name = "/tmp/.X11-unix/X" + std::to_string(number);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());  // the abstract name: a NUL first
    length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return address;
}

// A server socket at the abstract name of display `number`, where an X server listens, that never accepts.
int listenAsDisplay(int number, int backlog) {
    socklen_t length = 0;
    const sockaddr_un address = displayAddress(number, length);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 || ::listen(fd, backlog) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Connections to display `number` that fill its server's queue; they hold their places until closed.
std::vector<int> fillQueue(int number) {
    socklen_t length = 0;
    const sockaddr_un address = displayAddress(number, length);
    std::vector<int> queued;
    for (int i = 0; i < 16; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
            ::close(fd);
            break;
        }
        queued.push_back(fd);
    }
    return queued;
}

TEST(X11Display, ADisplayThatDoesNotTakeTheConnectionEndsEachTryAndLeavesNoDescriptor) {
    const struct {
        const char* name;
        int backlog;
        bool full;
    } cases[] = {
        {"its queue full: never connected", 0, true},
        {"connected, never greeted", 16, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int number = 850;
        int server = -1;
        for (; number < 950 && server < 0; ++number) server = listenAsDisplay(number, c.backlog);
        ASSERT_GE(server, 0) << "no free display number";
        --number;  // the one it listens as
        const std::vector<int> queued = c.full ? fillQueue(number) : std::vector<int>();
        if (c.full) {
            ASSERT_TRUE(!queued.empty() && queued.size() < 16) << "the queue did not fill";
        }

        const int before = openDescriptors();
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                const platform::X11Display display(QStringLiteral(":") + QString::number(number));
                ADD_FAILURE() << "the display was taken for one that answers";
            } catch (const WendarError& e) {
                EXPECT_EQ(describe(e), platform::folderdialog::kDisplayLost);
            }
        }
        EXPECT_EQ(openDescriptors(), before);
        for (const int fd : queued) ::close(fd);
        ::close(server);
    }
}

}  // namespace
