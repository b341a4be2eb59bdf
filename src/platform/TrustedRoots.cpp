#include "platform/TrustedRoots.h"

#include "platform/Bundle.h"

#include "util/Errors.h"
#include "util/FileOps.h"

#include <QFile>

namespace wendar::platform {

namespace {

constexpr qint64 kMaxFileBytes = 64 * 1024;

bool isHex(const QByteArray& text) {
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

}  // namespace

TrustedRoots::TrustedRoots(const QList<QByteArray>& keys) {
    for (const QByteArray& key : keys) {
        if (key.size() != 32) throw PlatformError(QStringLiteral("trusted root key: not 32 bytes"));
        if (!m_keys.contains(key)) m_keys.append(key);
    }
}

TrustedRoots TrustedRoots::parse(const QByteArray& text) {
    QList<QByteArray> keys;
    int number = 0;
    for (const QByteArray& raw : text.split('\n')) {
        ++number;
        const QByteArray line = raw.trimmed();
        if (line.isEmpty() || line.startsWith('#')) continue;
        if (line.size() != 64 || !isHex(line))
            throw PlatformError(QStringLiteral("trusted roots, line %1: not a 64-digit hexadecimal key").arg(number));
        keys.append(QByteArray::fromHex(line));
    }
    return TrustedRoots(keys);
}

TrustedRoots TrustedRoots::readFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw PlatformError(QStringLiteral("open %1: %2").arg(path, file.errorString()));
    const QByteArray bytes = fileops::readAtMost(file, kMaxFileBytes + 1);
    if (bytes.size() > kMaxFileBytes) throw PlatformError(path + QStringLiteral(": trusted roots file too large"));
    if (file.error() != QFileDevice::NoError)
        throw PlatformError(QStringLiteral("read %1: %2").arg(path, file.errorString()));
    return parse(bytes);
}

TrustedRoots TrustedRoots::ofRunningProgram() {
    const auto bundle = Bundle::main();
    if (!bundle) return {};
    try {
        return readFile(bundle->resourcePath(QString::fromLatin1(kResourceName)));
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace wendar::platform
