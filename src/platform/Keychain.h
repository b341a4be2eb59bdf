#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace wendar::platform {

// Generic-password items of the user's keychain, one item per (service name, account). Implementations
// block the calling thread and may be called from any thread; each call is bounded in time.
class Keychain {
public:
    struct Result {
        enum class Kind { Success, NotFound, Failure };
        Kind kind = Kind::Success;
        // A failure's platform status number and description.
        int status = 0;
        QString description;
        // A read's item bytes; absent when the item was found without its data.
        std::optional<QByteArray> data;

        static Result success(std::optional<QByteArray> data = std::nullopt) {
            return Result{Kind::Success, 0, {}, std::move(data)};
        }
        static Result notFound() { return Result{Kind::NotFound, 0, {}, std::nullopt}; }
        static Result failure(int status, QString description) {
            return Result{Kind::Failure, status, std::move(description), std::nullopt};
        }
    };

    virtual ~Keychain() = default;

    // The item's data. A keychain that is locked, or cannot be reached, is a failure, never "not found".
    virtual Result read(const QString& service, const QString& account) = 0;
    // Creates the item, or replaces the data of the existing one.
    virtual Result write(const QString& service, const QString& account, const QByteArray& data) = 0;
    // Deletes the item; a missing item is NotFound.
    virtual Result remove(const QString& service, const QString& account) = 0;
};

}  // namespace wendar::platform
