#!/bin/sh
# The askpass program the OpenSSH tests give ssh-add: it answers the PIN prompt
# with the content of the owner-only file named by VEXA_TEST_PIN_FILE, so the
# PIN never passes through a terminal, an argument or the environment.
[ -n "$VEXA_TEST_PIN_FILE" ] || exit 1
exec cat -- "$VEXA_TEST_PIN_FILE"
