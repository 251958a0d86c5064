#include "autoFileDownload/mirroringPass.h"

#include "Device/Disconnected.h"
#include "FileFilter.h"
#include "autoFileDownload/downloadRows.h"
#include "autoFileDownload/oncePerCause.h"
#include "autoFileDownload/settingsBlock.h"
#include "autoFileDownload/storageClearing.h"
#include "autoFileDownload/storeCatalogue.h"
#include "autoFileDownload/storePath.h"
#include "fileDownloader.h"
#include "logger.h"
#include "common/stoppableSleep.h"

#include <algorithm>

namespace quorral {

namespace {
const LogType afdLog{"afd"};
}  // namespace

MirroringPass::MirroringPass(std::string serial, std::shared_ptr<FolderParser> parser, StoreCatalogue& catalogue,
                             Host& host, std::shared_ptr<AfdConfigController> gate,
                             std::chrono::milliseconds passPause)
    : serial_(std::move(serial)), parser_(std::move(parser)), catalogue_(catalogue), host_(host),
      gate_(std::move(gate)), passPause_(passPause) {}

void MirroringPass::run(std::stop_token stop) {
    logger().info(afdLog, "Starting auto downloader thread for device: " + serial_);
    const auto reload = std::make_shared<ManualEvent>();
    // Every failure but Disconnected is logged (once per cause) and the
    // thread goes on with its next pass.
    OncePerCause failures;
    try {
        host_.storeListing(serial_, parser_->FolderFlat());
        host_.resumeRequested(serial_);
    } catch (const Disconnected&) {
        logger().error("Device disconnected during auto download folder parse: " + serial_);
        return;
    } catch (const std::exception& e) {
        failures.report(e.what(), "Error starting auto download for device: " + serial_ + " with error: " + e.what());
    }
    gate_->addReloadEvent(reload);

    for (;;) {
        if (!gate_->waitUntilEnabled(serial_, stop)) return;
        try {
            if (!pass(*reload, failures, stop)) return;
        } catch (const Disconnected&) {
            logger().error("Device disconnected during auto download: " + serial_);
            return;
        } catch (const std::exception& e) {
            failures.report(e.what(),
                            "Auto downloader pass failed for device: " + serial_ + " with error: " + e.what());
        }
        if (!sleepUnlessStopped(stop, passPause_)) return;
    }
}

std::vector<DeviceFilePtr> MirroringPass::passFiles(const Json& filters) {
    const Json startSetting = settingOr(filters, "startDate", "");
    const std::string configuredStart = startSetting.is_string() && !startSetting.get<std::string>().empty()
                                            ? startSetting.get<std::string>()
                                            : std::string(FileFilter::defaultStartDate);
    std::vector<std::string> types;
    const Json typeList = settingOr(filters, "fileTypes", Json::array());
    if (typeList.is_array()) {
        for (const auto& type : typeList) {
            if (type.is_string()) types.push_back(type.get<std::string>());
        }
    }
    const std::optional<std::string> lastMirrored = catalogue_.lastMirrored(serial_);
    // Files whose download failed or stopped are taken up again whatever
    // the window: they were chosen once already.
    const std::vector<File> unfinished = catalogue_.unfinishedRows(serial_);
    const std::string start = lastMirrored && *lastMirrored > configuredStart ? *lastMirrored : configuredStart;
    const FileFilter window(types, start);
    const FileFilter configured(types, configuredStart);

    std::vector<DeviceFilePtr> listing = parser_->FolderFlat();
    host_.storeListing(serial_, listing);
    // A file refused for its size stays out while the limit would refuse it
    // again; its "failed" row brings it back once the limit lets it in.
    const auto limit = host_.sizeLimit();
    const auto refused = [&](const DeviceFile& file) {
        if (!limit || file.size <= *limit) return false;
        const std::string path = instrumentPath(file);
        const std::string created = createdText(file);
        return std::any_of(unfinished.begin(), unfinished.end(), [&](const File& row) {
            return row.status == FileStatus::Failed && row.onDevicePath == path && row.date_created == created;
        });
    };
    std::vector<DeviceFilePtr> chosen;
    for (const auto& file : listing) {
        if (refused(*file)) continue;
        if (window(*file)) {
            chosen.push_back(file);
            continue;
        }
        if (!configured(*file)) continue;
        const std::string path = instrumentPath(*file);
        const std::string created = createdText(*file);
        const bool retry = std::any_of(unfinished.begin(), unfinished.end(), [&](const File& row) {
            return row.onDevicePath == path && row.date_created == created;
        });
        if (retry) chosen.push_back(file);
    }
    std::stable_sort(chosen.begin(), chosen.end(), [](const DeviceFilePtr& a, const DeviceFilePtr& b) {
        if (a->creationDate != b->creationDate) return a->creationDate < b->creationDate;
        return a->name < b->name;
    });
    return chosen;
}

bool MirroringPass::pass(ManualEvent& reload, OncePerCause& failures, const std::stop_token& stop) {
    const std::string& deviceSerial = serial_;
    const Json filters = settingsMember(host_.settings(), "filters");
    std::vector<DeviceFilePtr> sorted;
    try {
        sorted = passFiles(filters);
    } catch (const Disconnected&) {
        logger().error("Device disconnected during auto download folder parse: " + deviceSerial);
        return false;
    } catch (const std::exception& e) {
        failures.report(e.what(), "Error during auto download folder parse for device: " + deviceSerial +
                                      " with error: " + e.what());
        return true;
    }
    std::vector<File> held;
    try {
        held = catalogue_.heldRows(deviceSerial);
    } catch (const std::exception& e) {
        failures.report(e.what(), "Error during auto download catalogue read for device: " + deviceSerial +
                                      " with error: " + e.what());
        return true;
    }
    logger().info(afdLog, "already downloaded " + std::to_string(held.size()) + " files:");
    std::vector<DeviceFilePtr> toDownload;
    for (const auto& file : sorted) {
        const bool isHeld = std::any_of(held.begin(), held.end(), [&](const File& row) {
            return file->equalsCatalogRow(row.onDevicePath, row.onDeviceSize, row.date_created);
        });
        if (!isHeld) toDownload.push_back(file);
    }
    logger().info(afdLog, "afd " + std::to_string(toDownload.size()) + " files to download");

    bool complete = true;
    bool failed = false;
    // The window's start stays before a file that failed in this pass,
    // so that the next pass lists it again even when its download failed
    // before it had a row.
    bool failedInPass = false;
    for (const auto& file : toDownload) {
        if (stop.stop_requested()) return false;
        if (reload.isSet()) {
            logger().info(afdLog, "Auto downloader reload files event set for device: " + deviceSerial +
                                      ", reloading file list");
            reload.clear();
            complete = false;
            break;
        }
        logger().info(afdLog, "Auto downloader downloading file: " + file->name + " from device: " + deviceSerial);
        try {
            // Its finish step also records it as the last file mirrored,
            // unless a file before it failed in this pass.
            host_.downloadForPass(deviceSerial, file, !failedInPass, stop);
        } catch (const DownloadStopped&) {
            // Its row stays "downloading": the next thread takes it up.
            return false;
        } catch (const Disconnected&) {
            logger().error("Device disconnected during auto download: " + deviceSerial + ", " + file->text());
            try {
                host_.disconnected(deviceSerial);
            } catch (const std::exception& e) {
                logger().error("Auto downloader could not mark the files of device: " + deviceSerial +
                               " disconnected with error: " + e.what());
            }
            return true;
        } catch (const DownloadInProgress&) {
            // Another thread has it; this pass goes on with the next file.
            logger().info(afdLog, "File is being downloaded already: " + file->text());
        } catch (const std::exception& e) {
            failed = true;
            // A file refused for its size has its row: it holds the
            // window back no longer.
            if (!dynamic_cast<const FileTooLarge*>(&e)) failedInPass = true;
            try {
                catalogue_.markFailed(*file, deviceSerial);
            } catch (const std::exception& markError) {
                // A catalogue that stays locked must not end the thread:
                // the row is taken up again at the next pass.
                failures.report(markError.what(), "Auto downloader could not mark the failed file: " + file->text() +
                                                      " of device: " + deviceSerial +
                                                      " with error: " + markError.what());
            }
            failures.report(e.what(), "Auto downloader failed for device: " + deviceSerial + ", " + file->text() +
                                          " with error: " + e.what());
        }
    }
    if (complete) {
        logger().info(afdLog, "Auto downloader finished sync for device: " + deviceSerial);
        catalogue_.recordPassEnd(deviceSerial);
        if (!failed) failures.clear();
    }
    return true;
}

}  // namespace quorral
