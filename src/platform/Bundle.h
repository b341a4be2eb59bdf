#pragma once

#include "platform/BundleInfo.h"

#include <QString>

#include <optional>

namespace wendar::platform {

// An application bundle in the Mac shape:
//   <Name>.app/Contents/Info.plist
//   <Name>.app/Contents/MacOS/<CFBundleExecutable>
//   <Name>.app/Contents/Resources/...
//   <Name>.app/Contents/_CodeSignature/Signature.json   (see CodeSignature.h)
class Bundle {
public:
    // Opens the bundle folder at `path` and reads its Info.plist. A missing folder or Info.plist, or an
    // Info.plist that is not a dictionary, fails with PlatformError. The path is kept as given (no links
    // resolved).
    static Bundle open(const QString& path);

    // The bundle folder of an executable path of the shape ".../<Name>.app/Contents/MacOS/<file>" (text
    // only; nothing is read). nullopt for any other shape.
    static std::optional<QString> folderOfExecutable(const QString& executablePath);

    // The bundle whose main executable is `executablePath`: the path has the shape above, the bundle opens,
    // and its CFBundleExecutable equals the file name. nullopt otherwise (never throws).
    static std::optional<Bundle> ofExecutable(const QString& executablePath);

    // The running program's bundle (from /proc/self/exe, links resolved), or the override's path (see
    // MainBundleOverride); nullopt when the program does not run from a bundle.
    static std::optional<Bundle> main();

    const QString& path() const { return m_path; }
    const BundleInfo& info() const { return m_info; }
    QString fileName() const;                          // e.g. "OrvConsole.app"
    QString contentsPath() const;                      // <path>/Contents
    QString infoPlistPath() const;                     // <path>/Contents/Info.plist
    QString executablePath() const;                    // <path>/Contents/MacOS/<CFBundleExecutable>; "" without it
    QString resourcesPath() const;                     // <path>/Contents/Resources
    QString resourcePath(const QString& name) const;   // <path>/Contents/Resources/<name>

private:
    Bundle(QString path, BundleInfo info) : m_path(std::move(path)), m_info(std::move(info)) {}

    QString m_path;
    BundleInfo m_info;
};

}  // namespace wendar::platform
