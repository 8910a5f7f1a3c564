#include "app/real_environment.h"
#include "app/build_config.h"
#include "app/desktop_opener.h"
#include "base/program_path.h"
#include "session/system_environment.h"

namespace kavori {

std::shared_ptr<Environment> makeRealEnvironment(const std::string& programDirectory) {
    auto env = makeSystemEnvironment();
    env->tokenFile = tokenFilePath(programDirectory);
    env->serviceBaseUrl = kServiceBaseUrl;
    env->vendorPageUrl = kVendorPageUrl;
    env->openDocument = openDocumentWithSystem;
    env->openUrl = openUrlWithSystem;
    return env;
}

}  // namespace kavori
