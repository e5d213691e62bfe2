#!/usr/bin/python3
"""A PyKCS11 application on the token labelled LABEL: token information, a
session, a wrong PIN (refused as incorrect), the right PIN (logged in), logout.

    pykcs11_token.py MODULE LABEL    (the PIN: first line of standard input)

Prints one line per step ("ok ..." / "FAIL ...") and the token's fields as
"info NAME=VALUE"; exits 1 when a step fails.
"""
import sys

import PyKCS11
from PyKCS11 import LowLevel

failed = 0


def step(name, ok, detail=""):
    global failed
    print(("ok   " if ok else "FAIL ") + name + (": " + detail if detail else ""), flush=True)
    if not ok:
        failed += 1


def code_of(call):
    try:
        call()
        return PyKCS11.CKR_OK
    except PyKCS11.PyKCS11Error as e:
        return e.value


def main():
    module, label = sys.argv[1], sys.argv[2]
    pin = sys.stdin.readline().rstrip("\r\n")
    wrong = pin[:-1] + ("0" if pin[-1:] == "9" else "9")
    lib = PyKCS11.PyKCS11Lib()
    lib.load(module)
    info = lib.getInfo()
    step("library", info.cryptokiVersion[0] == 2, info.manufacturerID.strip())
    slots = lib.getSlotList(tokenPresent=True)
    slot = None
    for s in slots:
        ti = lib.getTokenInfo(s)
        if ti.label.strip() == label:
            slot, tinfo = s, ti
    step("token-found", slot is not None, "%d slots with a token" % len(slots))
    if slot is None:
        return 1
    for field in ("label", "manufacturerID", "model", "serialNumber"):
        print("info %s=%s" % (field, getattr(tinfo, field)), flush=True)
    print("info flags=%s" % ",".join(tinfo.flags2text()), flush=True)
    print("info slotflags=%s" % ",".join(lib.getSlotInfo(slot).flags2text()), flush=True)
    session = lib.openSession(slot)
    state = session.getSessionInfo().state
    step("session-public", state == LowLevel.CKS_RO_PUBLIC_SESSION, str(state))
    rv = code_of(lambda: session.login(wrong))
    step("wrong-pin-incorrect", rv == PyKCS11.CKR_PIN_INCORRECT, PyKCS11.CKR.get(rv, hex(rv)))
    rv = code_of(lambda: session.login(pin))
    step("login", rv == PyKCS11.CKR_OK, PyKCS11.CKR.get(rv, hex(rv)))
    state = session.getSessionInfo().state
    step("session-user", state == LowLevel.CKS_RO_USER_FUNCTIONS, str(state))
    rv = code_of(session.logout)
    step("logout", rv == PyKCS11.CKR_OK, PyKCS11.CKR.get(rv, hex(rv)))
    session.closeSession()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
