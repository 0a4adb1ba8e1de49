#!/bin/sh
# Prints "URI SUITE" of the first binary Debian source ("deb") that apt is
# given, for debootstrap: the one-line files first (/etc/apt/sources.list,
# then /etc/apt/sources.list.d/*.list), then the deb822 files
# (/etc/apt/sources.list.d/*.sources), as system-test.sh wants them.
#
#   scripts/apt-source.sh [FILE...]     (exit 1 when no file has one)
#
# Named files are read in the order given, a FILE ending in .sources as
# deb822, any other as one-line entries. Only POSIX awk is used, so that it
# runs with mawk (Debian's default awk) as well as gawk: no word boundaries
# (\< \>, \y), no IGNORECASE. AWK picks the awk (default: awk).
set -u
awk=${AWK:-awk}

# One-line form: "deb [ OPTIONS ] URI SUITE [COMPONENT...]"; the options may
# hold spaces ("[ arch=amd64 ]"); "#" starts a comment.
one_line() {
  "$awk" '{ sub(/#.*/, "") }
          $1 == "deb" {
            i = 2
            if ($2 ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
            if (i + 1 <= NF) { print $i, $(i + 1); exit }
          }' "$1"
}

# deb822 form: paragraphs of "Field: value" lines separated by blank lines;
# field names are case-insensitive, "#" lines are comments, lines that start
# with white space continue the field before. A paragraph counts when its
# Types has the word deb, it is not "Enabled: no", and it has URIs and Suites
# (the first of each is taken), in any order.
deb822() {
  "$awk" 'function flush() {
            if (deb && enabled && uri != "" && suite != "") { print uri, suite; found = 1; exit }
            deb = 0; enabled = 1; uri = ""; suite = ""
          }
          BEGIN { enabled = 1 }
          /^#/ { next }
          /^[ \t]*$/ { flush(); next }
          /^[ \t]/ { next }
          {
            colon = index($0, ":")
            if (colon == 0) next
            name = tolower(substr($0, 1, colon - 1))
            n = split(substr($0, colon + 1), words, /[ \t]+/)
            first = ""
            for (w = 1; w <= n; w++) if (words[w] != "") { first = words[w]; break }
            if (name == "types") { for (w = 1; w <= n; w++) if (words[w] == "deb") deb = 1 }
            else if (name == "uris") uri = first
            else if (name == "suites") suite = first
            else if (name == "enabled") enabled = tolower(first) != "no"
          }
          END { if (!found) flush() }' "$1"
}

source_of() {
  case $1 in
    *.sources) deb822 "$1" ;;
    *) one_line "$1" ;;
  esac
}

if [ $# -eq 0 ]; then
  set -- /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources
fi
for file in "$@"; do
  [ -f "$file" ] || continue
  found=$(source_of "$file")
  if [ -n "$found" ]; then
    echo "$found"
    exit 0
  fi
done
exit 1
