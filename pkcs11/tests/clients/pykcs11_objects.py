#!/usr/bin/python3
"""A PyKCS11 application and the objects of the token labelled LABEL: searches
by class, id and label, mixed attribute templates, and a data object created
on the token, read back and destroyed.

    pykcs11_objects.py MODULE LABEL    (the PIN: first line of standard input)

Prints one line per step ("ok ..." / "FAIL ..."); exits 1 when a step fails.
"""
import sys

import PyKCS11
from PyKCS11 import LowLevel

failed = 0


def step(name, ok, detail=""):
    global failed
    print(("ok   " if ok else "FAIL ") + name + (": " + str(detail) if detail != "" else ""), flush=True)
    if not ok:
        failed += 1


def text(v):
    """PyKCS11 gives text attributes as str, byte strings as lists of ints."""
    return v if isinstance(v, str) else bytes(v).decode()


def main():
    module, label = sys.argv[1], sys.argv[2]
    pin = sys.stdin.readline().rstrip("\r\n")
    lib = PyKCS11.PyKCS11Lib()
    lib.load(module)
    slot = None
    for s in lib.getSlotList(tokenPresent=True):
        if lib.getTokenInfo(s).label.strip() == label:
            slot = s
    step("token-found", slot is not None)
    if slot is None:
        return 1
    session = lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)

    # Before the login: certificates and public keys, no private key.
    certs = session.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_CERTIFICATE)])
    pubs = session.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PUBLIC_KEY)])
    privs = session.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY)])
    step("public-objects", len(certs) >= 1 and len(pubs) >= 1 and len(privs) == 0,
         "%d certificates, %d public keys, %d private keys" % (len(certs), len(pubs), len(privs)))

    session.login(pin)
    privs = session.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY)])
    step("private-keys-after-login", len(privs) >= 1, len(privs))
    if not privs:
        return 1
    key = privs[0]
    key_id, key_label = session.getAttributeValue(key, [PyKCS11.CKA_ID, PyKCS11.CKA_LABEL])
    by_id = session.findObjects([(PyKCS11.CKA_ID, bytes(key_id))])
    classes = sorted(session.getAttributeValue(o, [PyKCS11.CKA_CLASS])[0] for o in by_id)
    step("find-by-id", PyKCS11.CKO_PRIVATE_KEY in classes and PyKCS11.CKO_PUBLIC_KEY in classes, classes)
    label_text = text(key_label)
    by_label = session.findObjects([(PyKCS11.CKA_LABEL, label_text), (PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY)])
    step("find-by-label", len(by_label) == 1 and by_label[0].value() == key.value(), label_text)

    # A template of several readable attributes.
    values = session.getAttributeValue(key, [PyKCS11.CKA_KEY_TYPE, PyKCS11.CKA_SIGN, PyKCS11.CKA_MODULUS_BITS,
                                             PyKCS11.CKA_SENSITIVE, PyKCS11.CKA_EXTRACTABLE,
                                             PyKCS11.CKA_ALWAYS_AUTHENTICATE])
    step("key-attributes", values[0] == PyKCS11.CKK_RSA and values[3] is True and values[4] is False
         and values[2] in (1024, 2048), values)
    # One call with a readable, a sensitive and an unknown attribute: the first
    # error; the high level then asks one by one and gets None for the others.
    mixed = LowLevel.ckattrlist(3)
    for i, t in enumerate([PyKCS11.CKA_LABEL, PyKCS11.CKA_PRIVATE_EXPONENT, 0x7777]):
        mixed[i].SetType(t)
    rv = session.lib.C_GetAttributeValue(session.session, key, mixed)
    step("mixed-first-error", rv == PyKCS11.CKR_ATTRIBUTE_SENSITIVE, rv)
    values = session.getAttributeValue(key, [PyKCS11.CKA_LABEL, PyKCS11.CKA_PRIVATE_EXPONENT, 0x7777])
    step("mixed-values", text(values[0]) == label_text and values[1] is None and values[2] is None, values)
    cert = certs[0]
    subject, value = session.getAttributeValue(cert, [PyKCS11.CKA_SUBJECT, PyKCS11.CKA_VALUE])
    step("certificate", len(value) > 100 and len(subject) > 0 and bytes(subject) in bytes(value))

    # A data object on the token: created, found, read, destroyed.
    template = [(PyKCS11.CKA_CLASS, PyKCS11.CKO_DATA), (PyKCS11.CKA_TOKEN, PyKCS11.CK_TRUE),
                (PyKCS11.CKA_PRIVATE, PyKCS11.CK_FALSE), (PyKCS11.CKA_LABEL, "pykcs11 data"),
                (PyKCS11.CKA_APPLICATION, "pykcs11"), (PyKCS11.CKA_VALUE, b"made by PyKCS11")]
    data = session.createObject(template)
    found = session.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_DATA), (PyKCS11.CKA_LABEL, "pykcs11 data")])
    step("data-created", len(found) == 1 and found[0].value() == data.value(), len(found))
    value, app = session.getAttributeValue(data, [PyKCS11.CKA_VALUE, PyKCS11.CKA_APPLICATION])
    step("data-read", bytes(value) == b"made by PyKCS11" and text(app) == "pykcs11")
    session.setAttributeValue(data, [(PyKCS11.CKA_LABEL, "pykcs11 renamed")])
    found = session.findObjects([(PyKCS11.CKA_LABEL, "pykcs11 renamed")])
    step("data-renamed", len(found) == 1)
    session.destroyObject(data)
    found = session.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_DATA), (PyKCS11.CKA_LABEL, "pykcs11 renamed")])
    step("data-destroyed", len(found) == 0)
    session.logout()
    session.closeSession()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
