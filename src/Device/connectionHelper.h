#pragma once
// The command set of one connected instrument: every query and action of
// the instruments' ASCII command language, as one operation on the
// instrument's link.
//
// The guard. Every public operation runs behind it: Disconnected (the
// instrument has gone) passes unchanged; any other error becomes one error
// line "Exception in method '<name>': <text>" and the caller gets no value:
// an empty optional, or false for the actions that answer with a bool.
// Calls that the command set makes on itself go through the guard as well.
//
// Transactions. The bulk operations (spectrum, setup read and upload, folder
// and file reads, measurement start and stop) take the link once for their
// whole run and use only its raw write and read inside. The link's lock is
// not re-entrant: no operation that takes the link may be called while the
// calling thread holds it.
#include "Device/ConnectionInterface.h"
#include "Device/Disconnected.h"
#include "Device/DeviceFileInterface.h"
#include "Device/LogEnabler.h"
#include "Measurement/rawSpectrum.h"
#include "Device/pause.h"
#include "common/dateTime.h"

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace quorral {

// A disk of the instrument as "#D,d,?;" or "#D,s,?;" names it: the disk
// number and the address of its root folder, texts as the instrument gives
// them. A short reply leaves fewer texts.
struct DiskLocation {
    std::vector<std::string> texts;

    // Throw std::out_of_range when the reply did not carry the field.
    const std::string& disk() const;
    const std::string& folder() const;
    // The location in log lines: ['0', '12'].
    std::string text() const;

    friend bool operator==(const DiskLocation&, const DiskLocation&) = default;
};

// The file the instrument is recording now, texts as the instrument gives
// them: name, size in bytes, address of its data, and the byte offset of its
// directory entry in the working folder.
struct CurrentFileRecord {
    std::string name;
    std::string size;
    std::string address;
    std::string folderOffset;

    friend bool operator==(const CurrentFileRecord&, const CurrentFileRecord&) = default;
};

// The head of a binary reply: the byte position of its first ";" (-1 when
// there is none) and the payload byte count (no value when the count field
// is not a whole number).
struct ParseFirstResult {
    long long position = -1;
    std::optional<long long> count;
};

// Finds the folder that holds the file at `path` (steps separated by "/",
// the last one the file name) in the folder tree below `startFolder`, read
// through `source`: its address, or no value when the file lies in the
// start folder itself. Failures throw.
using FolderLocator = std::function<std::optional<long long>(DeviceFileInterface& source, long long startFolder,
                                                             const std::string& serial, const std::string& path)>;

// Refuses a value from outside the instrument (a setup name, a file name,
// an address text) that would change the command it is put into: ";" ends
// a command, "," separates its items, "#" starts a new one, and control
// characters have no place in the command language. Throws
// std::invalid_argument naming `what`.
void requireCommandValue(std::string_view what, std::string_view value);

// The speed line of a timed download: "<name> downloaded <size> bytes in
// <seconds> s (<rate> KB/s)", seconds and rate with two decimals; the rate
// is 0 when the duration is not greater than 0.
std::string downloadSpeedText(std::string_view name, std::size_t size, double seconds);

// The traffic-log switch of command sets made without one of their own.
LogEnablerPtr sharedLogEnabler();

namespace commandset_detail {
template <class T>
inline constexpr bool isOptional = false;
template <class T>
inline constexpr bool isOptional<std::optional<T>> = true;
}  // namespace commandset_detail

class connectionHelper : public DeviceFileInterface {
public:
    // Binds the link and the traffic-log switch (the shared one when none is
    // given), then reads the serial with get_serial, which asks until the
    // instrument gives one or an exchange fails. A failed read leaves
    // `serial` without a value; construction itself fails only with
    // Disconnected. `pause` serves every wait of the command set.
    explicit connectionHelper(std::shared_ptr<ConnectionInterface> connectionInterface,
                              LogEnablerPtr logController = nullptr, Pause pause = {});
    ~connectionHelper() override = default;
    connectionHelper(const connectionHelper&) = delete;
    connectionHelper& operator=(const connectionHelper&) = delete;

    // The name of the command set's class, for log lines.
    virtual std::string className() const { return "connectionHelper"; }

    // ---- Frame ----------------------------------------------------------

    // Drains the instrument's pending input (the link takes itself for it).
    bool clear_queue();
    // Writes "#1,S1;" (true) or "#1,S0;" (false) twice in one transaction,
    // reading no reply. False when a write failed.
    bool set_measurement_active(bool turn_on = true);
    // Asks "#1,N?;" until the reply carries a serial, pausing 1 s after an
    // answer "?" and after a reply of another kind (whose queue is drained).
    std::optional<std::string> get_serial() override;

    // ---- Status, identity and result queries ----------------------------

    std::optional<long long> getMemorySize();     // "#7,NS;", units of 512 bytes
    std::optional<std::string> getFirmware();     // "#1,W?;"
    std::optional<std::string> getDeviceName();   // "#7,UN;"
    std::optional<long long> getFreeMemory();     // "#7,NF;"
    std::optional<long long> getBattery();        // "#7,BS;", first value field
    std::optional<std::string> getIntegrationPeriod();  // "#1,D?;": "1s", "15m", "0"
    std::optional<std::string> getSpectrumType();  // "#1,M?;"
    std::optional<std::string> get_status();       // "#1,S?;": "1" measuring, else "0"
    std::optional<std::string> getValues();        // the live result reply, unparsed
    std::optional<std::string> getAveragedValues();
    std::optional<std::string> getGeneralValues();
    std::optional<DiskLocation> getWorkingDisk();  // "#D,d,?;"
    std::optional<DiskLocation> getSetupDisk();    // "#D,s,?;"
    std::optional<DateTime> getDeviceTime();       // "#7,RT;"
    // The vibration result reply, unparsed; no value (and no exchange) when
    // the instrument is not in vibration mode.
    std::optional<std::string> readVibrations();
    std::optional<bool> isInVibrationsMode();
    // The periods of the two rolling results in seconds; empty when the
    // instrument has none or its reply cannot be read.
    std::optional<std::vector<long long>> get_rolling_times();

    // ---- Spectrum -------------------------------------------------------

    // True when the spectrum reply `data` carries no spectrum.
    std::optional<bool> isSpectrumInResponse(std::string_view data);
    std::optional<RawSpectrum> read_spectrum(bool add_to_Log = true, int timeout = 5000,
                                             std::string_view command = "#3,A?;");
    std::optional<bool> isSpectrumFFT();
    std::optional<double> getFFTSeparation();
    // The band levels of one spectrum reply, in one transaction.
    std::optional<std::vector<double>> _read_spectrum(bool add_to_Log = true, int timeout = 5000,
                                                      std::string_view command = "#3,A?;");

    // ---- Setups ---------------------------------------------------------

    // The raw reply of the setup read: a 9-byte head and the setup image.
    std::optional<Bytes> loadSetup();
    // The active setup as a setup file (header and image).
    std::optional<Bytes> downloadSetup();
    // Brings a setup of odd length to even length by rewriting its tail.
    std::optional<Bytes> prepareSetupBytes(std::string_view setupBytes);
    // Uploads a whole setup file (header included). False when nothing or
    // not all of it reached the instrument: a setup too short to fix, a
    // refused name, a failed exchange or folder change.
    bool writeSetup(std::string_view setupBytes, bool overwrite = false);
    // One transaction: the command text directly followed by the bytes, then
    // one reply read. Any reply but a refusal ("?;" at its end) counts as
    // success; a refusal or a failure (the instrument's removal included) is
    // logged with the command and gives false.
    bool _writeSetup(std::string_view setupBytes, std::string_view setupCommand);
    // Tells the instrument to load the setup of that name ("#7,LS,<name>;").
    // False when the name is refused, the exchange failed or the instrument
    // refused ("#7,LS,?;").
    bool applySetup(std::string_view setupName = "SETTINGS");

    // ---- File system ----------------------------------------------------

    // "#D,d,<disk>,<folder>;": true when the instrument changed folder,
    // false when it refused; no value for any other reply.
    std::optional<bool> changeWorkingFolder(std::string_view folderAddress, long long diskAddress = 0);
    std::optional<bool> changeWorkingFolder(long long folderAddress, long long diskAddress = 0);
    // Deletes the file at `path` below the working folder and returns to the
    // working folder. False when the instrument refused the folder change or
    // the delete.
    std::optional<bool> deleteFile(std::string_view path);
    std::optional<std::string> read_current_WavName();  // "<name>.WAV"; no value when none
    std::optional<std::string> read_current_KVLName();  // "<name>.KVL"; no value when none
    std::optional<CurrentFileRecord> read_current_file_data(bool isWav = false);

    // ---- Bulk reads -----------------------------------------------------

    ParseFirstResult parse_first(std::string_view data);
    // The payload of "#D,r,0,<folder>,<offset>,<length>;".
    std::optional<Bytes> readFolderData(long long folderAddress, long long offset, long long length) override;
    // One block of a file; fewer bytes than announced when the instrument
    // stopped sending (the read timed out). Logs its speed.
    std::optional<Bytes> _download_part(std::string_view command);
    // The payload of a read command, with the link's short read time-out.
    std::optional<Bytes> _download_available(std::string_view command);
    // The size field of the directory entry at `offset` in the working folder.
    std::optional<long long> read_fat_size(long long offset);
    // "#D,r,0,<address>,<offset>,32;": one directory entry.
    std::optional<std::string> fat_command(long long offset, std::string_view address = "5");
    // "#D,r,0,<file_address>,<current_size>,<size>;" (offset before length).
    std::optional<std::string> construct_load_file_command(long long file_address, long long size,
                                                           long long current_size = 0);
    std::optional<std::string> construct_load_file_command(std::string_view file_address, std::string_view size,
                                                           std::string_view current_size = "0");

    // ---- Folder lookup for deleteFile -----------------------------------

    // The locator every command set uses unless it has one of its own; set
    // once at start-up by the folder-tree unit. Without one, deleteFile fails.
    static void setDefaultFolderLocator(FolderLocator locator);
    void setFolderLocator(FolderLocator locator);

    // ---- Fields ---------------------------------------------------------

    const std::shared_ptr<ConnectionInterface> connectionInterface;
    const LogEnablerPtr logCondition;
    // The type whose vibration map readVibrations asks for; always empty, so
    // the generic vibration codes are used for every model.
    const std::string _type;

private:
    Pause pause_;
    FolderLocator folderLocator_;

public:
    // The serial as get_serial gave it at construction.
    const std::optional<std::string> serial;

protected:
    // ---- What the model variants replace --------------------------------
    // Each runs behind the guard of its public operation.
    virtual bool spectrumMarksNone(std::string_view data);
    virtual RawSpectrum readSpectrumWith(bool add_to_Log, int timeout, std::string_view command);
    virtual bool querySpectrumFFT() { return false; }
    virtual double queryFFTSeparation() { return 0.0; }
    virtual std::string queryValues();
    virtual bool queryVibrationsMode() { return false; }
    virtual std::vector<long long> queryRollingTimes() { return {}; }
    // Returns whether the setup reached the instrument; throws to fail.
    virtual bool uploadSetup(std::string_view setupBytes, bool overwrite);

    // ---- For the variants -----------------------------------------------

    // One text exchange; the reply starts like the command and ends in ";".
    std::string query(std::string_view command, int timeout = 5000);
    void pause(std::chrono::milliseconds duration) const { pauseFor(pause_, duration); }
    ConnectionInterface& link() const { return *connectionInterface; }
    // One more packet of a reply whose head announced its length, inside a
    // transaction. An empty packet gets one more read; a second one in a
    // row (what a docked instrument's link gives when the station has
    // nothing more) fails like a USB read that timed out, so that a reply
    // that comes short ends instead of being waited for.
    Bytes readAnnounced(int timeout);
    // A reply whose head announced its length and that brought more: the
    // bytes beyond are no part of it, and the reply is not taken for good
    // (the failure names `what`); nor is one that announced a negative
    // length. Reading stops once the announced length is reached, so such
    // a reply ends at once instead of at a time-out.
    static void requireAnnouncedLength(std::string_view what, std::size_t got, long long announced);

    // Runs body behind the guard named `name`. A body with a result gives an
    // optional of it (an optional result stays one optional); a body without
    // one gives true, or false after a failure.
    template <class F>
    auto guarded(std::string_view name, F&& body) {
        using R = std::invoke_result_t<F&>;
        if constexpr (std::is_void_v<R>) {
            try {
                body();
                return true;
            } catch (const Disconnected&) {
                throw;
            } catch (const std::exception& e) {
                logGuardFailure(name, e.what());
            } catch (...) {
                logGuardFailure(name, "unknown error");
            }
            return false;
        } else {
            using O = std::conditional_t<commandset_detail::isOptional<std::remove_cvref_t<R>>, R, std::optional<R>>;
            try {
                return O(body());
            } catch (const Disconnected&) {
                throw;
            } catch (const std::exception& e) {
                logGuardFailure(name, e.what());
            } catch (...) {
                logGuardFailure(name, "unknown error");
            }
            return O();
        }
    }

    // Runs body between begin_transaction and end_transaction of the link;
    // the link is given back however body ends. When begin_transaction
    // fails, body does not run.
    template <class F>
    auto inTransaction(F&& body) {
        using R = std::invoke_result_t<F&>;
        LinkTransaction transaction(link());
        if constexpr (std::is_void_v<R>) {
            body();
            transaction.finish();
        } else {
            R result = body();
            transaction.finish();
            return result;
        }
    }

private:
    static void logGuardFailure(std::string_view name, std::string_view text);
    std::optional<std::string> readSerial();
    std::string currentFileName(std::string_view command, std::string_view extension);
    std::optional<DiskLocation> diskQuery(std::string_view name, std::string_view command);
    bool deleteInFolder(const std::string& target, const std::string& start, const std::string& fileName);
};

}  // namespace quorral
