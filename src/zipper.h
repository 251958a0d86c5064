#pragma once
// A ZIP archive built in memory member by member, whose bytes are handed out
// while it grows: a client can receive the first files of a multi-file
// download while the later ones are still being read from the instrument.
//
// Every member is deflated (method 8, zlib level 6). A member given whole
// (add_file) carries its CRC-32 and sizes in its local header, so no data
// descriptor follows its data. A member written in pieces (begin_file,
// add_file_data, end_file), for a file too large to hold whole, has them in a
// data descriptor after its data (general-purpose flag bit 3), as a ZIP
// stream written once, front to back, must. The member time is the local
// wall-clock time of `add_file` or `begin_file`. Sizes, offsets and member
// counts that do not fit the classic fields are written with the ZIP64
// extensions.
//
// The operations of one zipper run one at a time under its own lock, so a
// read-out ends on a member boundary, except inside a member written in
// pieces, where it holds what its pieces have made so far. Bytes handed out
// are dropped at once; what the zipper keeps to finish the archive is one
// central-directory entry per member (and zlib's state of the member being
// written).
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace quorral {

// The values from which sizes, offsets and counts no longer fit the classic
// 32- and 16-bit fields of the archive format and go into ZIP64 fields.
// Only tests lower them, to reach the ZIP64 records with small archives.
struct ZipLimits {
    std::uint64_t size = 0xFFFFFFFF;
    std::uint64_t count = 0xFFFF;
};

class ZipWriter;

class BufferedZipper {
public:
    BufferedZipper();
    explicit BufferedZipper(ZipLimits limits);
    // An archive that was never finished has its central directory written
    // to a buffer that is then dropped.
    ~BufferedZipper();
    BufferedZipper(const BufferedZipper&) = delete;
    BufferedZipper& operator=(const BufferedZipper&) = delete;

    // Writes one member holding `data`. The member's name is `filename` as a
    // relative path with forward slashes: backslashes become "/", a drive
    // prefix ("C:") and the parts "", "." and ".." are left out, so that no
    // member unpacks outside the folder it is unpacked into; a name with
    // nothing left becomes "_". A name already in the archive is written
    // again as a further member. Throws std::runtime_error "Cannot add file
    // after zipper is closed." once the archive is finished; on any failure
    // nothing of the member stays in the archive.
    void add_file(std::string_view filename, std::string_view data);
    // The same with the member time `modified` instead of the present time.
    void add_file(std::string_view filename, std::string_view data, std::time_t modified);

    // Starts a member written in pieces, named as by add_file; `size` is the
    // size it is expected to have (a member that grows past 4 GiB without
    // having been expected to fails at its end). Throws like add_file, and
    // std::logic_error while another member is being written.
    void begin_file(std::string_view filename, std::uint64_t size);
    void begin_file(std::string_view filename, std::uint64_t size, std::time_t modified);
    // The next piece of that member's data.
    void add_file_data(std::string_view data);
    // Ends that member. A failure in the middle of a member leaves the
    // archive damaged: it is to be given up.
    void end_file();

    // The archive bytes written since the previous read-out (since the start
    // of the archive on the first call); empty when nothing was added.
    // Throws std::logic_error once the archive is finished.
    std::string get_chunk_and_clear();

    // Finishes the archive and gives every byte not yet handed out, the
    // central directory and the end record last; empty when the archive was
    // already finished.
    std::string get_final_chunk_and_close();

private:
    std::mutex mutex_;
    std::string buffer;  // the archive's bytes from offset `_last_pos` on
    std::unique_ptr<ZipWriter> zip;
    std::uint64_t _last_pos = 0;
    bool closed = false;
};

}  // namespace quorral
