#!/usr/bin/python3
"""Two PyKCS11 processes on one token: A logs in with the PIN, B (another
process, started while A is logged in and again after A logged out) tries to
log in with no PIN and with an empty PIN, as user and as SO: never accepted.

    pykcs11_empty_pin.py MODULE LABEL          (A; the PIN: first line of standard input)
    pykcs11_empty_pin.py MODULE LABEL --try    (B)

Prints one line per step ("ok ..." / "FAIL ..."), exits 1 when a step fails.
"""
import subprocess
import sys

import PyKCS11
from PyKCS11 import LowLevel


def step(name, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + name + (": " + detail if detail else ""), flush=True)
    return ok


def open_token(module, label):
    lib = PyKCS11.PyKCS11Lib()
    lib.load(module)
    for s in lib.getSlotList(tokenPresent=True):
        if lib.getTokenInfo(s).label.strip() == label:
            return lib, s
    raise SystemExit(step("token-found", False))


def code_of(call):
    try:
        call()
        return PyKCS11.CKR_OK
    except PyKCS11.PyKCS11Error as e:
        return e.value


def try_without_pin(module, label, when):
    lib, slot = open_token(module, label)
    session = lib.openSession(slot, LowLevel.CKF_SERIAL_SESSION | LowLevel.CKF_RW_SESSION)
    ok = True
    for user, uname in ((LowLevel.CKU_USER, "user"), (LowLevel.CKU_SO, "so")):
        for pin, pname in ((None, "no-pin"), ("", "empty-pin")):
            rv = code_of(lambda: session.login(pin, user_type=user))
            ok &= step("%s-%s-%s-refused" % (when, uname, pname), rv != PyKCS11.CKR_OK, PyKCS11.CKR.get(rv, hex(rv)))
            if rv == PyKCS11.CKR_OK:
                session.logout()
        state = session.getSessionInfo().state
        ok &= step("%s-%s-still-public" % (when, uname), state == LowLevel.CKS_RW_PUBLIC_SESSION, str(state))
    session.closeSession()
    return ok


def main():
    module, label = sys.argv[1], sys.argv[2]
    if sys.argv[3:] == ["--try"]:
        when = sys.stdin.readline().strip()
        return 0 if try_without_pin(module, label, when) else 1
    pin = sys.stdin.readline().rstrip("\r\n")
    lib, slot = open_token(module, label)
    session = lib.openSession(slot)
    session.login(pin)
    ok = step("a-login", session.getSessionInfo().state == LowLevel.CKS_RO_USER_FUNCTIONS)

    def run_b(when):
        b = subprocess.run([sys.executable, sys.argv[0], module, label, "--try"], input=when + "\n",
                           capture_output=True, text=True, timeout=60)
        sys.stdout.write(b.stdout)
        sys.stderr.write(b.stderr)
        return step("b-" + when, b.returncode == 0, "exit %d" % b.returncode)

    ok &= run_b("while-a-logged-in")
    session.logout()
    ok &= step("a-logout", session.getSessionInfo().state == LowLevel.CKS_RO_PUBLIC_SESSION)
    ok &= run_b("after-a-logged-out")
    session.closeSession()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
