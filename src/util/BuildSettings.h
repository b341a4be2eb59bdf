#pragma once

#include <QString>

namespace wendar {

// Settings the system leaves to the build (CMake cache variables). Tests override them through
// BuildSettings::override so that stand-in servers on the loopback take the place of the real hosts.
struct BuildSettings {
    QString defaultOrvBase;     // the Orv server's default base address
    QString roomPagePrefix;     // where room pages are fetched: productRoomPagePrefix() unless the build
                                // points it elsewhere ("<scheme>://<authority>/", e.g. a practice world's)
    QString receiptPrefix;      // 8 ASCII characters before a plugin token in its receipt digest
    QString serverTokenPrefix;  // three lower-case letters and "_" that the Orv server's tokens start with

    static const BuildSettings& current();
    static void override(const BuildSettings& settings);  // tests only
    static void reset();
    static BuildSettings defaults();
    // The live-room site's own room pages, "https://" + live-room host + "/", whatever this build points at.
    static QString productRoomPagePrefix();
};

}  // namespace wendar
