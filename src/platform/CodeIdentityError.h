#pragma once

#include "util/Errors.h"

namespace wendar::platform {

// A code-identity check failed: a bundle or process is not signed, its signature or contents do not match,
// it does not satisfy the requirement, or the requirement text itself is not understood. The description
// says which, in English, for logs; callers that show a fixed text to the user catch this and show theirs.
class CodeIdentityError : public PlatformError {
public:
    using PlatformError::PlatformError;
};

}  // namespace wendar::platform
