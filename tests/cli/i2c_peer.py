"""A small program that talks to the chip on an i2c-dev node directly
(open, I2C_SLAVE, plain write and read, I2C_RDWR), as any other program on a
board would: the command-line tests run several of these, one after another
or at the same time, under `velorin sim --`.

    i2c_peer.py NODE write REG BYTE...     one write transaction
    i2c_peer.py NODE read REG COUNT        a combined read; prints the bytes in hex
    i2c_peer.py NODE reset                 the chip's system reset; prints when (monotonic s)
    i2c_peer.py NODE wait                  reads CHIP_ID until it answers; prints the errno
                                           of the first failure (0: none) and when it answered
    i2c_peer.py NODE ids COUNT             COUNT reads of the four identity bytes; prints "ok"
    i2c_peer.py NODE linger FILE           answers once, writes "ready" to FILE, then reads
                                           until a read fails and writes its errno name to FILE
    i2c_peer.py NODE power-cycle [PATH]    velorin_sim_shared_power_cycle(PATH) of the C
                                           interface (NULL without PATH); prints its result
                                           and errno name
"""

from __future__ import annotations

import ctypes
import errno
import fcntl
import os
import sys
import time

I2C_SLAVE = 0x0703
I2C_RDWR = 0x0707
I2C_M_RD = 0x0001
ADDRESS = 0x28
SYS_TRIGGER = 0x3F
IDENTITY = bytes([0xA0, 0xFB, 0x32, 0x0F])


class I2cMsg(ctypes.Structure):
    _fields_ = [("addr", ctypes.c_uint16), ("flags", ctypes.c_uint16), ("len", ctypes.c_uint16),
                ("buf", ctypes.POINTER(ctypes.c_uint8))]


class I2cRdwrData(ctypes.Structure):
    _fields_ = [("msgs", ctypes.POINTER(I2cMsg)), ("nmsgs", ctypes.c_uint32)]


libc = ctypes.CDLL(None, use_errno=True)
libc.ioctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_void_p]


def read(fd: int, reg: int, count: int) -> bytes:
    """Register write and read with a repeated start, one I2C_RDWR."""
    out = (ctypes.c_uint8 * count)()
    first = (ctypes.c_uint8 * 1)(reg)
    msgs = (I2cMsg * 2)(I2cMsg(ADDRESS, 0, 1, first), I2cMsg(ADDRESS, I2C_M_RD, count, out))
    data = I2cRdwrData(msgs, 2)
    if libc.ioctl(fd, I2C_RDWR, ctypes.addressof(data)) < 0:
        err = ctypes.get_errno()
        raise OSError(err, os.strerror(err))
    return bytes(out)


def main(argv: list[str]) -> int:
    node, command, args = argv[1], argv[2], argv[3:]
    if command == "power-cycle":
        # libvelorin_sim is in the process with the shim.
        power_cycle = libc.velorin_sim_shared_power_cycle
        power_cycle.argtypes = [ctypes.c_char_p]
        r = power_cycle(args[0].encode() if args else None)
        print(r, errno.errorcode.get(ctypes.get_errno(), "0") if r < 0 else "0")
        return 0
    fd = os.open(node, os.O_RDWR)
    fcntl.ioctl(fd, I2C_SLAVE, ADDRESS)
    if command == "write":
        os.write(fd, bytes(int(a, 0) for a in args))
    elif command == "read":
        print(read(fd, int(args[0], 0), int(args[1], 0)).hex())
    elif command == "reset":
        os.write(fd, bytes([SYS_TRIGGER, 0x20]))
        print(f"{time.monotonic():.6f}")
    elif command == "wait":
        first_error = 0
        while True:
            try:
                read(fd, 0x00, 1)
                break
            except OSError as e:
                first_error = first_error or e.errno
                time.sleep(0.002)
        print(first_error, f"{time.monotonic():.6f}")
    elif command == "ids":
        for _ in range(int(args[0])):
            got = read(fd, 0x00, 4)
            if got != IDENTITY:
                sys.stdout.write(f"bad identity {got.hex()}\n")
                return 1
        # One write for the whole line: two peers share the output, and with
        # PYTHONUNBUFFERED print() writes the text and its newline apart.
        sys.stdout.write("ok\n")
    elif command == "linger":
        read(fd, 0x00, 1)
        with open(args[0], "w") as f:
            f.write("ready\n")
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                read(fd, 0x00, 1)
            except OSError as e:
                with open(args[0], "a") as f:
                    f.write(errno.errorcode.get(e.errno, str(e.errno)) + "\n")
                return 0
            time.sleep(0.01)
    else:
        print(f"unknown command {command}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
