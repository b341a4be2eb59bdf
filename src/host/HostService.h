#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace wendar::host {

class HostOperations;

// The service's side of one accepted connection: it carries at most one request. Created when the
// connection is accepted and kept alive by its running request.
class HostService : public std::enable_shared_from_this<HostService> {
public:
    // Exactly one of: reply bytes, or an error text; neither only when a request produced nothing.
    using Reply = std::function<void(std::optional<QByteArray> data, std::optional<QString> error)>;

    static std::shared_ptr<HostService> create(HostOperations& operations);

    // The refusal of a request larger than the limit, sent without reading its body.
    static QString tooLargeText();

    // Takes one request. Too large: refused at once, the connection stays unclaimed. Already claimed, or
    // closed: refused. Otherwise the request runs as a task on the main thread and `reply` is called once
    // when it ends. Call on the main thread.
    void perform(QByteArray request, Reply reply);

    // The connection was closed or broke: later requests are refused and the running one is cancelled.
    // Safe from any thread.
    void invalidate();
    bool invalidated() const;
    bool cancelled() const;

private:
    explicit HostService(HostOperations& operations) : m_operations(operations) {}

    HostOperations& m_operations;
    mutable std::mutex m_lock;  // guards the three flags below
    bool m_claimed = false;     // a request task was started for this connection
    bool m_invalidated = false;
    bool m_cancelled = false;
};

}  // namespace wendar::host
