#include "core/plugins/PackageFetcher.h"

#include "core/network/OrvApi.h"

namespace wendar {

QCoro::Task<PluginPackage> PackageFetcher::fetch(Plugin plugin, QString base, HeaderSource headers) {
    const auto hit = m_cache.constFind(plugin.name);
    if (hit != m_cache.constEnd() && hit->version == plugin.version) {
        PluginPackage copy = hit.value();
        co_return copy;
    }
    // The device credential goes only to an HTTPS server, or plain HTTP on the loopback.
    OrvApi::checkedBase(base);
    const QString path = OrvApi::packagePath(plugin.name);
    const HttpHeaders sent = headers();
    const QJsonObject reply = co_await m_http.json(base, path, std::nullopt, sent);
    PluginPackage package = PluginPackage::fromJson(reply);
    package.validated();  // the file map is dropped; the install validates again
    m_cache.insert(plugin.name, package);
    co_return package;
}

QCoro::Task<PluginPackage> PackageFetcher::fetch(Plugin plugin) {
    PluginPackage package = co_await fetch(std::move(plugin), m_origin.base(), m_origin.headers);
    co_return package;
}

std::optional<PluginPackage> PackageFetcher::cached(const QString& name) const {
    const auto it = m_cache.constFind(name);
    if (it == m_cache.constEnd()) return std::nullopt;
    return it.value();
}

}  // namespace wendar
