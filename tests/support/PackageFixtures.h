#pragma once

// Plugin packages built in memory for tests and benchmarks: every file gets its true size, digest and
// Base64 text, and "manifest.json" matches the package unless a test says otherwise.

#include "core/plugins/PluginPackage.h"

#include <QByteArray>
#include <QMap>
#include <QString>

namespace wendar::test {

struct ProbeExtension;

// One package file with a correct size, lower-case SHA-256 and Base64 text.
PackageFile packageFile(const QString& path, const QByteArray& bytes);

// Manifest bytes {"manifest_version":3,"name":name,"version":version}.
QByteArray manifestBytes(const QString& name, const QString& version);

// A valid package: the manifest plus the given files (path -> bytes), in map order after the manifest.
PluginPackage makePackage(const QString& name, const QString& version,
                          const QMap<QString, QByteArray>& files = {});

// The package of a probe extension: its manifest and background script.
PluginPackage probePackage(const ProbeExtension& probe);

// Deterministic pseudo-random bytes (the same seed always gives the same bytes).
QByteArray noiseBytes(qsizetype size, quint32 seed);

}  // namespace wendar::test
