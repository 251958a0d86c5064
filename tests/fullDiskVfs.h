#pragma once
// A disk that fills up on demand, for SQLite: while `full` is set, every
// write of every SQLite file of the process fails as on a full disk
// (SQLITE_FULL, "database or disk is full"). It is a file layer over the
// default one, put in as the default for the object's life; connections
// opened meanwhile use it, also after the object is gone (its layer lives
// on, forwarding every call). While `beforeWrite` is set, it is called by
// the writing thread before every write, to see who writes.
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <stdexcept>

namespace quorral::test {

class FullDiskVfs {
public:
    FullDiskVfs() {
        sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
        if (base == nullptr || base == &vfs_) throw std::logic_error("one full-disk layer at a time");
        base_ = base;
        vfs_ = *base;
        vfs_.zName = "quorral-full-disk";
        vfs_.szOsFile = static_cast<int>(sizeof(Wrapped)) + base->szOsFile;
        vfs_.pAppData = base;
        vfs_.xOpen = &open;
        full = false;
        sqlite3_vfs_register(&vfs_, 1);
    }
    ~FullDiskVfs() {
        full = false;
        beforeWrite = nullptr;
        sqlite3_vfs_unregister(&vfs_);
        sqlite3_vfs_register(base_, 1);
    }
    FullDiskVfs(const FullDiskVfs&) = delete;
    FullDiskVfs& operator=(const FullDiskVfs&) = delete;

    inline static std::atomic<bool> full{false};
    inline static std::atomic<void (*)()> beforeWrite{nullptr};

private:
    // Our file, followed by the default layer's own.
    struct Wrapped {
        sqlite3_file file;
        sqlite3_file* real;
    };

    static sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<Wrapped*>(f)->real; }

    static int open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags) {
        auto* base = static_cast<sqlite3_vfs*>(vfs->pAppData);
        auto* wrapped = reinterpret_cast<Wrapped*>(file);
        wrapped->real = reinterpret_cast<sqlite3_file*>(wrapped + 1);
        const int rc = base->xOpen(base, name, wrapped->real, flags, outFlags);
        if (wrapped->real->pMethods == nullptr) {
            file->pMethods = nullptr;
            return rc;
        }
        static const auto tables = [] {
            std::array<sqlite3_io_methods, 4> made{};
            for (int version = 1; version <= 3; ++version) made[version] = forwarding(version);
            return made;
        }();
        file->pMethods = &tables[std::clamp(wrapped->real->pMethods->iVersion, 1, 3)];
        return rc;
    }

    // The methods of the file below, but for its writes.
    static sqlite3_io_methods forwarding(int version) {
        sqlite3_io_methods methods{};
        methods.iVersion = version;
        methods.xClose = [](sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); };
        methods.xRead = [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
            return real(f)->pMethods->xRead(real(f), b, n, o);
        };
        methods.xWrite = [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
            if (const auto watch = beforeWrite.load()) watch();
            if (full) return SQLITE_FULL;
            return real(f)->pMethods->xWrite(real(f), b, n, o);
        };
        methods.xTruncate = [](sqlite3_file* f, sqlite3_int64 s) { return real(f)->pMethods->xTruncate(real(f), s); };
        methods.xSync = [](sqlite3_file* f, int flags) { return real(f)->pMethods->xSync(real(f), flags); };
        methods.xFileSize = [](sqlite3_file* f, sqlite3_int64* s) { return real(f)->pMethods->xFileSize(real(f), s); };
        methods.xLock = [](sqlite3_file* f, int l) { return real(f)->pMethods->xLock(real(f), l); };
        methods.xUnlock = [](sqlite3_file* f, int l) { return real(f)->pMethods->xUnlock(real(f), l); };
        methods.xCheckReservedLock = [](sqlite3_file* f, int* r) {
            return real(f)->pMethods->xCheckReservedLock(real(f), r);
        };
        methods.xFileControl = [](sqlite3_file* f, int op, void* arg) {
            return real(f)->pMethods->xFileControl(real(f), op, arg);
        };
        methods.xSectorSize = [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); };
        methods.xDeviceCharacteristics = [](sqlite3_file* f) {
            return real(f)->pMethods->xDeviceCharacteristics(real(f));
        };
        if (methods.iVersion >= 2) {
            methods.xShmMap = [](sqlite3_file* f, int page, int size, int extend, void volatile** p) {
                return real(f)->pMethods->xShmMap(real(f), page, size, extend, p);
            };
            methods.xShmLock = [](sqlite3_file* f, int offset, int n, int flags) {
                return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
            };
            methods.xShmBarrier = [](sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); };
            methods.xShmUnmap = [](sqlite3_file* f, int remove) {
                return real(f)->pMethods->xShmUnmap(real(f), remove);
            };
        }
        if (methods.iVersion >= 3) {
            methods.xFetch = [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
                return real(f)->pMethods->xFetch(real(f), o, n, p);
            };
            methods.xUnfetch = [](sqlite3_file* f, sqlite3_int64 o, void* p) {
                return real(f)->pMethods->xUnfetch(real(f), o, p);
            };
        }
        return methods;
    }

    inline static sqlite3_vfs* base_ = nullptr;
    inline static sqlite3_vfs vfs_{};
};

}  // namespace quorral::test
