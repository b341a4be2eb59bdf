/*
 * Keeps one process-wide BuildSettings, first filled from compile-time macros, which current
 * reads, override replaces and reset restores.
 */
#include "util/BuildSettings.h"

namespace wendar {

namespace {
BuildSettings& instance() {
    // A function-local static is initialised on first use, so the defaults are built only once,
    // however early current is called.
    static BuildSettings s = BuildSettings::defaults();
    return s;
}
}  // namespace

BuildSettings BuildSettings::defaults() {
    return BuildSettings{QStringLiteral(WENDAR_DEFAULT_ORV_BASE), QStringLiteral(WENDAR_ROOM_PAGE_PREFIX),
                         QStringLiteral(WENDAR_RECEIPT_PREFIX), QStringLiteral(WENDAR_SERVER_TOKEN_PREFIX)};
}

QString BuildSettings::productRoomPagePrefix() { return QStringLiteral(WENDAR_PRODUCT_ROOM_PAGE_PREFIX); }

const BuildSettings& BuildSettings::current() { return instance(); }
void BuildSettings::override(const BuildSettings& settings) { instance() = settings; }
void BuildSettings::reset() { instance() = defaults(); }

}  // namespace wendar
