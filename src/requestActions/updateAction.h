#pragma once
// "installUpdate": checks the downloaded updater against the manifest's
// digest and starts it with administrator rights as
// "sudo -n <update folder>/updater <program folder>", then ends the program
// 1 s later. The answer is "ok" only when the elevation really started the
// updater; otherwise the program runs on. The update folder is the user's
// alone (see updates/updaterFile.h). Without an update server the answer is
// the error "No update server is set", without a downloaded updater "No
// update has been downloaded"; every other failure is the general error.
#include "dispatch/Action.h"
#include "updates/httpsGet.h"
#include "updates/updateServerSettings.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorral {

class EventManager;

struct InstallEnv : UpdateServerSettings {
    // The folder of the running program, handed to the updater.
    std::filesystem::path programFolder;
    // Starts the command elevated; throws when nothing was started.
    std::function<void(const std::vector<std::string>& cmd)> launch;
    // Called after a successful start: asks for the exit `exitDelay` later
    // (on the exit manager's timer).
    std::function<void()> exit;

    static InstallEnv installation();
};

inline constexpr const char* nothingDownloaded = "No update has been downloaded";

class updateAction : public Action {
public:
    static constexpr std::chrono::milliseconds manifestTimeout{10000};
    static constexpr std::chrono::milliseconds exitDelay{1000};

    explicit updateAction(EventManager& eventManager, InstallEnv env = InstallEnv::installation());
    void execute(Request& request, const ActionArgs& args) override;

    // "updater.exe" on Windows, "updater" elsewhere.
    static std::string get_updater_name(const std::string& system);
    // Where the program folder is: the folder of the launch path made
    // absolute; a launch through the search path (no "/") gives the
    // executable's own folder.
    static std::filesystem::path programFolder(const std::string& launchPath,
                                               const std::filesystem::path& executable);

    EventManager& eventManager;
    const std::filesystem::path updaterPath;

private:
    // The expected digest of the updater; throws when the install must not go on.
    std::string verifyUpdate() const;
    InstallEnv env_;
};

}  // namespace quorral
