// lingering-console <lock file> <seconds>: a stand-in of a console that is slow to quit. It takes the
// exclusive lock on <lock file> as the console takes its data folder's (waiting up to 30 s for an earlier
// holder to let go), says "holding" on standard output, and waits for SIGTERM. Then its main thread ends at
// once while another thread keeps the lock for <seconds> more before the process ends: the state of a
// process whose exit takes time (a sanitizer build tearing down its memory, a busy machine) — its environment
// can no longer be read and its first thread shows as a zombie, but its files, the lock among them, are
// still held. Exit status 1 when the lock cannot be taken, 2 on a usage error.
#include <pthread.h>
#include <sys/file.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace {

unsigned lingerSeconds = 0;

// Waits for the main thread's word (SIGUSR1), then keeps the process, and so its lock, for the lingering
// time.
void* linger(void*) {
    sigset_t word;
    sigemptyset(&word);
    sigaddset(&word, SIGUSR1);
    int signal = 0;
    sigwait(&word, &signal);
    sleep(lingerSeconds);
    _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::atoi(argv[2]) <= 0) {
        std::fputs("usage: lingering-console <lock file> <seconds>\n", stderr);
        return 2;
    }
    lingerSeconds = static_cast<unsigned>(std::atoi(argv[2]));
    const int fd = ::open(argv[1], O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::perror("lingering-console: open");
        return 1;
    }
    int tries = 0;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK || ++tries > 300) {
            std::perror("lingering-console: flock");
            return 1;
        }
        ::usleep(100000);
    }
    // Both signals are taken by waiting for them, in every thread.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    pthread_t lingerer;
    if (pthread_create(&lingerer, nullptr, linger, nullptr) != 0) return 1;
    std::puts("holding");
    std::fflush(stdout);
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    int signal = 0;
    sigwait(&term, &signal);
    pthread_kill(lingerer, SIGUSR1);
    pthread_exit(nullptr);
}
