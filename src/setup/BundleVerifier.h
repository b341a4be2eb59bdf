#pragma once

#include "platform/BundleInfo.h"
#include "platform/CodeIdentity.h"

#include <QString>

namespace wendar::setup {

// Checks a bundle's code signature for the installer: the bundle must be signed as `identifier` under the
// root key whose SHA-1 the installer's own Info.plist names in "OrvSigningCertificate".
class BundleVerifier {
public:
    static constexpr char kSigningCertificateKey[] = "OrvSigningCertificate";

    // `installerInfo` is the installer bundle's Info.plist; `identity` makes the static check.
    BundleVerifier(platform::BundleInfo installerInfo, const platform::CodeIdentity& identity);
    virtual ~BundleVerifier() = default;

    // Fails with "安装包缺少验签信息" when "OrvSigningCertificate" is missing, not a string, or not exactly
    // 40 hexadecimal digits (either letter case); with "程序签名验证失败：" + the bundle's file name when the
    // bundle cannot be read, the requirement cannot be built, or the bundle does not satisfy it (every file
    // listed and unchanged, nothing extra, no link leaving the bundle).
    virtual void verify(const QString& bundlePath, const QString& identifier) const;

    // `identifier "<identifier>" and certificate root = H"<certificate>"`
    static QString requirementText(const QString& identifier, const QString& certificate);

private:
    platform::BundleInfo m_installerInfo;
    const platform::CodeIdentity& m_identity;
};

}  // namespace wendar::setup
