#include "setup/BundleVerifier.h"

#include "util/Text.h"
#include "setup/SetupError.h"

#include <QFileInfo>

namespace wendar::setup {

BundleVerifier::BundleVerifier(platform::BundleInfo installerInfo, const platform::CodeIdentity& identity)
    : m_installerInfo(std::move(installerInfo)), m_identity(identity) {}

QString BundleVerifier::requirementText(const QString& identifier, const QString& certificate) {
    return QStringLiteral("identifier \"") + identifier + QStringLiteral("\" and certificate root = H\"") +
           certificate + QStringLiteral("\"");
}

void BundleVerifier::verify(const QString& bundlePath, const QString& identifier) const {
    static const QRegularExpression kCertificate = text::wholeText(QStringLiteral("[a-fA-F0-9]{40}"));
    const auto certificate = m_installerInfo.string(QString::fromLatin1(kSigningCertificateKey));
    if (!certificate || !text::fullMatch(kCertificate, *certificate))
        throw SetupError(QStringLiteral("安装包缺少验签信息"));

    try {
        m_identity.checkBundle(bundlePath, requirementText(identifier, *certificate));
    } catch (const std::exception&) {
        // The check's own description says what differed; the installer shows its fixed text.
        throw SetupError(QStringLiteral("程序签名验证失败：") + QFileInfo(bundlePath).fileName());
    }
}

}  // namespace wendar::setup
