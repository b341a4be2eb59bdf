#include "platform/SignedIdentity.h"

#include <QCryptographicHash>

namespace wendar::platform {

QString SignedIdentity::rootHash() const {
    return QString::fromLatin1(QCryptographicHash::hash(key, QCryptographicHash::Sha1).toHex());
}

}  // namespace wendar::platform
