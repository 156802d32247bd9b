"""Loads pages of the built site in headless chromium and checks what a reader would see.

    python scripts/docs_browser_check.py build/docs/html index.html api/X.html ...

The site is served over HTTP from 127.0.0.1 (as a web server would serve it). Every page must
load with status 200, log no console error and raise no uncaught exception, fail to fetch
nothing it asks for, and show at least one image, every image loaded (naturalWidth > 0).
The browser is Debian's chromium (CHROMIUM overrides the path), driven by playwright.
Exits 1 when a page fails, naming the page and the reason.
"""

from __future__ import annotations

import functools
import http.server
import os
import shutil
import sys
import threading

from playwright.sync_api import sync_playwright


class _QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, format: str, *args: object) -> None:  # noqa: A002
        pass


def _images(page) -> list[dict]:  # type: ignore[no-untyped-def]
    return page.evaluate(
        """() => Array.from(document.images).map(img => ({
            src: img.currentSrc || img.src, complete: img.complete, width: img.naturalWidth}))"""
    )


def check_page(browser, base: str, path: str) -> list[str]:  # type: ignore[no-untyped-def]
    """The problems of one page; empty when it is fine."""
    problems: list[str] = []
    page = browser.new_page()
    page.on("console", lambda m: problems.append(
        f"console {m.type}: {m.text} ({m.location.get('url', '?')})") if m.type == "error" else None)
    page.on("pageerror", lambda e: problems.append(f"uncaught exception: {e}"))
    page.on("requestfailed", lambda r: problems.append(f"failed to load {r.url}"))
    page.on("response", lambda r: problems.append(f"HTTP {r.status} for {r.url}")
            if r.status >= 400 else None)
    response = page.goto(f"{base}/{path}", wait_until="load")
    if response is None or response.status != 200:
        problems.append(f"the page itself: {response.status if response else 'no response'}")
    page.wait_for_load_state("networkidle")
    images = _images(page)
    if not images:
        problems.append("no image on the page")
    for image in images:
        if not image["complete"] or image["width"] == 0:
            problems.append(f"image not shown: {image['src']}")
    print(f"{path}: {len(images)} images, all shown" if not problems else f"{path}: FAILED")
    page.close()
    return problems


def main(argv: list[str]) -> int:
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    root, pages = argv[1], argv[2:]
    missing = [p for p in pages if not os.path.isfile(os.path.join(root, p))]
    if missing:
        print(f"not built: {', '.join(missing)}", file=sys.stderr)
        return 1
    executable = os.environ.get("CHROMIUM") or shutil.which("chromium")
    if executable is None:
        print("chromium is not installed", file=sys.stderr)
        return 1
    handler = functools.partial(_QuietHandler, directory=root)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = f"http://127.0.0.1:{server.server_address[1]}"
    failures: dict[str, list[str]] = {}
    try:
        with sync_playwright() as playwright:
            # --no-sandbox: chromium's sandbox needs user namespaces, which containers and
            # root sessions often lack; the pages are our own static files.
            browser = playwright.chromium.launch(executable_path=executable, headless=True,
                                                 args=["--no-sandbox"])
            for path in pages:
                problems = check_page(browser, base, path)
                if problems:
                    failures[path] = problems
            browser.close()
    finally:
        server.shutdown()
    for path, problems in failures.items():
        for problem in problems:
            print(f"{path}: {problem}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
