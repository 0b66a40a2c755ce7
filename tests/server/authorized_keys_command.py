#!/usr/bin/python3
"""AuthorizedKeysCommand for a test sshd: the keys a user registered with the
test server, one authorized_keys line each.

    authorized_keys_command.py CONTROL_URL KOVRA_USER

Asks the control endpoint (GET /authorized_keys) and prints the registered,
unexpired keys of KOVRA_USER (the server's user name, not the login name that
sshd passes). Prints nothing, and exits 1, when the server cannot be asked.

sshd runs the command only when the file and every folder above it are owned
by root and writable by nobody else; tests copy it to such a place.
"""

import json
import sys
import urllib.request


def main():
    if len(sys.argv) != 3:
        print("usage: authorized_keys_command.py CONTROL_URL KOVRA_USER", file=sys.stderr)
        return 2
    control, user = sys.argv[1].rstrip("/"), sys.argv[2]
    try:
        with urllib.request.urlopen(control + "/authorized_keys", timeout=10) as r:
            keys = json.load(r)
    except (OSError, ValueError) as e:
        print("authorized_keys_command: %s" % e, file=sys.stderr)
        return 1
    for record in keys.get(user, []):
        line = record.get("public_key", "").strip()
        if line and "\n" not in line:
            print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
