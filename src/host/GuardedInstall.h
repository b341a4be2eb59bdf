#pragma once

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace wendar {
class CDP;
}

namespace wendar::platform {
class CodeIdentity;
class ProcessTable;
}  // namespace wendar::platform

namespace wendar::host {

// The device service's "install": a plugin that the console's package manager staged is loaded into a
// running browser window by the native installer in this process. The request names only a window and a
// plugin; the folder is found again under this service's own data folder and checked with its manifest and
// whole file tree, the window's browser process is checked to be the real browser (bundle, location, code
// identity), and its DevTools connection to belong to that very process, before anything is installed.
class GuardedInstall {
public:
    static constexpr qint64 kMaxManifestBytes = 262144;
    static constexpr int kMaxManifestName = 300;  // UTF-8 bytes
    static constexpr int kMaxFiles = 2000;
    static constexpr qint64 kMaxTreeBytes = 33554432;
    static constexpr char kBrowserIdentifier[] = "org.bitbrowser.BitBrowser";
    static constexpr char kBrowserRequirement[] =
        R"(identifier "org.bitbrowser.BitBrowser" and anchor apple generic and certificate leaf[subject.OU] = "2CQ66R3KJQ")";
    static constexpr char kBrowserKernelFolder[] = "Library/Application Support/BitBrowser/Chrome-bin";

    // The native installer's local flow (folder, manifest name, DevTools connection, browser pid, the
    // request's cancellation test) and the platform's process and code-identity checks.
    struct Environment {
        std::function<QCoro::Task<QString>(QString, QString, CDP*, qint64, std::function<bool()>)> install;
        std::shared_ptr<const platform::ProcessTable> processes;
        std::shared_ptr<const platform::CodeIdentity> identity;
    };
    // Reads the browser key of this mode through the service's credential gate.
    using BitKey = std::function<QCoro::Task<std::optional<QString>>()>;

    explicit GuardedInstall(Environment environment);

    // One install after the one-at-a-time check (which is the caller's): returns the extension id.
    QCoro::Task<QString> run(QJsonObject request, bool qa, BitKey bitKey, std::function<bool()> cancelled);

    // The folder, manifest and file-tree checks; returns the manifest's name.
    static QString checkFolder(const QString& folder);
    // The browser process: the running program exists, is the browser's bundle and runs from the
    // browser-kernel folder of the home ("比特返回的进程身份不符合安装范围"); then its code identity.
    void checkBrowserProcess(qint64 pid) const;
    // Fails with "比特窗口的发布签名校验失败" unless the running process satisfies the publisher's requirement.
    void validateBrowserSignature(qint64 pid) const;

private:
    Environment m_environment;
};

}  // namespace wendar::host
