/*
 * Gathers the process's constants, its build parameters and the server fetcher into one object,
 * which UpdateDownloaderEnv::installation() assigns whole as its base part.
 */
#include "updates/updateServerSettings.h"

#include "constants.h"
#include "loadBuildParams.h"

namespace quorral {

UpdateServerSettings UpdateServerSettings::installation() {
    UpdateServerSettings settings;
    settings.update_path = constants().update_path;
    settings.baseUrl = constants().updateServerURL;
    settings.gx580Serial = constants().GX580Serial;
    settings.system = buildParams().system;
    settings.architecture = buildParams().architecture;
    settings.fetch = updateServerFetcher();
    return settings;
}

}  // namespace quorral
