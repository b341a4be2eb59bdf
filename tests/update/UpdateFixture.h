#pragma once

#include "support/TestSigner.h"

#include "platform/PlistValue.h"

#include <QString>
#include <QStringList>

namespace wendar::test {

inline const QString kConsoleIdentifier = QStringLiteral("quorlen.orv.wendar.console");
inline const QString kServiceIdentifier = QStringLiteral("quorlen.orv.wendar");

// The requirement a staged console must meet when the consoles are signed by `signer`.
QString consoleRequirement();

// A console bundle "<parent>/<fileName>" of the given version: a copy of `executable` as its program,
// `extraInfo` in its Info.plist, the signer's key as its trusted root, `helpers` copied into
// Contents/Helpers, signed by `signer` (unless null) under `identifier`.
QString makeConsoleBundle(const QString& parent, const QString& version, const TestSigner* signer,
                          const QString& executable = QStringLiteral("/bin/true"),
                          const platform::PlistValue::Dictionary& extraInfo = {},
                          const QStringList& helpers = {}, const QString& identifier = kConsoleIdentifier,
                          const QString& fileName = QStringLiteral("OrvConsole.app"),
                          const QByteArray& trustedRoot = {});

// Every entry below `path` (links not followed) with its kind and content digest, one sorted line each:
// equal texts mean equal trees.
QString treeDigest(const QString& path);

// The names in a folder, hidden ones included, sorted.
QStringList folderEntries(const QString& folder);

}  // namespace wendar::test
