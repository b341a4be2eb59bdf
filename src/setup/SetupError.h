#pragma once

#include "util/Errors.h"

namespace wendar::setup {

// The installer's own failure: a Chinese message shown as it stands, on standard error or in the
// "安装未完成" alert. Failures of the platform (files, processes, property lists) are not SetupErrors: they
// pass through as PlatformError with the platform's own description.
class SetupError : public WendarError {
public:
    using WendarError::WendarError;
};

}  // namespace wendar::setup
