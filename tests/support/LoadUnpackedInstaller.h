#pragma once

// An extension installer for real Chromium windows that skips the folder dialog: it loads the folder with
// the DevTools protocol's own unpacked-extension load and checks the id it answers. What it loads does not
// survive a restart of the window's browser, so a window installed this way stays open.

#include "core/plugins/ExtensionInstaller.h"

namespace wendar::test {

class LoadUnpackedInstaller : public ExtensionInstaller {
public:
    bool authorized() override { return true; }
    void requestAccess() override {}
    // Fails with "安装路径回执与请求不符" when the answer carries no extension id.
    QCoro::Task<QString> install(QString directory, QString name, CDP* cdp, qint64 pid) override;
};

}  // namespace wendar::test
