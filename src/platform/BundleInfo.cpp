#include "platform/BundleInfo.h"

#include "platform/Bundle.h"

#include "util/Errors.h"

#include <mutex>

namespace wendar::platform {

namespace {

struct MainState {
    std::mutex mutex;
    bool loaded = false;
    BundleInfo info;                         // the running program's own Info.plist
    std::optional<QString> path;             // its bundle folder
    bool overridden = false;
    BundleInfo overrideInfo;
    std::optional<QString> overridePath;
};

MainState& mainState() {
    static MainState state;
    return state;
}

QString realExecutable() {
    char buffer[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return QString();
    return QString::fromLocal8Bit(buffer, static_cast<qsizetype>(n));
}

void loadOwn(MainState& s) {
    if (s.loaded) return;
    s.loaded = true;
    if (auto bundle = Bundle::ofExecutable(realExecutable())) {
        s.info = bundle->info();
        s.path = bundle->path();
    }
}

}  // namespace

BundleInfo BundleInfo::readFile(const QString& infoPlistPath) {
    const PlistValue value = PlistValue::readFile(infoPlistPath);
    auto dict = value.toDictionary();
    if (!dict) throw PlatformError(infoPlistPath + QStringLiteral(": Info.plist is not a dictionary"));
    return BundleInfo(std::move(*dict));
}

std::optional<PlistValue> BundleInfo::value(const QString& key) const {
    const auto it = m_values.constFind(key);
    if (it == m_values.cend()) return std::nullopt;
    return *it;
}

std::optional<QString> BundleInfo::string(const QString& key) const {
    const auto it = m_values.constFind(key);
    return it == m_values.cend() ? std::nullopt : it->toString();
}

std::optional<bool> BundleInfo::boolean(const QString& key) const {
    const auto it = m_values.constFind(key);
    return it == m_values.cend() ? std::nullopt : it->toBoolean();
}

QString BundleInfo::identifier() const { return string(QString::fromLatin1(kIdentifierKey)).value_or(QString()); }
QString BundleInfo::executableName() const {
    return string(QString::fromLatin1(kExecutableKey)).value_or(QString());
}
QString BundleInfo::shortVersion() const {
    return string(QString::fromLatin1(kShortVersionKey)).value_or(QString());
}

BundleInfo BundleInfo::main() {
    MainState& s = mainState();
    std::lock_guard lock(s.mutex);
    if (s.overridden) return s.overrideInfo;
    loadOwn(s);
    return s.info;
}

// Bundle::main() reads the same state; it lives here so that both answers come from one place.
std::optional<QString> mainBundlePath() {
    MainState& s = mainState();
    std::lock_guard lock(s.mutex);
    if (s.overridden) return s.overridePath;
    loadOwn(s);
    return s.path;
}

struct MainBundleOverride::Saved {
    bool overridden;
    BundleInfo info;
    std::optional<QString> path;
};

MainBundleOverride::MainBundleOverride(BundleInfo info, std::optional<QString> bundlePath) {
    MainState& s = mainState();
    std::lock_guard lock(s.mutex);
    m_saved = new Saved{s.overridden, s.overrideInfo, s.overridePath};
    s.overridden = true;
    s.overrideInfo = std::move(info);
    s.overridePath = std::move(bundlePath);
}

MainBundleOverride::~MainBundleOverride() {
    MainState& s = mainState();
    std::lock_guard lock(s.mutex);
    s.overridden = m_saved->overridden;
    s.overrideInfo = m_saved->info;
    s.overridePath = m_saved->path;
    delete m_saved;
}

}  // namespace wendar::platform
