#pragma once
// The service's logger under the names the server package gives it; the implementation is the
// platform's, so that packages below the server can log without depending on it.
#include "platform/log.h"

namespace brivel::server {

using platform::LogList;
using platform::LogMap;
using platform::LogValue;
using platform::Logger;
using platform::LoggerPtr;
using Fields = platform::LogFields;

}  // namespace brivel::server
