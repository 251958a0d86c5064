"""Writes a store catalogue of many rows for bench/file_list.sh: four
instruments, most rows stored copies, some deleted, failed or in transfer.

    file_list_catalogue.py DATABASE ROWS STORE_FOLDER
"""
import os
import sqlite3
import sys

path, rows, folder = sys.argv[1], int(sys.argv[2]), sys.argv[3]
db = sqlite3.connect(path)
db.executescript("""
CREATE TABLE IF NOT EXISTS file (id INTEGER PRIMARY KEY AUTOINCREMENT, onDevicePath TEXT NOT NULL, date_created TEXT NOT NULL, device_serial TEXT NOT NULL, deviceType TEXT NOT NULL, afdPath TEXT UNIQUE NOT NULL, onDeviceSize INTEGER NOT NULL, status TEXT NOT NULL, dateDownloaded TEXT, fileAddressOnDevice INTEGER NOT NULL, fileDiskOnDevice INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS syncdate (id INTEGER PRIMARY KEY AUTOINCREMENT, device_serial TEXT NOT NULL UNIQUE, lastSyncDate TEXT, lastAutoFileDownloadedDate TEXT);
CREATE TABLE IF NOT EXISTS userRequestedFile (id INTEGER PRIMARY KEY AUTOINCREMENT, device_serial TEXT NOT NULL, path TEXT NOT NULL);
""")
statuses = ["downloaded"]*6 + ["deleted", "failed", "downloaded", "downloading"]
def gen():
    for i in range(rows):
        serial = str(12340 + i % 4); n = i // 4
        name = "/L%03d/M%06d.WAV" % (n // 1000, n)
        created = "2024-%02d-%02d %02d:%02d:%02d" % (1 + n % 12, 1 + n % 28, n % 24, n % 60, (n * 7) % 60)
        downloaded = "2024-%02d-%02d %02d:%02d:%02d.%06d" % (1 + n % 12, 1 + n % 28, n % 24, (n + 1) % 60, (n * 7) % 60, (n * 37) % 1000000)
        st = statuses[i % 10]
        yield (name, created, serial, "742", 1000000 + n * 13, st, os.path.join(folder, serial) + name + "_" + created,
               downloaded if st in ("downloaded", "deleted") else None, 2 + n, 0)
db.executemany("INSERT INTO file (onDevicePath, date_created, device_serial, deviceType, onDeviceSize, status, afdPath, dateDownloaded, fileAddressOnDevice, fileDiskOnDevice) VALUES (?,?,?,?,?,?,?,?,?,?)", gen())
for s in range(4):
    db.execute("INSERT INTO syncdate (device_serial, lastSyncDate) VALUES (?, ?)", (str(12340 + s), "2024-06-01 10:00:00.123456"))
db.commit()
