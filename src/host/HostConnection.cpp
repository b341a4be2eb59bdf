#include "host/HostConnection.h"

#include "host/HostService.h"

#include "util/Errors.h"

#include <QPointer>
#include <QSocketNotifier>

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace wendar::host {

namespace {
constexpr qsizetype kReadChunkBytes = 16 * 1024;
// Read per wake-up at most, so that one busy peer does not hold up the others.
constexpr qsizetype kReadPerWakeBytes = 64 * 1024;
}  // namespace

ConnectionWatch::ConnectionWatch() : m_epoll(::epoll_create1(EPOLL_CLOEXEC)) {
    if (m_epoll < 0) throwErrno(QStringLiteral("epoll_create1"), errno);
    m_notifier = std::make_unique<QSocketNotifier>(m_epoll, QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(), [this] { dispatch(); });
}

ConnectionWatch::~ConnectionWatch() {
    m_notifier.reset();
    ::close(m_epoll);
}

bool ConnectionWatch::watch(int fd, HostConnection* connection, bool read, bool write) {
    const quint32 events = (read ? quint32(EPOLLIN) : 0u) | (write ? quint32(EPOLLOUT) : 0u);
    auto found = m_watched.find(fd);
    const bool known = found != m_watched.end() && found->connection == connection;
    if (!known) found = m_watched.insert(fd, Watched{connection, ++m_serial, 0});
    epoll_event event{};
    event.events = events;
    event.data.u64 = (quint64(found->serial) << 32) | quint32(fd);
    if (::epoll_ctl(m_epoll, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &event) != 0) {
        m_watched.erase(found);
        return false;
    }
    found->events = events;
    return true;
}

void ConnectionWatch::forget(int fd) {
    // Closing the descriptor drops it from the epoll set; a copy of it in a child process between fork and
    // exec could still report it, and the serial then tells that report from a later socket's.
    m_watched.remove(fd);
}

void ConnectionWatch::dispatch() {
    epoll_event events[64];
    const int n = ::epoll_wait(m_epoll, events, 64, 0);
    for (int i = 0; i < n; ++i) {
        const int fd = static_cast<int>(events[i].data.u64 & 0xffffffffu);
        const auto serial = static_cast<quint32>(events[i].data.u64 >> 32);
        // A connection handled before may have closed this one (its entry is gone) or changed what it waits for.
        auto found = m_watched.constFind(fd);
        if (found == m_watched.cend() || found->serial != serial) continue;
        HostConnection* connection = found->connection;
        const bool readable = (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) && (found->events & EPOLLIN);
        const bool writable = (events[i].events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) && (found->events & EPOLLOUT);
        if (readable) connection->onReadable();
        if (!writable) continue;
        found = m_watched.constFind(fd);  // the read may have closed it
        if (found != m_watched.cend() && found->serial == serial) connection->onWritable();
    }
}

// Marks one entry point into the connection (a constructor, a notifier, a finished request). Once closed,
// the connection deletes itself when the outermost one ends.
class HostConnection::Entry {
public:
    explicit Entry(HostConnection* connection) : m_connection(connection) { ++m_connection->m_depth; }
    ~Entry() {
        if (--m_connection->m_depth > 0 || !m_connection->m_closed) return;
        if (m_connection->m_started) delete m_connection;
        else m_connection->deleteLater();  // closed by the constructor: its caller still holds the pointer
    }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

private:
    HostConnection* m_connection;
};

HostConnection::HostConnection(int fd, HostOperations& operations, std::shared_ptr<ConnectionWatch> watch,
                               ConnectionLimits limits, QObject* parent)
    : QObject(parent),
      m_fd(fd),
      m_service(HostService::create(operations)),
      m_limits(limits),
      m_watch(std::move(watch)),
      m_idleSince(std::chrono::steady_clock::now()) {
    {
        const Entry entry(this);
        // The request has usually arrived with the connection: clients send it before they see the accept
        // byte. It is answered at once, and the accept byte leaves together with the reply.
        m_unsent.append(transport::kAcceptByte);
        readAvailable();
        flush();
        closeWhenDone();
        watchSocket();
    }
    m_started = true;
}

HostConnection::~HostConnection() {
    close();
}

void HostConnection::abort() {
    close();
    if (m_depth == 0) delete this;  // else the running entry point deletes it
}

void HostConnection::onReadable() {
    const Entry entry(this);
    readAvailable();
    flush();
    closeWhenDone();
    watchSocket();
}

void HostConnection::onWritable() {
    const Entry entry(this);
    flush();
    closeWhenDone();
    watchSocket();
}

void HostConnection::onFinished(const QByteArray& frame) {
    const Entry entry(this);
    m_busy = false;
    m_idleSince = std::chrono::steady_clock::now();
    sendReply(frame);
    closeWhenDone();
    watchSocket();
}

void HostConnection::readAvailable() {
    char buffer[kReadChunkBytes];
    qsizetype taken = 0;
    while (!m_closed && taken < kReadPerWakeBytes && m_unsent.size() < m_limits.maxQueuedBytes) {
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) {
            close();  // the peer closed its side, or the connection broke
            return;
        }
        taken += n;
        // Once nothing more is read, what still comes is dropped: the socket is watched only for the close.
        if (m_reading)
            m_reader.feed(buffer, n, [this](transport::RequestReader::Event event) { onFrame(std::move(event)); });
        // A short read took everything there was; the notifier tells of more.
        if (n < static_cast<ssize_t>(sizeof buffer)) return;
    }
}

void HostConnection::onFrame(transport::RequestReader::Event event) {
    if (!m_reading) return;
    QPointer<HostConnection> self(this);
    if (event.kind == transport::RequestReader::Event::Kind::TooLarge) {
        // The body is never read: HostService refuses by size alone.
        sendReply(transport::replyFrame(transport::ReplyKind::Error, HostService::tooLargeText().toUtf8()));
        return;
    }
    auto frame = [](std::optional<QByteArray> data, std::optional<QString> error) {
        if (error) return transport::replyFrame(transport::ReplyKind::Error, error->toUtf8());
        if (data) return transport::replyFrame(transport::ReplyKind::Data, *data);
        return transport::replyFrame(transport::ReplyKind::Missing, {});
    };
    if (m_claimed) {
        // A frame after the one request gets its refusal; nothing after it is read.
        m_reading = false;
        auto refused = [self, frame](std::optional<QByteArray> data, std::optional<QString> error) {
            if (self) self->sendReply(frame(std::move(data), std::move(error)));
        };
        m_service->perform(std::move(event.body), std::move(refused));
        return;
    }
    m_claimed = true;
    m_busy = true;
    auto finished = [self, frame](std::optional<QByteArray> data, std::optional<QString> error) {
        // A request answered later is an entry point of its own; one answered at once is part of the read.
        if (!self) return;  // the connection is gone: the reply goes nowhere
        const QByteArray bytes = frame(std::move(data), std::move(error));
        if (self->m_depth > 0) {
            self->m_busy = false;
            self->m_idleSince = std::chrono::steady_clock::now();
            self->sendReply(bytes);
        } else {
            self->onFinished(bytes);
        }
    };
    m_service->perform(std::move(event.body), std::move(finished));
}

void HostConnection::sendReply(const QByteArray& frame) {
    if (m_closed) return;
    m_unsent.append(frame);
    flush();
}

void HostConnection::flush() {
    while (!m_closed && !m_unsent.isEmpty()) {
        const ssize_t n = ::send(m_fd, m_unsent.constData(), static_cast<size_t>(m_unsent.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // the rest when the socket has room
        if (n <= 0) {
            close();
            return;
        }
        if (n == m_unsent.size()) m_unsent.clear();
        else m_unsent.remove(0, n);
    }
}

void HostConnection::closeWhenDone() {
    // Closed once the request's reply is out and nothing more is read.
    if (!m_busy && !m_reading && m_unsent.isEmpty()) close();
}

void HostConnection::close() {
    if (m_closed) return;
    m_closed = true;
    m_reading = false;
    // The watch forgets the descriptor before its number can go to the next accepted connection.
    if (m_watchRead || m_watchWrite) m_watch->forget(m_fd);
    ::close(m_fd);
    m_fd = -1;
    m_service->invalidate();
}

void HostConnection::watchSocket() {
    if (m_closed) return;
    // Reading pauses while the peer leaves too many reply bytes untaken.
    const bool read = m_unsent.size() < m_limits.maxQueuedBytes;
    const bool write = !m_unsent.isEmpty();
    if (read == m_watchRead && write == m_watchWrite) return;
    if (!m_watch->watch(m_fd, this, read, write)) {
        close();  // a connection that cannot be watched could never be answered or closed
        return;
    }
    m_watchRead = read;
    m_watchWrite = write;
}

}  // namespace wendar::host
