// The build passes the values in as compile definitions of this file alone, so that a new
// build date recompiles one small file. Builds outside the project's build get neutral values.
#include "buildinfo/buildinfo.h"

#ifndef BRIVEL_BUILD_VERSION
#define BRIVEL_BUILD_VERSION "0.0.0"
#endif
#ifndef BRIVEL_BUILD_COMMIT
#define BRIVEL_BUILD_COMMIT "unknown"
#endif
#ifndef BRIVEL_BUILD_DATE
#define BRIVEL_BUILD_DATE "unknown"
#endif

namespace brivel::buildinfo {

extern const std::string_view Version = BRIVEL_BUILD_VERSION;
extern const std::string_view Commit = BRIVEL_BUILD_COMMIT;
extern const std::string_view Date = BRIVEL_BUILD_DATE;

}  // namespace brivel::buildinfo
