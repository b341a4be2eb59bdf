#pragma once

#include "platform/PlistValue.h"

#include <QString>

namespace wendar::test {

// Lays out an application bundle for a test, in the shape the build makes:
//   <parent>/<fileName>/Contents/Info.plist        CFBundleIdentifier, CFBundleExecutable, version + `extraInfo`
//   <parent>/<fileName>/Contents/MacOS/<executable> a copy (not a link) of `executableSource`, mode 0755
//   <parent>/<fileName>/Contents/Resources/
// Returns the bundle's path. Sign it with TestSigner.
QString createFixtureBundle(const QString& parent, const QString& fileName, const QString& identifier,
                            const QString& executable, const QString& executableSource,
                            const platform::PlistValue::Dictionary& extraInfo = {});

// Writes a file below a folder, creating its folders.
void writeFixtureFile(const QString& folder, const QString& relative, const QByteArray& bytes);

}  // namespace wendar::test
