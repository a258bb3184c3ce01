#!/usr/bin/env python3
"""Starts the staged server the way its unit does, without systemd: the unit's Environment=
lines with %S and %t pointing into a temporary directory, the environment file, the state and
runtime directories created as systemd creates them (and their parents read-only, as
ProtectSystem=strict leaves them), the unit's UMask= and ExecStart=, an unprivileged account.
Checks that the server keeps its data in the state directory and its sockets in the runtime
directory (where the proxy is told to connect), that only its account may use the sockets, that
an environment file cannot switch it to dev mode, and that it stops on KillSignal= within
TimeoutStopSec=. As for Type=notify, it hands the server a NOTIFY_SOCKET and counts it started on
READY=1, when its socket must answer at once, and expects STOPPING=1 after KillSignal=.
Usage: unit_environment_test.py CMAKE BUILD_DIR"""

import os
import re
import shlex
import signal
import socket
import subprocess
import sys
import tempfile
import time

from staging import setting, stage_install, unit_settings

# Lines an operator might put into /etc/default/orvo_roduzoriri.
OPERATOR_LINES = "ORVO_LOG=info\nCOLLAB_AUTH_MODE=dev\n"
UNPRIVILEGED_UID = 65534  # nobody, when the test runs as root


def expand(value, specifiers):
    def replace(match):
        if match.group(1) not in specifiers:
            raise ValueError(f"specifier %{match.group(1)} in {value!r} is not emulated here")
        return specifiers[match.group(1)]
    return re.sub(r"%(.)", replace, value)


def environment_file_lines(path):
    with open(path, encoding="utf-8") as lines:
        for line in lines:
            line = line.strip()
            if line and line[0] not in "#;":
                yield line


def seconds(text):
    match = re.fullmatch(r"(\d+)\s*(s|sec|min)?", text)
    if not match:
        raise ValueError(f"unsupported time span {text!r}")
    return int(match.group(1)) * (60 if match.group(2) == "min" else 1)


def http_get(socket_path, target):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as client:
        client.settimeout(10)
        client.connect(socket_path)
        client.sendall(f"GET {target} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"
                       .encode())
        answer = b""
        while chunk := client.recv(65536):
            answer += chunk
    return answer.decode(errors="replace")


def notify_socket(path, uid):
    """The datagram socket systemd gives a Type=notify service, writable by its account."""
    manager = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    manager.bind(path)
    os.chown(path, uid, -1)
    return manager


def next_notice(manager, timeout):
    manager.settimeout(timeout)
    try:
        return manager.recv(4096).decode(errors="replace")
    except socket.timeout:
        return None


def main():
    cmake, build_dir = sys.argv[1:3]
    problems = []
    with tempfile.TemporaryDirectory(prefix="orvo-env-") as tmp:
        root = os.path.join(tmp, "root")
        settings = unit_settings(stage_install(cmake, build_dir, root))
        state_base, runtime_base = os.path.join(tmp, "state"), os.path.join(tmp, "run")
        specifiers = {"S": state_base, "t": runtime_base, "%": "%"}

        # Sanitizer builds: the server's account may not write the report files the options
        # name, so its reports go to its output, which a failure prints.
        env = {name: ":".join(o for o in value.split(":") if not o.startswith("log_path="))
               for name, value in os.environ.items() if name.endswith("SAN_OPTIONS")}
        for key, value in settings:
            if key == "Environment":
                env.update(a.split("=", 1) for a in shlex.split(expand(value, specifiers)))
        env_file = setting(settings, "EnvironmentFile").lstrip("-")
        staged_env_file = root + env_file
        with open(staged_env_file, "a", encoding="utf-8") as lines:
            lines.write(OPERATOR_LINES)
        env.update(line.split("=", 1) for line in environment_file_lines(staged_env_file))

        # As root the server gets an account of its own, as under systemd; otherwise it runs as
        # the caller, for whom the read-only parents hold just the same.
        as_root = os.getuid() == 0
        uid = UNPRIVILEGED_UID if as_root else os.getuid()
        gid = UNPRIVILEGED_UID if as_root else os.getgid()
        account = {"user": uid, "group": gid, "extra_groups": []} if as_root else {}
        state_dir = os.path.join(state_base, setting(settings, "StateDirectory"))
        runtime_dir = os.path.join(runtime_base, setting(settings, "RuntimeDirectory"))
        for path, mode_key in ((state_dir, "StateDirectoryMode"),
                               (runtime_dir, "RuntimeDirectoryMode")):
            os.makedirs(path)
            os.chmod(path, int(setting(settings, mode_key) or "0755", 8))
            os.chown(path, uid, gid)
        if setting(settings, "Type") != "notify":
            problems.append(f"Type={setting(settings, 'Type')}: the server tells systemd when it "
                            "is ready, which only Type=notify waits for")
        manager = notify_socket(os.path.join(tmp, "notify"), uid)
        env["NOTIFY_SOCKET"] = manager.getsockname()
        for base in (state_base, runtime_base, tmp):
            os.chmod(base, 0o555)

        command = shlex.split(setting(settings, "ExecStart"))
        command[0] = root + command[0]
        umask = int(setting(settings, "UMask"), 8)
        log_path = os.path.join(tmp, "server.log")
        rpc_socket = os.path.join(runtime_dir, "rpc.sock")
        with open(log_path, "wb") as log:
            server = subprocess.Popen(command, env=env, stdout=log, stderr=subprocess.STDOUT,
                                      umask=umask, **account)
        try:
            notice = next_notice(manager, 30)
            if notice != "READY=1":
                problems.append(f"first notice {notice!r}, expected 'READY=1' "
                                f"(server exit status {server.poll()})")
            if os.path.exists(rpc_socket):
                answer = http_get(rpc_socket, "/health")
                if not answer.startswith("HTTP/1.1 200"):
                    problems.append(f"GET /health on {rpc_socket}: {answer[:200]!r}")
                for name in ("rpc.sock", "events.sock", "metrics.sock"):
                    mode = os.stat(os.path.join(runtime_dir, name)).st_mode & 0o777
                    if mode & 0o077:
                        problems.append(f"{name} has mode {mode:04o}, open beyond the server's account")
                database = os.path.join(state_dir, "orvo/var/data/orvo_roduzoriri/collab.db")
                if not os.path.isfile(database):
                    problems.append(f"no database at {database}")
            else:
                problems.append(f"no socket at {rpc_socket} (server exit status {server.poll()})")
        finally:
            stop_timeout = seconds(setting(settings, "TimeoutStopSec"))
            kill_signal = getattr(signal, setting(settings, "KillSignal"))
            started = time.monotonic()
            if server.poll() is None:
                server.send_signal(kill_signal)
                if (notice := next_notice(manager, stop_timeout)) != "STOPPING=1":
                    problems.append(f"notice {notice!r} after {kill_signal.name}, "
                                    "expected 'STOPPING=1'")
                try:
                    status = server.wait(timeout=stop_timeout)
                    # systemd counts a clean exit and death by its KillSignal= as success alike.
                    if status not in (0, -kill_signal):
                        problems.append(f"exit status {status} after {kill_signal.name}")
                except subprocess.TimeoutExpired:
                    server.kill()
                    server.wait()
                    problems.append(f"still running {stop_timeout} s after {kill_signal.name}")
            stop_seconds = time.monotonic() - started
            for base in (state_base, runtime_base, tmp):
                os.chmod(base, 0o755)
            manager.close()
        with open(log_path, encoding="utf-8", errors="replace") as log:
            output = log.read()
        if "Auth mode: proxy" not in output:
            problems.append("the log has no 'Auth mode: proxy' line")
    for problem in problems:
        print(f"FAIL: {problem}")
    if problems:
        print("server output:\n" + output)
        return 1
    print(f"served from the unit's directories; stopped in {stop_seconds:.2f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
