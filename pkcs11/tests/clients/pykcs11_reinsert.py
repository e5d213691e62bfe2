#!/usr/bin/python3
"""A PyKCS11 application whose card is taken out and put back between two
calls. Driven on standard input, one line per step (the test moves the card
in between):

    PIN     the user PIN; the application logs in, prints "ready same-card"
    out     the card was taken out: waits (bounded) until the slot shows no
            token, prints "removed"
    go      the same card is back: waits until the slot shows the token, then
            the session goes on, still logged in, without the PIN; prints
            "ready other-card"
    out     as above
    go      another card is in: the session's calls fail with
            CKR_DEVICE_REMOVED; prints "done"

    pykcs11_reinsert.py MODULE LABEL [--change-pin]

With --change-pin the application (read-write session) changes the PIN with
C_SetPIN right after its login, and stops after the same-card step: the
silent login after the card came back must use the new PIN.

Prints one line per step ("ok ..." / "FAIL ..."), exits 1 when a step fails.
"""
import sys
import time

import PyKCS11
from PyKCS11 import LowLevel


def step(name, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + name + (": " + detail if detail else ""), flush=True)
    return ok


def code_of(call):
    try:
        call()
        return PyKCS11.CKR_OK
    except PyKCS11.PyKCS11Error as e:
        return e.value


def name(rv):
    return PyKCS11.CKR.get(rv, hex(rv))


def expect_line(text):
    line = sys.stdin.readline().strip()
    if line != text:
        raise SystemExit(step("driver", False, "got %r, want %r" % (line, text)))


def wait_token(lib, slot, present):
    """Waits up to 10 s until the slot shows (or no longer shows) a token."""
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        flags = lib.getSlotInfo(slot).flags
        if bool(flags & LowLevel.CKF_TOKEN_PRESENT) == present:
            return True
        time.sleep(0.01)
    return False


def card_moves(lib, slot, what):
    """The test takes the card out ("out"), then puts one in ("go")."""
    expect_line("out")
    ok = step(what + "-slot-shows-no-token", wait_token(lib, slot, False))
    print("removed", flush=True)
    expect_line("go")
    return ok & step(what + "-slot-shows-token", wait_token(lib, slot, True))


def main():
    module, label = sys.argv[1], sys.argv[2]
    change = sys.argv[3:] == ["--change-pin"]
    pin = sys.stdin.readline().rstrip("\r\n")
    lib = PyKCS11.PyKCS11Lib()
    lib.load(module)
    slot = None
    for s in lib.getSlotList(tokenPresent=True):
        if lib.getTokenInfo(s).label.strip() == label:
            slot = s
    if not step("token-found", slot is not None):
        return 1
    flags = LowLevel.CKF_SERIAL_SESSION | (LowLevel.CKF_RW_SESSION if change else 0)
    user_state = LowLevel.CKS_RW_USER_FUNCTIONS if change else LowLevel.CKS_RO_USER_FUNCTIONS
    session = lib.openSession(slot, flags)
    session.login(pin)
    ok = step("login", session.getSessionInfo().state == user_state)
    if change:
        new_pin = pin[:-1] + ("0" if pin[-1:] == "9" else "9")
        rv = code_of(lambda: session.setPin(pin, new_pin))
        ok &= step("pin-changed", rv == PyKCS11.CKR_OK, name(rv))
        del new_pin
    del pin
    print("ready same-card", flush=True)
    ok &= card_moves(lib, slot, "same-card")
    rv = code_of(session.findObjects)
    ok &= step("same-card-session-goes-on", rv == PyKCS11.CKR_OK, name(rv))
    rv = code_of(lambda: session.getSessionInfo())
    ok &= step("same-card-session-info", rv == PyKCS11.CKR_OK, name(rv))
    if rv == PyKCS11.CKR_OK:
        ok &= step("same-card-still-logged-in", session.getSessionInfo().state == user_state)
    if change:
        print("done", flush=True)
        return 0 if ok else 1
    print("ready other-card", flush=True)
    ok &= card_moves(lib, slot, "other-card")
    rv = code_of(session.findObjects)
    ok &= step("other-card-device-removed", rv == PyKCS11.CKR_DEVICE_REMOVED, name(rv))
    print("done", flush=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
