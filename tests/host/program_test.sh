#!/usr/bin/env bash
# The orvane program, as its user meets it. Usage: program_test.sh PROGRAM CASE [ARGUMENT]
set -euo pipefail
orvane=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

fail() { echo "FAILED: $*" >&2; exit 1; }

# refused PATTERN COMMAND...: the command fails, and says why.
refused() {
    local pattern=$1 status=0
    shift
    "$orvane" "$@" >said 2>&1 || status=$?
    [ $status = 1 ] || fail "orvane $* ended with $status: $(cat said)"
    grep -q -- "$pattern" said || fail "orvane $* said: $(cat said)"
}

times_of() { (cd "$1" && find . -printf '%p %T@\n' | sed -E 's/[0-9]{3}$//' | sort); }

round_trip() {
    local tree=/usr/include/c++/$(g++ -dumpversion)
    "$orvane" format v.img --size 256M --cluster-size "$1" --label Headers
    "$orvane" put v.img "$tree" /headers
    "$orvane" check v.img
    "$orvane" get v.img '\headers' out
    diff -r "$tree" out
    diff <(times_of "$tree") <(times_of out)
    "$orvane" check v.img
}

loses_nothing() {
    "$orvane" format v.img --size 4M
    refused 'exists.*STATUS_OBJECT_NAME_COLLISION' format v.img --size 4M
    refused 'too small' format v.img --size 100K --force
    flock v.img bash -c "! '$orvane' ls v.img 2>said" && grep -q STATUS_SHARING_VIOLATION said

    mkdir -p in/sub
    echo lower >in/name; echo upper >in/NAME; echo a >'in/a:b'; echo b >'in/why?'; echo c >'in/sub/größe 😀'
    ln -s name in/link
    head -c 8M /dev/urandom >in/huge
    refused STATUS_DISK_FULL put v.img in in
    [ "$(wc -l <said)" = 5 ] || fail "expected five skipped entries: $(cat said)"
    "$orvane" check v.img
    [ "$("$orvane" ls v.img in | awk '{printf "%s %s %s,", $1, $2, $5}')" = "file 6 NAME,dir 0 sub," ] || fail "listing"

    refused STATUS_OBJECT_NAME_COLLISION put v.img in/name /in/name
    refused STATUS_OBJECT_NAME_COLLISION get v.img /in/NAME in/name
    [ "$(cat in/name)" = lower ]
    "$orvane" put v.img in/name /in/NAME:extra
    refused 'NAME:extra: skipped a named stream' get v.img /in out
    diff -r in/sub out/sub
    "$orvane" get v.img /in/NAME:extra extra && cmp extra in/name

    refused STATUS_DIRECTORY_NOT_EMPTY rm v.img /in/sub
    "$orvane" rm v.img '/in/sub/größe 😀' && "$orvane" rm v.img /in/sub/
    refused '\\in\\sub: .*STATUS_OBJECT_NAME_NOT_FOUND' ls v.img /in/sub
    "$orvane" check v.img
    refused STATUS_UNRECOGNIZED_VOLUME ls in/huge
    refused STATUS_DISK_CORRUPT_ERROR check in/huge
}

# A stored name is patched into one that would climb out of the copy.
stays_inside() {
    mkdir -p in deep
    echo evil >in/XXYEVIL
    "$orvane" format v.img --size 4M
    "$orvane" put v.img in in
    LC_ALL=C sed -i 's|X\x00X\x00Y\x00E\x00|.\x00.\x00/\x00E\x00|g' v.img
    refused STATUS_OBJECT_NAME_INVALID get v.img in deep/out
    [ "$(find deep -type f)" = "" ] || fail "a file was written: $(find deep -type f)"
}

survives_a_kill() {
    mkdir in
    for n in $(seq 300); do echo "file $n" >"in/file number $n"; done
    # The program complains of each link. Nobody reads, so it soon blocks, with its work half done.
    for n in $(seq 600); do ln -s nowhere "in/link $n $(printf '%0200d' 0)"; done
    mkfifo complaints
    "$orvane" format v.img --size 8M
    "$orvane" put v.img in in 2>complaints &
    exec 3<complaints
    read -r <&3
    kill -9 $!
    wait $! || true
    "$orvane" check v.img 2>said
    grep -q 'not shut down cleanly' said
    "$orvane" ls v.img >/dev/null
    "$orvane" check v.img 2>said
    [ ! -s said ] || fail "still not recovered: $(cat said)"
}

"${@:2}"
