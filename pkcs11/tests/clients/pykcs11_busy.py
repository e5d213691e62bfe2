#!/usr/bin/python3
"""A busy PyKCS11 application, to run beside others on the same card: ROUNDS
times it opens a session, logs in, lists the objects with their labels, logs
out and closes the session. Any failure ends it with the step that failed.

    pykcs11_busy.py MODULE LABEL ROUNDS    (the PIN: first line of standard input)

Prints "ok   ROUNDS rounds" or "FAIL round N: STEP: ERROR"; exits 1 on a failure.
"""
import sys

import PyKCS11
from PyKCS11 import LowLevel


def main():
    module, label, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
    pin = sys.stdin.readline().rstrip("\r\n")
    lib = PyKCS11.PyKCS11Lib()
    lib.load(module)
    slot = None
    for s in lib.getSlotList(tokenPresent=True):
        if lib.getTokenInfo(s).label.strip() == label:
            slot = s
    if slot is None:
        print("FAIL no token", flush=True)
        return 1
    for n in range(rounds):
        step = "open"
        try:
            session = lib.openSession(slot)
            step = "login"
            session.login(pin)
            step = "objects"
            for o in session.findObjects():
                session.getAttributeValue(o, [LowLevel.CKA_LABEL, LowLevel.CKA_CLASS])
            step = "state"
            if session.getSessionInfo().state != LowLevel.CKS_RO_USER_FUNCTIONS:
                raise PyKCS11.PyKCS11Error(-1, "not logged in")
            step = "logout"
            session.logout()
            step = "close"
            session.closeSession()
        except PyKCS11.PyKCS11Error as e:
            print("FAIL round %d: %s: %s" % (n, step, e), flush=True)
            return 1
    print("ok   %d rounds" % rounds, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
