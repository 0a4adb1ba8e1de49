#!/usr/bin/env python3
"""Checks that the documentation points at things that exist.

Usage: tests/docs_links_test.py [REPO_DIR]

Reads README.md, CHANGELOG.md and docs/*.md and reports, one line each:
  - a Markdown link to a file that does not exist, or to a heading (#anchor)
    that the target page does not have (anchors as the Git hosts make them:
    lower case, punctuation dropped, spaces as hyphens);
  - a path in backticks under one of the source folders (`service/HttpServer.h`,
    `stats/TraceRing.*`, `tests/service/corpus/`) that matches no file, so
    that pages follow when folders move.
Exits with 1 when it reported anything.
"""
import glob
import os
import re
import sys

FOLDERS = ("ravix", "link", "image", "wire", "net", "service", "modbus", "log", "daemon",
           "tools", "tests", "bench", "packaging", "scripts", "cmake", "docs")
LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
CODE = re.compile(r"`([^`\s]+)`")
FENCE = re.compile(r"^\s*```")


def slug(heading):
    text = heading.strip().lower().replace("`", "")
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(path):
    found = set()
    fenced = False
    with open(path, encoding="utf-8") as f:
        for line in f:
            if FENCE.match(line):
                fenced = not fenced
            elif not fenced and line.startswith("#"):
                found.add(slug(line.lstrip("#")))
    return found


def is_placeholder(part):
    # NAME, TARGET, FILE...: a word the reader fills in.
    return len(part) > 1 and part.upper() == part and any(c.isalpha() for c in part)


def check_page(repo, page):
    problems = []
    fenced = False
    with open(page, encoding="utf-8") as f:
        lines = f.readlines()
    for number, line in enumerate(lines, 1):
        if FENCE.match(line):
            fenced = not fenced
            continue
        if fenced:
            continue
        where = f"{os.path.relpath(page, repo)}:{number}"
        for target in LINK.findall(line):
            if re.match(r"^[a-z]+:", target):
                continue
            path, _, anchor = target.partition("#")
            full = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
            if not os.path.exists(full):
                problems.append(f"{where}: link to a missing file: {target}")
            elif anchor and full.endswith(".md") and anchor not in anchors(full):
                problems.append(f"{where}: no heading #{anchor} in {os.path.relpath(full, repo)}")
        for token in CODE.findall(line):
            token = token.rstrip(".,;:")
            parts = token.split("/")
            if parts[0] not in FOLDERS or len(parts) < 2 or any(is_placeholder(p) for p in parts):
                continue
            # A program is named by its source's path without the extension.
            path = os.path.join(repo, token.rstrip("/"))
            if not glob.glob(path) and not glob.glob(path + ".*"):
                problems.append(f"{where}: no such path: {token}")
    return problems


def main():
    repo = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    pages = [os.path.join(repo, "README.md"), os.path.join(repo, "CHANGELOG.md")]
    pages += sorted(glob.glob(os.path.join(repo, "docs", "*.md")))
    problems = []
    for page in pages:
        if os.path.exists(page):
            problems += check_page(repo, page)
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
