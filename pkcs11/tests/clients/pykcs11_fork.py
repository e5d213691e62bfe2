#!/usr/bin/python3
"""A PyKCS11 application that forks: the parent logs in and keeps using its
session while the child (os.fork) loads the module again, which initialises it
afresh, finds the token, logs in and out, and ends. Neither may hang.

    pykcs11_fork.py MODULE LABEL    (the PIN: first line of standard input)

Prints one line per step ("ok ..." / "FAIL ..."), exits 1 when a step fails.
"""
import os
import sys
import time

import PyKCS11
from PyKCS11 import LowLevel


def step(name, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + name + (": " + detail if detail else ""), flush=True)
    return ok


def find(lib, label):
    for s in lib.getSlotList(tokenPresent=True):
        if lib.getTokenInfo(s).label.strip() == label:
            return s
    return None


def child(module, label, pin):
    ok = True
    try:
        lib = PyKCS11.PyKCS11Lib()
        lib.load(module)  # C_Initialize in the child
        slot = find(lib, label)
        ok &= step("child-token-found", slot is not None)
        session = lib.openSession(slot)
        session.login(pin)
        ok &= step("child-login", session.getSessionInfo().state == LowLevel.CKS_RO_USER_FUNCTIONS)
        session.logout()
        session.closeSession()
        lib.lib.C_Finalize()
    except PyKCS11.PyKCS11Error as e:
        ok = step("child", False, str(e))
    sys.stdout.flush()
    os._exit(0 if ok else 1)  # no interpreter clean-up of the parent's objects


def main():
    module, label = sys.argv[1], sys.argv[2]
    pin = sys.stdin.readline().rstrip("\r\n")
    lib = PyKCS11.PyKCS11Lib()
    lib.load(module)
    slot = find(lib, label)
    if not step("parent-token-found", slot is not None):
        return 1
    session = lib.openSession(slot)
    session.login(pin)
    ok = step("parent-login", session.getSessionInfo().state == LowLevel.CKS_RO_USER_FUNCTIONS)
    sys.stdout.flush()
    pid = os.fork()
    if pid == 0:
        child(module, label, pin)
    calls, bad = 0, 0
    deadline = time.monotonic() + 30
    status = None
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done == pid:
            break
        calls += 1
        try:
            if session.getSessionInfo().state != LowLevel.CKS_RO_USER_FUNCTIONS:
                bad += 1
        except PyKCS11.PyKCS11Error:
            bad += 1
        time.sleep(0.005)
    else:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        return 0 if step("child-ends", False, "no end in 30 s (a hang)") else 1
    ok &= step("child-ends", True)
    ok &= step("child-passes", os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, str(status))
    ok &= step("parent-goes-on", bad == 0, "%d of %d calls failed while the child ran" % (bad, calls))
    ok &= step("parent-still-logged-in", session.getSessionInfo().state == LowLevel.CKS_RO_USER_FUNCTIONS)
    session.logout()
    session.closeSession()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
