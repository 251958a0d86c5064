"""The installation as shipped: the outside services it leaves empty (update
server, cloud hosts, public-address service) are not configured: start-up
says so once, nothing is asked, and no error is logged for them. The install
step lays out exactly an installation, which starts, keeps its data when
installed over, and brings a service unit and device rules that verify."""
import grp
import http.server
import json
import os
import re
import shutil
import signal
import subprocess
import threading
import time
import urllib.request
from pathlib import Path

import pytest
import websocket

from conftest import BUILD_DIR, Gateway, plain_temp_dir, post_command

ROOT = Path(__file__).resolve().parents[2]

PAGE_DATA = re.compile(r'<script type="application/json" id="page-data">(.*?)</script>', re.S)
UNSET = ["updateServerURL is not set: updates are not checked",
         "pelloraHost is not set: no cloud link is made",
         "pelloraHost2 is not set: no cloud link is made for the types 342 and 346",
         "publicIpService is not set: the main page shows the public address as unknown"]


def main_page(token):
    request = urllib.request.Request("http://127.0.0.1/", headers={"Cookie": f"token={token}"})
    with urllib.request.urlopen(request, timeout=20) as reply:
        body = reply.read().decode()
    return json.loads(PAGE_DATA.search(body).group(1)), body


def test_unset_services_are_reported_once_and_never_asked(gateway):
    shipped = json.loads((gateway.dir / "installation.json").read_text())
    assert [shipped[key] for key in ("updateServerURL", "pelloraHost", "pelloraHost2", "publicIpService")] == [""] * 4
    gateway.start("--simulate", "742:12345")
    token = gateway.login()
    assert "Unable to check for updates" in gateway.stdout()
    reply = post_command({"Request": "checkUpdate", "token": token})
    assert (reply["Status"], reply["StatusMessage"]) == ("error", "Unable to check for updates")

    ws = websocket.create_connection("ws://127.0.0.1:8001/", timeout=10)
    ws.send(token)
    pushed = json.loads(ws.recv())
    assert (pushed["Request"], pushed["StatusMessage"]) == ("checkUpdate", "Unable to check for updates")
    ws.close()

    data, body = main_page(token)
    assert data["public_ip"] is None and "unknown" in body
    main_page(token)

    gateway.wait_for_log("12345")
    time.sleep(2)  # the instrument's cloud link would have started by now
    debug = gateway.log()
    assert [debug.count("INFO - " + line) for line in UNSET] == [1] * 4
    assert "Attempting to connect to" not in debug
    errors = gateway.log("error.log")
    for text in ("Error getting IP", "Unexpected error", "update check", "updating download link", "cloud link",
                 "Error in getStatusMessage"):
        assert text not in errors, errors


def test_the_public_address_service_is_asked_over_https_only(gateway):
    asked = []

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            asked.append(self.path)
            self.send_response(200)
            self.send_header("Content-Length", "11")
            self.end_headers()
            self.wfile.write(b"203.0.113.7")

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        path = gateway.dir / "installation.json"
        installation = json.loads(path.read_text())
        installation["publicIpService"] = f"http://127.0.0.1:{server.server_address[1]}/"
        path.write_text(json.dumps(installation))
        gateway.start()
        data, _ = main_page(gateway.login())
        assert data["public_ip"] is None and asked == []
        gateway.wait_for_log("Error getting IP", name="error.log")
    finally:
        server.shutdown()


def test_an_empty_box_name_keeps_the_built_in_one(gateway):
    path = gateway.dir / "installation.json"
    installation = json.loads(path.read_text())
    installation["gatewayHostName"] = ""
    path.write_text(json.dumps(installation))
    gateway.start(env={"GX580_SERIAL": "GX-7"})
    gateway.wait_for_log("Quorral's UI is available at address: http://gx580.local")


# What `cmake --install` lays out: the gateway, its restart helper, the asset
# folder beside them, and the files an administrator puts into /etc.
BUILT_FILES = ["quorral", "restart", "commitID", "buildparams.json"]
SYSTEM_FILES = ["system/systemd/quorral.service", "system/systemd/sudo.conf", "system/udev/60-quorral.rules",
                "system/polkit/60-quorral.rules"]


def install(prefix, *options):
    done = subprocess.run(["cmake", "--install", str(BUILD_DIR), "--prefix", str(prefix), *options],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


def listing(folder):
    return sorted(str(path.relative_to(folder)) for path in folder.rglob("*") if path.is_file())


def install_with_manifest(prefix, destdir=None):
    """Installs as `cmake --install` does and gives the lines of its manifest.
    The build folder's install_manifest.txt is shared by every install from
    it (tests install at the same time): this run's list is written aside."""
    manifest = Path(plain_temp_dir("quorral-manifest-")) / "manifest.txt"
    script = manifest.with_name("install.cmake")
    script.write_text(f'include("{BUILD_DIR}/cmake_install.cmake")\n'
                      f'string(REPLACE ";" "\\n" listed "${{CMAKE_INSTALL_MANIFEST_FILES}}")\n'
                      f'file(WRITE "{manifest}" "${{listed}}")\n')
    env = {**os.environ, "DESTDIR": str(destdir)} if destdir else {k: v for k, v in os.environ.items() if k != "DESTDIR"}
    done = subprocess.run(["cmake", f"-DCMAKE_INSTALL_PREFIX={prefix}", "-P", str(script)], capture_output=True,
                          text=True, env=env)
    assert done.returncode == 0, done.stdout + done.stderr
    lines = manifest.read_text().splitlines()
    shutil.rmtree(manifest.parent)
    return sorted(os.path.normpath(line) for line in lines)


def tree(folder):
    """Every file of a folder with its mode and bytes."""
    return {name: ((folder / name).stat().st_mode, (folder / name).read_bytes()) for name in listing(folder)}


def shipped():
    """The files of the source tree's asset folder, as they lie in an installation (the
    cloud identification text, kept out of the repository, is the installation's own)."""
    return [name for name in listing(ROOT / "assets") if name != "pelloraIdentification.txt"]


@pytest.fixture
def prefix():
    parent = plain_temp_dir("quorral-prefix-")
    yield parent / "quorral"
    for pid in Gateway(folder=parent / "quorral").running_copies():
        os.kill(pid, signal.SIGKILL)
    shutil.rmtree(parent, ignore_errors=True)


def test_an_install_lays_out_the_installation_that_starts_and_keeps_its_data_when_installed_over(prefix):
    install(prefix)
    assert listing(prefix) == sorted(BUILT_FILES + SYSTEM_FILES + shipped())
    assert (prefix / "installation.json").read_text() == (ROOT / "assets" / "installation.json").read_text()
    assert os.access(prefix / "quorral", os.X_OK) and os.access(prefix / "restart", os.X_OK)

    gateway = Gateway(folder=prefix)
    gateway.start("--simulate", "742:12345")
    token = gateway.login()
    assert gateway.post({"Request": "getVersion", "token": token})["Response"]["version"]
    reply = gateway.post({"Request": "setNewPassword", "token": token, "Params": {
        "oldPassword": gateway.default_password(), "newPassword": "Better2pass", "newPassword2": "Better2pass"}})
    assert reply["Status"] == "ok", reply
    token = reply["token"]
    config = gateway.post({"Request": "getConfig", "token": token})["Response"]
    config["ui"]["note"] = "kept"
    assert gateway.post({"Request": "setConfig", "token": token, "Params": config})["Status"] == "ok"
    gateway.wait_until(lambda: len(history(gateway, token)) >= 3, "three seconds of history")
    assert gateway.stop() == 0

    # The administrator's own files, and what the gateway wrote.
    (prefix / "certificates").mkdir()
    (prefix / "certificates" / "cert.pem").write_text("certificate")
    (prefix / "afd").mkdir(exist_ok=True)
    (prefix / "afd" / "L0001.KVL").write_text("a downloaded file")
    installation = json.loads((prefix / "installation.json").read_text())
    installation["gatewayHostName"] = "box.example"
    (prefix / "installation.json").write_text(json.dumps(installation))
    data = [name for name in listing(prefix) if name not in BUILT_FILES + SYSTEM_FILES + shipped()]
    for name in ("config.json", "password", "buffer.db", "database.db", "logs/debug.log", "afd/L0001.KVL",
                 "certificates/cert.pem"):
        assert name in data, data
    before = {name: (prefix / name).read_bytes() for name in data}
    # A program file damaged in the meantime comes back.
    (prefix / "templates" / "login.html").write_text("damaged")
    prefix.chmod(0o1770)  # as the administrator made it for the service's user

    assert "Kept: " + str(prefix / "installation.json") in install(prefix)
    assert json.loads((prefix / "installation.json").read_text()) == installation
    assert prefix.stat().st_mode & 0o7777 == 0o1770
    assert {name: (prefix / name).read_bytes() for name in data} == before
    assert (prefix / "templates" / "login.html").read_text() == (ROOT / "assets" / "templates" / "login.html").read_text()

    gateway.start("--simulate", "742:12345")
    assert gateway.post({"Request": "login", "Params": {"password": gateway.default_password()}})["Status"] == "error"
    token = gateway.post({"Request": "login", "Params": {"password": "Better2pass"}})["Response"]["token"]
    assert gateway.post({"Request": "getConfig", "token": token})["Response"]["ui"]["note"] == "kept"
    assert len(history(gateway, token)) >= 3
    # Deleting the password file brings back the installation's default, at once.
    (prefix / "password").unlink()
    assert gateway.post({"Request": "login", "Params": {"password": gateway.default_password()}})["Status"] == "ok"


def test_a_staged_install_lays_out_the_direct_tree_whose_manifest_lists_every_file(prefix):
    direct = install_with_manifest(prefix)
    # Every file installed is listed, the service unit and the installation file too.
    assert direct == [str(prefix / name) for name in listing(prefix)]
    assert str(prefix / "system/systemd/quorral.service") in direct and str(prefix / "installation.json") in direct
    # Installed over, the kept installation file still belongs to the installation.
    assert install_with_manifest(prefix) == direct

    # A package builder's stage: the same tree under DESTDIR, and nothing beside it.
    stage = plain_temp_dir("quorral-stage-")
    try:
        # Its manifest names each file by its place on the box.
        assert install_with_manifest(prefix, destdir=stage) == direct
        assert listing(stage) == [str((prefix / name).relative_to("/")) for name in listing(prefix)]
        assert tree(stage / prefix.relative_to("/")) == tree(prefix)

        # The box made from that stage: its gateway takes the default password.
        shutil.rmtree(prefix)
        shutil.move(str(stage / prefix.relative_to("/")), str(prefix))
    finally:
        shutil.rmtree(stage)
    gateway = Gateway(folder=prefix)
    gateway.start("--simulate", "742:12345")
    assert gateway.login()
    assert "installation file" not in gateway.log("warning.log")
    assert gateway.stop() == 0

    # Without its installation file the gateway starts, and says why no password opens it.
    (prefix / "installation.json").unlink()
    gateway.start()
    assert (f"No installation file: {prefix / 'installation.json'} (no default password: no login until a "
            "password file exists; no outside services)") in gateway.log("warning.log")
    reply = gateway.post({"Request": "login", "Params": {"password": ""}})
    assert reply["Status"] == "error", reply


def run_readme_block(marker, prefix, etc, stubs):
    """Runs a block of the README as root would, with the installation in
    `prefix`, /etc in `etc`, and stubs for the system's tools (each records
    its arguments); the real /etc is read-only meanwhile."""
    block = readme_block(marker).replace("/opt/quorral", str(prefix)).replace("/etc/", f"{etc}/")
    record = etc.parent / "calls"
    bin_dir = etc.parent / "bin"
    bin_dir.mkdir(exist_ok=True)
    for name in stubs:
        (bin_dir / name).write_text(f'#!/bin/sh\necho "{name} $*" >> {record}\n')
        (bin_dir / name).chmod(0o755)
    guard = 'mount --make-rprivate / && mount --bind /etc /etc && mount -o remount,bind,ro /etc && exec bash -e -c "$0"'
    done = subprocess.run(["unshare", "-m", "sh", "-c", guard, block], capture_output=True, text=True,
                          env={**os.environ, "PATH": f"{bin_dir}:{os.environ['PATH']}"})
    assert done.returncode == 0, done.stdout + done.stderr
    calls = record.read_text().splitlines() if record.exists() else []
    record.unlink(missing_ok=True)
    return calls


def test_uninstalling_removes_the_program_and_its_system_files_and_keeps_the_data_unless_asked(prefix, tmp_path):
    installed = install_with_manifest(prefix)
    etc = tmp_path / "etc"
    # What the README's installation put into /etc, with a drop-in and the sudoers line.
    placed = {"systemd/system/quorral.service": "system/systemd/quorral.service",
              "udev/rules.d/60-quorral.rules": "system/udev/60-quorral.rules",
              "polkit-1/rules.d/60-quorral.rules": "system/polkit/60-quorral.rules"}
    for target, source in placed.items():
        (etc / target).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(prefix / source, etc / target)
    (etc / "systemd/system/quorral.service.d").mkdir()
    (etc / "systemd/system/quorral.service.d/override.conf").write_text("[Service]\n")
    (etc / "sudoers.d").mkdir()
    (etc / "sudoers.d/quorral").write_text("quorral ALL=(root) NOPASSWD: /x/updater\n")
    (etc / "systemd/system/other.service").write_text("[Service]\n")

    gateway = Gateway(folder=prefix)
    gateway.start("--simulate", "742:12345")
    gateway.login()
    assert gateway.stop() == 0
    (prefix / "pelloraIdentification.txt").write_text("the installation's own")
    data = sorted(set(listing(prefix)) - {str(Path(line).relative_to(prefix)) for line in installed})
    assert "buffer.db" in data and "logs/debug.log" in data

    calls = run_readme_block("operations: uninstall", prefix, etc, ["systemctl", "udevadm", "userdel"])
    assert calls == ["systemctl disable --now quorral", "systemctl daemon-reload", "udevadm control --reload"]
    # Of /etc only what is not the gateway's; of the installation its data and its settings.
    assert listing(etc) == ["systemd/system/other.service"]
    assert listing(prefix) == sorted(data + ["installation.json"])

    calls = run_readme_block("operations: uninstall data", prefix, etc, ["userdel"])
    assert calls == ["userdel --remove quorral"] and not prefix.exists()


def history(gateway, token):
    """The seconds of the history with a reading."""
    reply = gateway.post({"Request": "getResultsHistory", "token": token, "Params": {"period": 3600}})
    if not reply["Response"] or not reply["Response"][0]["results"]:
        return []
    return [value for value in reply["Response"][0]["results"][0]["values"] if value is not None]


def unit_settings(text):
    """The unit's settings as {section: {key: [values]}}."""
    sections, section = {}, None
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith(("#", ";")):
            continue
        if line.startswith("["):
            section = sections.setdefault(line.strip("[]"), {})
        else:
            key, _, value = line.partition("=")
            section.setdefault(key.strip(), []).append(value.strip())
    return sections


def test_the_service_unit_runs_the_installation_from_its_folder_and_verifies(prefix):
    install(prefix)
    unit = prefix / "system" / "systemd" / "quorral.service"
    service = unit_settings(unit.read_text())["Service"]
    assert service["ExecStart"] == [str(prefix / "quorral")] and service["WorkingDirectory"] == [str(prefix)]
    assert service["KillMode"] == ["process"] and service["Restart"] == ["on-failure"]
    assert service["User"] == ["quorral"] and service["AmbientCapabilities"] == ["CAP_NET_BIND_SERVICE"]
    # The groups the device rule gives the instruments and the serial adapter.
    rule_groups = set(re.findall(r'GROUP="([^"]+)"', (prefix / "system" / "udev" / "60-quorral.rules").read_text()))
    assert rule_groups == set(service["SupplementaryGroups"][0].split())

    done = subprocess.run(["systemd-analyze", "verify", str(unit)], capture_output=True, text=True)
    if done.returncode != 0 and "Failed to" in done.stderr and "quorral.service" not in done.stderr:
        pytest.skip("systemd-analyze cannot run here: " + done.stderr)
    # Unknown keys and misspelt values are only warned about: no output at all.
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "")


# The settings that give a service with a user of its own the no-new-privileges
# flag, whatever NoNewPrivileges= says.
IMPLY_NO_NEW_PRIVILEGES = ["DynamicUser", "LockPersonality", "MemoryDenyWriteExecute", "PrivateDevices",
                           "ProtectClock", "ProtectHostname", "ProtectKernelLogs", "ProtectKernelModules",
                           "ProtectKernelTunables", "RestrictAddressFamilies", "RestrictFileSystems",
                           "RestrictNamespaces", "RestrictRealtime", "RestrictSUIDSGID", "SystemCallArchitectures",
                           "SystemCallFilter", "SystemCallLog"]


def merged(service, drop_in):
    """A unit's [Service] settings with a drop-in's over them (an empty
    assignment resets a list)."""
    out = {key: list(values) for key, values in service.items()}
    for key, values in drop_in.items():
        for value in values:
            out[key] = [] if value == "" else out.get(key, []) + [value]
    return out


def exposure(unit, root=None):
    """systemd's exposure figure of a unit file (with the drop-ins under `root`)."""
    command = ["systemd-analyze", "security", "--offline=true", "--no-pager"]
    command += [f"--root={root}", unit.name] if root else [str(unit)]
    done = subprocess.run(command, capture_output=True, text=True)
    found = re.search(r"Overall exposure level for \S+: ([\d.]+)", done.stdout)
    assert found, done.stdout + done.stderr
    return float(found.group(1))


def test_the_service_unit_runs_the_gateway_in_a_sandbox_and_its_drop_in_lets_sudo_raise(prefix, tmp_path):
    install(prefix)
    unit = prefix / "system" / "systemd" / "quorral.service"
    service = unit_settings(unit.read_text())["Service"]
    assert exposure(unit) <= 5.0
    # Its folders writable in a read-only system; the instruments' and the
    # serial adapter's devices; one capability, no privileges gained.
    assert service["ProtectSystem"] == ["strict"] and service["ReadWritePaths"] == [str(prefix)]
    assert service["StateDirectory"] == ["quorral"]  # /var/lib/quorral, the home with the update folder
    assert service["DevicePolicy"] == ["closed"]
    assert service["DeviceAllow"] == ["char-usb_device rw", "char-ttyUSB rw"]
    assert service["CapabilityBoundingSet"] == service["AmbientCapabilities"] == ["CAP_NET_BIND_SERVICE"]
    assert service["NoNewPrivileges"] == ["yes"]
    assert set(service["RestrictAddressFamilies"][0].split()) == {"AF_INET", "AF_INET6", "AF_UNIX", "AF_NETLINK"}

    # The drop-in for a user with a sudoers line: sudo raises the updater
    # and the Wi-Fi key query only without the flag and its implying settings.
    drop_in = prefix / "system" / "systemd" / "sudo.conf"
    lifted = merged(service, unit_settings(drop_in.read_text())["Service"])
    assert lifted["NoNewPrivileges"][-1:] == ["no"] and lifted["CapabilityBoundingSet"][-1:] == ["~"]
    still = {key: lifted[key] for key in IMPLY_NO_NEW_PRIVILEGES if lifted.get(key, [])[-1:] not in ([], ["no"])}
    assert still == {}
    for kept in ("ProtectSystem", "ReadWritePaths", "StateDirectory", "PrivateTmp", "ProtectHome", "DevicePolicy",
                 "DeviceAllow", "KillMode", "User"):
        assert lifted[kept] == service[kept], kept
    root = tmp_path / "root"
    (root / "etc/systemd/system/quorral.service.d").mkdir(parents=True)
    shutil.copy2(unit, root / "etc/systemd/system")
    shutil.copy2(drop_in, root / "etc/systemd/system/quorral.service.d")
    assert exposure(root / "etc/systemd/system/quorral.service", root) > exposure(unit)


# The unit's restrictions where systemd does not run the gateway: a mount
# namespace whose system is read-only but for the installation folder and
# the service user's home, a /tmp of its own, homes hidden, a /dev with the
# standard pseudo devices and only the instruments' and serial adapters'
# nodes, the service's user and groups, the one capability, no new
# privileges, its file mask. Arguments: the folder, the home, the user id,
# the group ids; then the command.
SERVICE_RESTRICTIONS = r"""
set -eu
folder=$1 home=$2 user=$3 groups=$4; shift 4
mount --make-rprivate /
# A /tmp of its own, with the installation and the home at their places.
mount --bind /tmp /mnt
mount -t tmpfs -o mode=1777 tmpfs /tmp
mkdir -p "$folder" "$home"
mount --bind "/mnt/${folder#/tmp/}" "$folder"
mount --bind "/mnt/${home#/tmp/}" "$home"
umount -l /mnt
for hidden in /home /root /run/user; do
  if [ -d "$hidden" ]; then mount -t tmpfs -o ro,mode=000 tmpfs "$hidden"; fi
done
# The standard pseudo devices, pseudo-terminals, and the USB and serial adapters' nodes.
mount --bind /dev /mnt
mount -t tmpfs -o mode=755 tmpfs /dev
mknod -m 666 /dev/null c 1 3
mknod -m 666 /dev/zero c 1 5
mknod -m 666 /dev/full c 1 7
mknod -m 666 /dev/random c 1 8
mknod -m 666 /dev/urandom c 1 9
mknod -m 666 /dev/tty c 5 0
mkdir /dev/pts /dev/shm
mount -t devpts -o newinstance,ptmxmode=0666,mode=620 devpts /dev/pts
ln -s pts/ptmx /dev/ptmx
mount -t tmpfs -o mode=1777 tmpfs /dev/shm
if [ -d /mnt/bus/usb ]; then mkdir -p /dev/bus/usb && mount --bind /mnt/bus/usb /dev/bus/usb; fi
for serial in /mnt/ttyUSB*; do
  if [ -e "$serial" ]; then touch "/dev/${serial#/mnt/}" && mount --bind "$serial" "/dev/${serial#/mnt/}"; fi
done
umount -l /mnt
# Everything else read-only, /proc/sys and /sys (the control groups) too.
mount --bind /proc/sys /proc/sys
keep="^(/tmp|$folder|$home|/dev|/proc)(/|$)"
for point in $(awk '{print $5}' /proc/self/mountinfo | sort -u); do
  if [ "$point" != /proc/sys ] && printf '%s\n' "$point" | grep -Eq "$keep"; then continue; fi
  mount -o remount,bind,ro "$point"
done
for probe in / /etc /usr /var /var/lib /sys/fs/cgroup; do
  if touch "$probe/.quorral-probe" 2>/dev/null; then
    rm -f "$probe/.quorral-probe"
    echo "$probe is writable" >&2
    exit 3
  fi
done
umask 0027
export HOME="$home"
cd "$folder"  # the working folder, entered within the new mounts
exec setpriv --reuid="$user" --regid="$user" --groups="$groups" --inh-caps=-all,+net_bind_service \
  --ambient-caps=-all,+net_bind_service --bounding-set=-all,+net_bind_service --no-new-privs -- "$@"
"""


def syscall_set(name):
    """The system calls of a systemd group (@system-service …), its groups expanded."""
    done = subprocess.run(["systemd-analyze", "syscall-filter", name], capture_output=True, text=True, check=True)
    calls = set()
    for line in done.stdout.splitlines()[1:]:
        entry = line.strip()
        if entry.startswith("@"):
            calls |= syscall_set(entry)
        elif entry and not entry.startswith("#"):
            calls.add(entry)
    return calls


def test_the_gateway_under_the_units_restrictions_writes_its_folder_opens_its_ports_and_reaches_its_devices(prefix):
    install(prefix)
    nobody = 65534
    groups = ",".join(str(grp.getgrnam(name).gr_gid) for name in ("plugdev", "dialout"))
    # As the README lays it out: the folder root's and the service group's, sticky.
    prefix.parent.chmod(0o755)
    os.chown(prefix, 0, nobody)
    prefix.chmod(0o1770)
    home = prefix.parent / "home"
    home.mkdir()
    os.chown(home, nobody, nobody)

    gateway = Gateway(folder=prefix)
    # The system call filter and the socket families, which need systemd's
    # seccomp, are checked against the calls the gateway makes (strace).
    trace = home / "trace.txt"
    gateway._wrap = ["unshare", "-m", "sh", "-c", SERVICE_RESTRICTIONS, "_", str(prefix), str(home), str(nobody),
                     groups, "strace", "-f", "-qq", "-o", str(trace)]
    # (The test build's leak check cannot run under strace.)
    gateway.start("--simulate", "742:12345,meteo:00123", wait_for=None, env={"ASAN_OPTIONS": "detect_leaks=0"})
    gateway.wait_for_log("Quorral is ready!", timeout=60)
    (pid,) = gateway.running_copies()
    assert os.stat(f"/proc/{pid}").st_uid == nobody
    # Its ports, port 80 by the one capability.
    with urllib.request.urlopen("http://127.0.0.1:80/ready", timeout=10) as reply:
        assert reply.read() == b"Quorral is ready"
    token = gateway.login()
    ws = websocket.create_connection("ws://127.0.0.1:8001/", timeout=10)
    ws.send(token)
    assert json.loads(ws.recv())["Request"] == "checkUpdate"
    ws.close()
    # Its folder: settings, password, history and logs; the update folder in its home.
    reply = gateway.post({"Request": "setNewPassword", "token": token, "Params": {
        "oldPassword": gateway.default_password(), "newPassword": "Better2pass", "newPassword2": "Better2pass"}})
    assert reply["Status"] == "ok", reply
    token = reply["token"]
    config = gateway.post({"Request": "getConfig", "token": token})["Response"]
    config["ui"]["note"] = "written"
    assert gateway.post({"Request": "setConfig", "token": token, "Params": config})["Status"] == "ok"
    assert json.loads((prefix / "config.json").read_text())["ui"]["note"] == "written"
    assert (prefix / "password").stat().st_uid == nobody
    assert (home / ".local/share/Quorral/update").is_dir()
    gateway.wait_until(lambda: len(history(gateway, token)) >= 3, "three seconds of history")

    # Its devices: the instrument, and the weather station behind its serial device node.
    def reported():
        reply = gateway.post({"Request": "getResults", "Params": {}, "token": token})
        serials = {entry["serial"]: entry for entry in reply.get("Response") or []}
        return "12345" in serials and serials.get("00123", {}).get("status") not in (None, "error")
    gateway.wait_until(reported, "results of the instrument and the weather station", timeout=90)
    for name in ("logs/debug.log", "buffer.db", "config.json"):
        assert (prefix / name).stat().st_mode & 0o007 == 0, name  # UMask=0027
    errors = gateway.log("error.log")
    assert "Read-only file system" not in errors and "Permission denied" not in errors, errors
    os.kill(pid, signal.SIGINT)  # strace then ends with the gateway's status
    assert gateway.proc.wait(timeout=30) == 0, gateway.stdout()[-3000:]

    text = trace.read_text()
    unit = unit_settings((prefix / "system/systemd/quorral.service").read_text())["Service"]
    allowed = set()
    for entry in unit["SystemCallFilter"]:
        allowed = allowed - syscall_set(entry[1:]) if entry.startswith("~") else allowed | syscall_set(entry)
    # fchown only keeps a replaced file's owner, and its refusal is ignored.
    made = set(re.findall(r"^\d+ +([a-z0-9_]+)\(", text, re.M)) - {"fchown"}
    assert "openat" in made and made - allowed == set()
    families = set(re.findall(r"\bsocket\((AF_[A-Z0-9]+)", text))
    assert "AF_INET" in families and families - set(unit["RestrictAddressFamilies"][0].split()) == set()


def test_the_gateway_box_unit_fix_finds_nothing_to_change_in_the_shipped_unit(prefix, tmp_path):
    install(prefix)
    units = tmp_path / "units"
    units.mkdir()
    shipped_unit = (prefix / "system" / "systemd" / "quorral.service").read_bytes()
    gateway = Gateway(folder=prefix)
    # On the box the gateway looks at /etc/systemd/system/quorral.service:
    # here a folder of ours takes that place in a mount namespace of its own.
    gateway._wrap = ["unshare", "-m", "sh", "-c", 'mount --bind "$0" /etc/systemd/system && exec "$@"', str(units)]
    for unit, changed in ((shipped_unit, False), (shipped_unit.replace(b"KillMode=process\n", b""), True)):
        (units / "quorral.service").write_bytes(unit)
        gateway.start(env={"GX580_SERIAL": "GX-7"})
        assert gateway.stop() == 0
        assert "no service file found" not in gateway.stdout()
        assert ((units / "quorral.service").read_bytes() != unit) == changed
    # The unit without the line got it where the shipped one has it.
    assert (units / "quorral.service").read_bytes().replace(b"KillMode=process\n", b"") == \
        shipped_unit.replace(b"KillMode=process\n", b"")


def test_the_restart_rule_lets_the_service_user_restart_its_own_unit_only(prefix):
    install(prefix, "--component", "system")
    rule = (prefix / "system" / "polkit" / "60-quorral.rules").read_text()
    # polkit runs the rule's JavaScript; node runs it the same way here.
    script = """
const rule = require("fs").readFileSync(0, "utf8");
const rules = [];
const polkit = { addRule: (f) => rules.push(f), Result: { YES: "yes", NOT_HANDLED: null } };
new Function("polkit", rule)(polkit);
const ask = ([id, unit, verb, user]) =>
  rules.map((f) => f({ id, lookup: (k) => ({ unit, verb })[k] }, { user })).find((r) => r) || "no";
const cases = JSON.parse(process.argv[1]);
console.log(JSON.stringify(cases.map(ask)));
"""
    cases = [["org.freedesktop.systemd1.manage-units", "quorral.service", "restart", "quorral"],
             ["org.freedesktop.systemd1.manage-units", "quorral.service", "stop", "quorral"],
             ["org.freedesktop.systemd1.manage-units", "ssh.service", "restart", "quorral"],
             ["org.freedesktop.systemd1.manage-units", "quorral.service", "restart", "guest"],
             ["org.freedesktop.systemd1.manage-unit-files", "quorral.service", "restart", "quorral"]]
    done = subprocess.run(["node", "-e", script, json.dumps(cases)], input=rule, capture_output=True, text=True,
                          check=True)
    assert json.loads(done.stdout) == ["yes", "no", "no", "no", "no"]


# One entry of a udev rule: KEY or KEY{attribute}, an operator, a quoted value.
UDEV_ENTRY = re.compile(r'\s*([A-Z]+)(?:\{([^}]+)\})?\s*(==|!=|\+=|-=|:=|=)\s*"([^"]*)"\s*(?:,|$)')
UDEV_MATCH_KEYS = {"SUBSYSTEM", "SUBSYSTEMS", "ATTR", "ATTRS", "ENV", "KERNEL", "ACTION"}
UDEV_ASSIGN_KEYS = {"MODE", "GROUP", "OWNER", "TAG"}


def udev_rules(text):
    """The rules of a rules file as lists of (key, attribute, operator,
    value), checked as udev reads them: every entry well-formed, matches
    with == or !=, assignments with =, +=, -= or :=."""
    rules = []
    for number, line in enumerate(text.splitlines(), 1):
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        entries, pos = [], 0
        while pos < len(line):
            entry = UDEV_ENTRY.match(line, pos)
            assert entry and entry.end() > pos, f"line {number}: cannot read {line[pos:]!r}"
            key, attribute, op, value = entry.groups()
            known = UDEV_MATCH_KEYS if op in ("==", "!=") else UDEV_ASSIGN_KEYS | {"ENV"}
            assert key in known, f"line {number}: {key} cannot take {op}"
            assert (attribute is not None) == (key in ("ATTR", "ATTRS", "ENV")), f"line {number}: {key}"
            entries.append((key, attribute, op, value))
            pos = entry.end()
        rules.append(entries)
    return rules


def test_the_device_rule_gives_the_instruments_and_the_serial_adapter_to_the_services_groups(prefix):
    install(prefix, "--component", "system")
    text = (prefix / "system" / "udev" / "60-quorral.rules").read_text()
    assert text == (ROOT / "packaging" / "udev" / "60-quorral.rules").read_text()
    if shutil.which("udevadm") and subprocess.run(["udevadm", "verify", "--help"], capture_output=True).returncode == 0:
        done = subprocess.run(["udevadm", "verify", str(prefix / "system" / "udev" / "60-quorral.rules")],
                              capture_output=True, text=True)
        assert done.returncode == 0, done.stdout + done.stderr
    given = {}
    for rule in udev_rules(text):
        matches = {(key, attribute): value for key, attribute, op, value in rule if op == "=="}
        assigned = {key: value for key, attribute, op, value in rule if op == "="}
        given[(matches.get(("SUBSYSTEM", None)), matches.get(("ATTR", "idVendor")) or
               matches.get(("ATTRS", "idVendor")), matches.get(("ATTRS", "idProduct")))] = assigned
    assert given == {("usb", "0017", None): {"MODE": "0660", "GROUP": "plugdev"},
                     ("tty", "0403", "6001"): {"MODE": "0660", "GROUP": "dialout"}}
    # A malformed rule is caught.
    with pytest.raises(AssertionError):
        udev_rules('SUBSYSTEM="usb", ATTR{idVendor}=="0017", GROUP="plugdev"\n')
    with pytest.raises(AssertionError):
        udev_rules('SUBSYSTEM=="usb", ATTR{idVendor}=="0017", GROUP=plugdev\n')


def readme_block(marker):
    (block,) = re.findall(r"<!-- " + marker + r" -->\n```sh\n(.*?)```", (ROOT / "README.md").read_text(), re.S)
    return block


def rows(database):
    """The history rows in a database file (0 while its table is only in the
    write-ahead log), after a check of the whole file."""
    done = subprocess.run(["sqlite3", str(database), "pragma integrity_check; select count(*) from sqlite_schema "
                           "where name = 'buffer';"], capture_output=True, text=True, check=True)
    check, tables = done.stdout.split()
    assert check == "ok", done.stdout
    if tables == "0":
        return 0
    done = subprocess.run(["sqlite3", str(database), "select count(*) from buffer"], capture_output=True, text=True,
                          check=True)
    return int(done.stdout)


def test_the_documented_backup_takes_every_row_of_a_running_gateway(prefix, tmp_path):
    install(prefix)
    gateway = Gateway(folder=prefix)
    gateway.start("--simulate", "742:1,568:2")
    token = gateway.login()
    gateway.post({"Request": "setNewPassword", "token": token, "Params": {
        "oldPassword": gateway.default_password(), "newPassword": "Better2pass", "newPassword2": "Better2pass"}})
    gateway.wait_until(lambda: rows(prefix / "buffer.db") >= 8, "eight rows of history")
    plain = tmp_path / "plain.db"
    shutil.copy2(prefix / "buffer.db", plain)
    before = rows(prefix / "buffer.db")

    backups = tmp_path / "backups"
    block = readme_block("operations: backup").replace("/opt/quorral", str(prefix)).replace(
        "/var/backups/quorral", str(backups))
    done = subprocess.run(["bash", "-e", "-c", block], capture_output=True, text=True,
                          preexec_fn=lambda: os.umask(0o022))  # a shell's usual mask
    assert done.returncode == 0, done.stdout + done.stderr
    assert gateway.proc.poll() is None
    # The rows since the last checkpoint are only in the write-ahead log: a
    # plain copy of the file lacks them, the backup has them.
    assert rows(backups / "buffer.db") >= before > rows(plain)
    subprocess.run(["sqlite3", str(backups / "database.db"), "pragma integrity_check"], check=True,
                   capture_output=True)
    for name in ("password", "installation.json"):
        assert (backups / name).read_bytes() == (prefix / name).read_bytes()
    # No copy is open to more than its original (the gateway keeps the
    # databases 0640, the password 0600), nor the folder to others.
    assert backups.stat().st_mode & 0o077 == 0
    for name in listing(backups):
        original, copy = ((folder / name).stat().st_mode & 0o777 for folder in (prefix, backups))
        assert copy & ~original == 0, (name, oct(original), oct(copy))
