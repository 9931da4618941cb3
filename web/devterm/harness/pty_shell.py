#!/usr/bin/env python3
"""Runs a shell on a pseudo-terminal for the local harness.

stdin bytes go to the terminal, terminal output comes out on stdout, and
lines "COLS ROWS" on fd 3 resize it. Exits with the shell's exit status.
"""
import fcntl
import os
import pty
import select
import struct
import sys
import termios


def set_size(fd, cols, rows):
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))


def main():
    cols, rows = int(sys.argv[1]), int(sys.argv[2])
    argv = sys.argv[3:] or ["/bin/bash", "--noprofile", "--norc", "-i"]
    pid, master = pty.fork()
    if pid == 0:
        os.execvpe(argv[0], argv, os.environ)
    set_size(master, cols, rows)
    ctl = os.fdopen(3, "rb", buffering=0)
    inputs = [master, 0, ctl]
    pending = b""
    while True:
        try:
            ready, _, _ = select.select(inputs, [], [])
        except InterruptedError:
            continue
        if master in ready:
            try:
                data = os.read(master, 65536)
            except OSError:
                data = b""
            if not data:
                break
            os.write(1, data)
        if 0 in ready:
            data = os.read(0, 65536)
            if not data:
                inputs.remove(0)
            else:
                os.write(master, data)
        if ctl in ready:
            data = ctl.read(4096)
            if not data:
                inputs.remove(ctl)
            else:
                pending += data
                while b"\n" in pending:
                    line, pending = pending.split(b"\n", 1)
                    c, r = line.split()
                    set_size(master, int(c), int(r))
                    os.kill(pid, 28)  # SIGWINCH
    _, status = os.waitpid(pid, 0)
    sys.exit(os.waitstatus_to_exitcode(status) & 0xFF)


if __name__ == "__main__":
    main()
