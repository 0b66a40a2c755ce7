#!/usr/bin/python3
"""Stands in for the user's browser in browser-login tests.

    fake_browser.py [--cacert PEM] [--base URL] [--callback QUERY] URL

Opens URL (the authorization URL a client hands to the browser; "^&" as a
Windows shell would need it is read as "&"), follows the test server's
redirects to the login page and on to the client's loopback callback, and
prints the final status and page on standard output. The CA comes from
--cacert or KOVRA_TEST_CA; a URL without scheme and host is taken relative
to --base or KOVRA_TEST_BASE_URL.

With --callback the browser logs in as usual but, when the server redirects
it to the client's callback, calls that callback with QUERY as its query
instead; "{code}" and "{state}" in QUERY stand for the values the server
gave. Tests use it for callbacks with missing, doubled or wrong parameters.
"""

import argparse
import os
import ssl
import sys
import urllib.error
import urllib.parse
import urllib.request


class _NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


def rewrite_callback(url, query, ctx):
    """Follows the server's redirects up to the client's callback and returns
    the callback URL with `query` in place of the server's."""
    opener = urllib.request.build_opener(urllib.request.HTTPSHandler(context=ctx), _NoRedirect)
    for _ in range(10):
        try:
            with opener.open(url, timeout=30) as r:
                print("no redirect to the callback (%d)" % r.status, file=sys.stderr)
                return None
        except urllib.error.HTTPError as e:
            if e.code not in (301, 302, 303, 307, 308):
                print("browser error: %d" % e.code, file=sys.stderr)
                return None
            url = urllib.parse.urljoin(url, e.headers["Location"])
        parts = urllib.parse.urlsplit(url)
        if parts.scheme == "http":
            given = urllib.parse.parse_qs(parts.query)
            text = query.replace("{code}", given.get("code", [""])[0])
            text = text.replace("{state}", given.get("state", [""])[0])
            return urllib.parse.urlunsplit((parts.scheme, parts.netloc, parts.path, text, ""))
    print("too many redirects", file=sys.stderr)
    return None


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cacert", default=os.environ.get("KOVRA_TEST_CA", ""))
    p.add_argument("--base", default=os.environ.get("KOVRA_TEST_BASE_URL", ""))
    p.add_argument("--callback", default=None)
    p.add_argument("url")
    args = p.parse_args()
    url = args.url.replace("^&", "&")
    if args.base:
        url = urllib.parse.urljoin(args.base, url)
    ctx = ssl.create_default_context(cafile=args.cacert or None)
    if args.callback is not None:
        url = rewrite_callback(url, args.callback, ctx)
        if url is None:
            return 2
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
