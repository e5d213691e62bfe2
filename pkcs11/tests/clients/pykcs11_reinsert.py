#!/usr/bin/python3
"""A PyKCS11 application whose card is taken out and put back between two
calls. Driven on standard input, one line per step (the test moves the card
in between):

    PIN           the user PIN; the application logs in, prints "ready same-card"
    go            the same card is back: the session goes on, still logged in,
                  without the PIN; prints "ready other-card"
    go            another card is in: the session's calls fail with
                  CKR_DEVICE_REMOVED; prints "done"

    pykcs11_reinsert.py MODULE LABEL [--change-pin]

With --change-pin the application (read-write session) changes the PIN with
C_SetPIN right after its login, and stops after the same-card step: the
silent login after the card came back must use the new PIN.

Prints one line per step ("ok ..." / "FAIL ..."), exits 1 when a step fails.
"""
import sys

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
    if sys.stdin.readline().strip() != "go":
        return 1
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
    if sys.stdin.readline().strip() != "go":
        return 1
    rv = code_of(session.findObjects)
    ok &= step("other-card-device-removed", rv == PyKCS11.CKR_DEVICE_REMOVED, name(rv))
    print("done", flush=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
