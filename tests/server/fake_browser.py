#!/usr/bin/python3
"""Stands in for the user's browser in browser-login tests.

    fake_browser.py [--cacert PEM] [--base URL] URL

Opens URL (the authorization URL a client hands to the browser; "^&" as a
Windows shell would need it is read as "&"), follows the test server's
redirects to the login page and on to the client's loopback callback, and
prints the final status and page on standard output. The CA comes from
--cacert or KOVRA_TEST_CA; a URL without scheme and host is taken relative
to --base or KOVRA_TEST_BASE_URL.
"""

import argparse
import os
import ssl
import sys
import urllib.error
import urllib.parse
import urllib.request


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cacert", default=os.environ.get("KOVRA_TEST_CA", ""))
    p.add_argument("--base", default=os.environ.get("KOVRA_TEST_BASE_URL", ""))
    p.add_argument("url")
    args = p.parse_args()
    url = args.url.replace("^&", "&")
    if args.base:
        url = urllib.parse.urljoin(args.base, url)
    ctx = ssl.create_default_context(cafile=args.cacert or None)
    opener = urllib.request.build_opener(urllib.request.HTTPSHandler(context=ctx))
    try:
        with opener.open(url, timeout=30) as r:
            print(r.status)
            print(r.read().decode("utf-8", "replace"))
    except urllib.error.HTTPError as e:
        print(e.code)
        print(e.read().decode("utf-8", "replace"))
        return 1
    except urllib.error.URLError as e:
        print("browser error: %s" % e.reason, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
