#pragma once

#include "core/network/HTTP.h"
#include "core/plugins/PluginPackage.h"
#include "core/records/Plugin.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QString>

#include <functional>
#include <optional>

namespace wendar {

// Downloads plugin packages from the Orv server and keeps the last valid package per plugin name in
// memory for the life of its owner (never persisted), so that one version is downloaded once however
// many windows need it. Main thread only; the owner outlives every fetch it starts.
class PackageFetcher {
public:
    // The headers that carry the device credential; throws when there is none (then nothing is sent).
    using HeaderSource = std::function<HttpHeaders()>;

    // Where fetch(plugin) downloads from: the server's address, and the headers, read at each call.
    struct Origin {
        std::function<QString()> base;
        HeaderSource headers;
    };

    explicit PackageFetcher(const HTTP& http, Origin origin = {}) : m_http(http), m_origin(std::move(origin)) {}

    // The package of `plugin.name`: the cached one when its version is exactly `plugin.version`;
    // otherwise GET base + OrvApi::packagePath(name) with the source's headers, decoded strictly, validated and
    // then cached. Every failure passes up unchanged and leaves the cache as it was.
    QCoro::Task<PluginPackage> fetch(Plugin plugin, QString base, HeaderSource headers);
    // The same from the origin given at construction.
    QCoro::Task<PluginPackage> fetch(Plugin plugin);

    std::optional<PluginPackage> cached(const QString& name) const;

private:
    const HTTP& m_http;
    Origin m_origin;
    QHash<QString, PluginPackage> m_cache;  // by Plugin.name, never by id
};

}  // namespace wendar
