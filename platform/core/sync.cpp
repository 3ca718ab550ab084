#include "platform/core/sync.h"

namespace platform {

const Error kClosed = Error::New("closed");

}  // namespace platform
