#pragma once

// The multi-profile browser's kernel as the device service expects to find it: "BitBrowser.app" under
// <home>/Library/Application Support/BitBrowser/Chrome-bin, bundle identifier "org.bitbrowser.BitBrowser",
// whose main executable is the system's Chromium (its files hard-linked, copied where a link is not
// possible), signed by the test's signer as the browser's publisher team. Windows started from it are real
// Chromium processes that pass (or, with another identifier or team, fail) the service's process checks.

#include "support/TestSigner.h"

#include <QString>

namespace wendar::test {

struct BrowserBundle {
    static constexpr char kIdentifier[] = "org.bitbrowser.BitBrowser";
    static constexpr char kTeam[] = "2CQ66R3KJQ";

    // Lays out and signs the bundle; returns its path. Throws std::runtime_error when it cannot.
    static QString create(const QString& home, const TestSigner& signer, const QString& identifier = QString::fromLatin1(kIdentifier),
                          const QString& team = QString::fromLatin1(kTeam));
    // The browser program inside a bundle made by create().
    static QString executable(const QString& bundle);
};

}  // namespace wendar::test
