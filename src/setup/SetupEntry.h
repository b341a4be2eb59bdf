#pragma once

#include "setup/SetupAlerts.h"

#include <QStringList>

#include <cstdio>
#include <functional>

namespace wendar::setup {

// The installer's two modes. The command-line mode (`--install`, optionally `--maintain-host`) prints its
// outcome and exits 0 or 1; the dialog mode asks first, installs without maintenance, shows a failure in an
// alert, and always ends with 0.
class SetupEntry {
public:
    struct Arguments {
        bool install = false;        // "--install": command-line mode
        bool maintainHost = false;   // "--maintain-host": only looked at with "--install"
    };
    // Each switch counts when one whole argument equals it, in any position; other arguments are ignored.
    static Arguments parse(const QStringList& arguments);

    using Install = std::function<void(bool maintenance)>;

    // Runs the install; on success writes "Orv 安装完成；固定设备服务已注册，控制台已打开。" and a line feed to
    // `out` and returns 0; on failure writes the failure's text and a line feed to `err` and returns 1.
    static int runCommandLine(const Install& install, bool maintenance, std::FILE* out, std::FILE* err);

    // Asks with the alert "安装 Orv Wendar"; unless "安装并打开" was pressed, ends. Otherwise installs without
    // maintenance and shows a failure in the alert "安装未完成". Returns 0.
    static int runDialog(SetupAlerts& alerts, const Install& install);
};

}  // namespace wendar::setup
