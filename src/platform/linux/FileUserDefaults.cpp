/*
 * Keeps a program's defaults as one property-list dictionary in a file. Each public call holds the
 * mutex across a whole load, and for changes across the write too. load() rereads the file's bytes
 * on every call and reuses the cached dictionary when the bytes match the last ones parsed.
 * setValue and remove change a copy of that dictionary, and store() writes it back whole. When no
 * bytes are read, load() gives an empty dictionary, so the next store writes only the new key.
 */
#include "platform/linux/FileUserDefaults.h"

#include "platform/BundleInfo.h"
#include "platform/Paths.h"

#include "util/Errors.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <cerrno>

#include <unistd.h>

#include <sys/stat.h>

namespace wendar::platform {

FileUserDefaults::FileUserDefaults(QString path) : m_path(std::move(path)) {}

QString FileUserDefaults::pathForDomain(const QString& domain) {
    return homePath(QStringLiteral("Library/Preferences/") + domain + QStringLiteral(".plist"));
}

QString FileUserDefaults::standardPath() {
    QString domain = BundleInfo::main().identifier();
    if (domain.isEmpty()) {
        char buffer[4096];
        // readlink does not add a terminator, so n serves as the length, and one byte is kept
        // spare. A failure (-1) or an empty result falls back to "default"; "/usr/bin/wendar"
        // gives the domain "wendar".
        const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
        domain = n > 0 ? QFileInfo(QString::fromLocal8Bit(buffer, n)).fileName() : QStringLiteral("default");
    }
    return pathForDomain(domain);
}

PlistValue::Dictionary FileUserDefaults::load() const {
    // Read on every request a program sends: the bytes are read each time, and parsed only when they
    // differ from the last ones parsed.
    const std::optional<QByteArray> read = PlistValue::readFileBytes(m_path);
    if (!read) return {};
    const QByteArray& bytes = *read;
    if (m_parsed && bytes == m_parsedBytes) return *m_parsed;
    PlistValue value;
    try {
        value = PlistValue::parse(bytes);
    } catch (const PlatformError& e) {
        // Parse errors are prefixed with the file's path.
        throw PlatformError(m_path + QStringLiteral(": ") + e.description());
    }
    auto dict = value.toDictionary();
    if (!dict) throw PlatformError(m_path + QStringLiteral(": the user defaults are not a dictionary"));
    // The cache changes only after a successful parse and dictionary check, so a bad file leaves
    // the old cache in place and throws on every read.
    m_parsedBytes = bytes;
    m_parsed = *dict;
    return *dict;
}

void FileUserDefaults::store(const PlistValue::Dictionary& values) {
    const QString folder = QFileInfo(m_path).absolutePath();
    // Only a missing folder is created. mkpath also makes any missing parents, but chmod sets 0700
    // only on the last folder, and the mode of an existing folder is left unchanged.
    if (!QFileInfo(folder).isDir()) {
        const QByteArray path = folder.toLocal8Bit();
        if (!QDir().mkpath(folder)) throw PlatformError(QStringLiteral("mkdir %1: failed").arg(folder));
        if (::chmod(path.constData(), 0700) != 0) throwErrno(QStringLiteral("chmod ") + folder, errno);
    }
    PlistValue(values).writeFile(m_path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

std::optional<PlistValue> FileUserDefaults::value(const QString& key) const {
    std::lock_guard lock(m_mutex);
    const PlistValue::Dictionary values = load();
    const auto it = values.constFind(key);
    if (it == values.cend()) return std::nullopt;
    return *it;
}

// The whole read, change and write runs under the mutex, so concurrent setValue calls in this
// process do not drop each other's keys.
void FileUserDefaults::setValue(const QString& key, const PlistValue& value) {
    std::lock_guard lock(m_mutex);
    PlistValue::Dictionary values = load();
    values.insert(key, value);
    store(values);
}

void FileUserDefaults::remove(const QString& key) {
    std::lock_guard lock(m_mutex);
    PlistValue::Dictionary values = load();
    // Removing an absent key writes nothing, so the file is neither created nor rewritten.
    if (!values.remove(key)) return;
    store(values);
}

}  // namespace wendar::platform
