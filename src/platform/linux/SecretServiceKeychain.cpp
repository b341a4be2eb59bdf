#include "platform/linux/SecretServiceKeychain.h"

// GLib after Qt: the project builds with QT_NO_KEYWORDS, so GLib's "signals" members compile.
#include <libsecret/secret.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace wendar::platform {

namespace {

const SecretSchema* schema() {
    static const SecretSchema s = {
        "quorlen.orv.wendar.GenericPassword",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
    };
    return &s;
}

struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GObjectUnref {
    void operator()(gpointer o) const { g_object_unref(o); }
};
template <typename T> using ObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct HashUnref {
    void operator()(GHashTable* h) const { g_hash_table_unref(h); }
};
struct ListFree {
    void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
struct ValueUnref {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};

Keychain::Result failure(GError* error) {
    if (!error) return Keychain::Result::failure(0, QStringLiteral("unknown keychain failure"));
    return Keychain::Result::failure(error->code, QString::fromUtf8(error->message));
}

// Cancels a blocking call once the time-out has passed; the call then returns G_IO_ERROR_CANCELLED.
class Watchdog {
public:
    explicit Watchdog(std::chrono::milliseconds timeout) : m_cancellable(g_cancellable_new()) {
        GCancellable* c = m_cancellable.get();
        m_thread = std::thread([this, c, timeout] {
            std::unique_lock lock(m_mutex);
            if (!m_cv.wait_for(lock, timeout, [this] { return m_done; })) g_cancellable_cancel(c);
        });
    }
    ~Watchdog() {
        {
            std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    GCancellable* cancellable() const { return m_cancellable.get(); }

private:
    ObjectPtr<GCancellable> m_cancellable;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_done = false;
    std::thread m_thread;
};

std::unique_ptr<GHashTable, HashUnref> attributes(const QString& service, const QString& account) {
    const QByteArray s = service.toUtf8();
    const QByteArray a = account.toUtf8();
    return std::unique_ptr<GHashTable, HashUnref>(
        secret_attributes_build(schema(), "service", s.constData(), "account", a.constData(), nullptr));
}

// The shared connection to the Secret Service, or the failure to reach it.
SecretService* connectService(GCancellable* cancellable, ErrorPtr& error) {
    GError* raw = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, cancellable, &raw);
    error.reset(raw);
    return service;
}

}  // namespace

SecretServiceKeychain::SecretServiceKeychain(std::chrono::milliseconds timeout) : m_timeout(timeout) {}

Keychain::Result SecretServiceKeychain::read(const QString& service, const QString& account) {
    Watchdog watchdog(m_timeout);
    ErrorPtr error;
    ObjectPtr<SecretService> secrets(connectService(watchdog.cancellable(), error));
    if (!secrets) return failure(error.get());

    const auto attrs = attributes(service, account);
    GError* raw = nullptr;
    // No SECRET_SEARCH_UNLOCK: a locked item comes back locked instead of prompting or reading as absent.
    std::unique_ptr<GList, ListFree> items(secret_service_search_sync(
        secrets.get(), schema(), attrs.get(), SECRET_SEARCH_LOAD_SECRETS, watchdog.cancellable(), &raw));
    error.reset(raw);
    if (error) return failure(error.get());
    if (!items) return Result::notFound();

    auto* item = static_cast<SecretItem*>(items->data);
    if (secret_item_get_locked(item))
        return Result::failure(kLockedStatus, QStringLiteral("the keyring item is locked"));
    std::unique_ptr<SecretValue, ValueUnref> value(secret_item_get_secret(item));
    if (!value) return Result::success();
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return Result::success(QByteArray(bytes, static_cast<qsizetype>(length)));
}

Keychain::Result SecretServiceKeychain::write(const QString& service, const QString& account,
                                              const QByteArray& data) {
    Watchdog watchdog(m_timeout);
    ErrorPtr error;
    ObjectPtr<SecretService> secrets(connectService(watchdog.cancellable(), error));
    if (!secrets) return failure(error.get());

    const auto attrs = attributes(service, account);
    const QByteArray label = (service + QStringLiteral(" / ") + account).toUtf8();
    std::unique_ptr<SecretValue, ValueUnref> value(
        secret_value_new(data.constData(), data.size(), "text/plain"));
    GError* raw = nullptr;
    // Replaces the item with the same attributes in place; a locked collection fails, it is never unlocked.
    const gboolean stored = secret_service_store_sync(secrets.get(), schema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                                                      label.constData(), value.get(), watchdog.cancellable(), &raw);
    error.reset(raw);
    if (!stored) return failure(error.get());
    return Result::success();
}

Keychain::Result SecretServiceKeychain::remove(const QString& service, const QString& account) {
    Watchdog watchdog(m_timeout);
    ErrorPtr error;
    ObjectPtr<SecretService> secrets(connectService(watchdog.cancellable(), error));
    if (!secrets) return failure(error.get());

    const auto attrs = attributes(service, account);
    GError* raw = nullptr;
    std::unique_ptr<GList, ListFree> items(secret_service_search_sync(
        secrets.get(), schema(), attrs.get(), SECRET_SEARCH_ALL, watchdog.cancellable(), &raw));
    error.reset(raw);
    if (error) return failure(error.get());
    if (!items) return Result::notFound();

    // Nothing is deleted while any matching item is locked: a remove either completes or changes nothing.
    for (GList* l = items.get(); l; l = l->next) {
        if (secret_item_get_locked(static_cast<SecretItem*>(l->data)))
            return Result::failure(kLockedStatus, QStringLiteral("the keyring item is locked"));
    }
    for (GList* l = items.get(); l; l = l->next) {
        raw = nullptr;
        if (!secret_item_delete_sync(static_cast<SecretItem*>(l->data), watchdog.cancellable(), &raw)) {
            error.reset(raw);
            return failure(error.get());
        }
    }
    return Result::success();
}

}  // namespace wendar::platform
