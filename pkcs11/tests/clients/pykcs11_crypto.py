#!/usr/bin/python3
"""A PyKCS11 application that signs and decrypts with the card's key "Key 2048":
SHA-256 with PKCS #1 and with PSS (PyKCS11 asks for each output's length
first), an OAEP-SHA-256 decryption of a ciphertext it is given, and the same
signatures from a forked child that loads the module again. The caller checks
every output with OpenSSL.

    pykcs11_crypto.py MODULE LABEL CIPHERTEXT_HEX    (the PIN: first line of standard input)

Prints "TAG NAME HEX" per signature (TAG sig or child), "plain HEX", and
"child-exit N"; "FAIL ..." and exit 1 when a step fails.
"""
import os
import sys

import PyKCS11
from PyKCS11 import LowLevel

MESSAGE = b"signed by a PyKCS11 application"


def find(lib, label):
    for s in lib.getSlotList(tokenPresent=True):
        if lib.getTokenInfo(s).label.strip() == label:
            return s
    return None


def private_key(session):
    found = session.findObjects([(LowLevel.CKA_CLASS, LowLevel.CKO_PRIVATE_KEY), (LowLevel.CKA_LABEL, "Key 2048")])
    return found[0]


def sign_all(session, tag):
    key = private_key(session)
    mechanisms = [
        ("sha256", PyKCS11.Mechanism(LowLevel.CKM_SHA256_RSA_PKCS)),
        ("pss", PyKCS11.RSA_PSS_Mechanism(LowLevel.CKM_SHA256_RSA_PKCS_PSS, LowLevel.CKM_SHA256,
                                          LowLevel.CKG_MGF1_SHA256, 32)),
    ]
    for name, mechanism in mechanisms:
        print(tag, name, bytes(session.sign(key, MESSAGE, mechanism)).hex(), flush=True)


def main():
    module, label, ciphertext = sys.argv[1], sys.argv[2], bytes.fromhex(sys.argv[3])
    pin = sys.stdin.readline().rstrip("\n")
    lib = PyKCS11.PyKCS11Lib()
    lib.load(module)
    slot = find(lib, label)
    if slot is None:
        print("FAIL no token", flush=True)
        return 1
    session = lib.openSession(slot)
    session.login(pin)
    sign_all(session, "sig")
    oaep = PyKCS11.RSAOAEPMechanism(LowLevel.CKM_SHA256, LowLevel.CKG_MGF1_SHA256)
    print("plain", bytes(session.decrypt(private_key(session), ciphertext, oaep)).hex(), flush=True)
    pid = os.fork()
    if pid == 0:
        try:
            child = PyKCS11.PyKCS11Lib()
            child.load(module)  # C_Initialize in the child
            s = child.openSession(find(child, label))
            s.login(pin)
            sign_all(s, "child")
            s.logout()
            os._exit(0)
        except Exception as e:  # noqa: BLE001 - reported to the caller
            print("FAIL child", e, flush=True)
            os._exit(1)
    _, status = os.waitpid(pid, 0)
    print("child-exit", os.waitstatus_to_exitcode(status), flush=True)
    session.logout()
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Exception as e:  # noqa: BLE001 - reported to the caller
        print("FAIL", e, flush=True)
        sys.exit(1)
