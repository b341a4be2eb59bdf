#pragma once

#include "platform/PlistValue.h"

#include <QString>

#include <optional>

namespace wendar::platform {

// The keys of one bundle's Info.plist, read strictly by type: `boolean` answers only for a Boolean value
// and `string` only for a string value; absent keys and other types give nullopt.
class BundleInfo {
public:
    static constexpr char kIdentifierKey[] = "CFBundleIdentifier";
    static constexpr char kExecutableKey[] = "CFBundleExecutable";
    static constexpr char kShortVersionKey[] = "CFBundleShortVersionString";

    BundleInfo() = default;
    explicit BundleInfo(PlistValue::Dictionary values) : m_values(std::move(values)) {}

    // Reads an Info.plist file; it must hold a dictionary. Errors pass through as PlatformError.
    static BundleInfo readFile(const QString& infoPlistPath);

    const PlistValue::Dictionary& values() const { return m_values; }
    bool contains(const QString& key) const { return m_values.contains(key); }
    std::optional<PlistValue> value(const QString& key) const;
    std::optional<QString> string(const QString& key) const;
    std::optional<bool> boolean(const QString& key) const;

    // CFBundleIdentifier, CFBundleExecutable, CFBundleShortVersionString when they are strings, else "".
    QString identifier() const;
    QString executableName() const;
    QString shortVersion() const;

    // The running program's Info.plist: the one of the bundle whose main executable this process runs
    // (read once), an empty BundleInfo when the program does not run from a bundle, or the values a
    // MainBundleOverride has put in place. Safe from any thread.
    static BundleInfo main();

private:
    PlistValue::Dictionary m_values;
};

// For tests and tools: while an object lives, BundleInfo::main() answers `info` (and Bundle::main() answers
// `bundlePath` when one is given). Overrides nest; the previous answer comes back on destruction.
class MainBundleOverride {
public:
    explicit MainBundleOverride(BundleInfo info, std::optional<QString> bundlePath = std::nullopt);
    ~MainBundleOverride();
    MainBundleOverride(const MainBundleOverride&) = delete;
    MainBundleOverride& operator=(const MainBundleOverride&) = delete;

private:
    struct Saved;
    Saved* m_saved;
};

}  // namespace wendar::platform
