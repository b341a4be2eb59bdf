/*
 * Swaps two paths atomically with Linux renameat2 and RENAME_EXCHANGE, both resolved against the
 * current directory; a failure throws naming both paths and errno.
 */
#include "util/PathExchange.h"

#include "util/Errors.h"

#include <QFile>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>

namespace wendar::fileops {

void exchangePaths(const QString& a, const QString& b) {
    if (::renameat2(AT_FDCWD, QFile::encodeName(a).constData(), AT_FDCWD, QFile::encodeName(b).constData(),
                    RENAME_EXCHANGE) != 0)
        throwErrno(QStringLiteral("exchange ") + a + QStringLiteral(" and ") + b, errno);
}

}  // namespace wendar::fileops
