#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

namespace wendar::platform {

// The Ed25519 public keys under which a signature counts as `anchor apple generic`.
//
// How a running program learns them: the build writes the public half of its signing key (and any extra
// keys of the WENDAR_TRUSTED_ROOT_KEYS setting) into each bundle as Contents/Resources/trusted-roots, a file
// covered by the bundle's own signature; ofRunningProgram() reads that file from the running program's
// bundle. Only public keys are ever read at run time. Tests construct their own lists.
//
// File format: one key per line as 64 hexadecimal digits; blank lines and lines starting with '#' are
// ignored; anything else fails the whole file.
class TrustedRoots {
public:
    static constexpr char kResourceName[] = "trusted-roots";

    TrustedRoots() = default;
    // Raw 32-byte keys; a key of another length fails with PlatformError.
    explicit TrustedRoots(const QList<QByteArray>& keys);

    static TrustedRoots parse(const QByteArray& text);
    static TrustedRoots readFile(const QString& path);
    // The running program's bundle's Contents/Resources/trusted-roots; empty (nothing trusted) when the
    // program runs outside a bundle or the file is missing or malformed.
    static TrustedRoots ofRunningProgram();

    const QList<QByteArray>& keys() const { return m_keys; }
    bool isEmpty() const { return m_keys.isEmpty(); }
    bool contains(const QByteArray& key) const { return m_keys.contains(key); }

private:
    QList<QByteArray> m_keys;
};

}  // namespace wendar::platform
