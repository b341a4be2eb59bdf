#pragma once

// The hello and the package download sent the way the engine and the package fetcher send them, for tests
// of the Orv endpoints and of the Orv stand-in.

#include "core/network/OrvApi.h"

namespace wendar::test {

inline QCoro::Task<QJsonObject> orvHello(std::shared_ptr<HTTP> http, QString base, QString credential,
                                         QJsonObject report) {
    return OrvApi::call(std::move(http), std::move(base), OrvApi::kHelloPath, std::move(report),
                        OrvApi::deviceHeaders(credential));
}

inline QCoro::Task<QJsonObject> orvPackage(std::shared_ptr<HTTP> http, QString base, QString credential,
                                           QString extKey) {
    return OrvApi::call(std::move(http), std::move(base), OrvApi::packagePath(extKey), std::nullopt,
                        OrvApi::deviceHeaders(credential));
}

}  // namespace wendar::test
