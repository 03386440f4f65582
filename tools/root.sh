#!/usr/bin/env bash
# Provisions and enters the Debian testing root that builds, tests and benchmarks
# orvandel, so that a Debian 12 host with only git and make needs nothing else.
#
#   tools/root.sh ensure          build the root unless an up-to-date one exists
#   tools/root.sh run CMD...      run CMD inside the root, in the repository
#   tools/root.sh path            print where the root lives
#
# The root lives outside the repository, keyed by a hash of its package list, so a
# changed list builds a fresh root beside the old one. A lock keeps two runs from
# building at once; a half-built root from an interrupted run is thrown away.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/.." && pwd)
list="$here/root-packages.txt"
cache=${ORVANDEL_ROOT_CACHE:-/var/cache/orvandel-root}
suite=forky

packages() { grep -v '^\s*#' "$list" | grep -v '^\s*$' | sort -u; }
# Bump the recipe number when the way the root is built changes.
recipe=1
key=$( { packages; echo "suite=$suite recipe=$recipe"; } | sha256sum | cut -c1-16)
root="$cache/$key"

die() { echo "root.sh: $*" >&2; exit 1; }

# The mirror comes from the host's own apt configuration, never from this file.
host_mirror() {
    local m=""
    if compgen -G "/etc/apt/sources.list.d/*.sources" >/dev/null; then
        m=$(awk '/^URIs:/ { for (i = 2; i <= NF; i++) if ($i !~ /security/) { print $i; exit } }' \
            /etc/apt/sources.list.d/*.sources || true)
    fi
    if [ -z "$m" ] && [ -f /etc/apt/sources.list ]; then
        m=$(awk '$1 == "deb" && $0 !~ /security/ { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; exit } }' \
            /etc/apt/sources.list || true)
    fi
    [ -n "$m" ] || die "cannot find a Debian mirror in the host's apt sources"
    echo "${m%/}"
}

need_root() { [ "$(id -u)" = 0 ] || die "building and entering the root needs root privileges (see README)"; }

ensure() {
    [ -f "$root/.complete" ] && return 0
    need_root
    mkdir -p "$cache"
    exec 9>"$cache/.lock"
    flock 9
    [ -f "$root/.complete" ] && return 0
    if ! command -v mmdebstrap >/dev/null; then
        echo "root.sh: installing mmdebstrap on the host" >&2
        apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq mmdebstrap >/dev/null
    fi
    local mirror tmp
    mirror=$(host_mirror)
    tmp="$cache/.build-$key"
    rm -rf "$tmp" "$root"
    echo "root.sh: building the $suite root in $root (a few minutes, once)" >&2
    mmdebstrap --variant=apt --mode=root \
        --aptopt='Acquire::Check-Valid-Until "false"' \
        --aptopt='APT::Install-Recommends "false"' \
        --include="$(packages | paste -sd, -)" \
        "$suite" "$tmp" "deb $mirror $suite main" >"$cache/.build-$key.log" 2>&1 \
        || { tail -30 "$cache/.build-$key.log" >&2; rm -rf "$tmp"; die "mmdebstrap failed (log: $cache/.build-$key.log)"; }
    printf 'Acquire::Check-Valid-Until "false";\nAPT::Install-Recommends "false";\n' >"$tmp/etc/apt/apt.conf.d/90orvandel"
    touch "$tmp/.complete"
    mv "$tmp" "$root"
    # Older roots of other package lists are dead weight.
    find "$cache" -mindepth 1 -maxdepth 1 -type d ! -name "$key" -exec rm -rf {} +
}

run() {
    ensure
    need_root
    local cwd
    cwd=$(pwd)
    # A private mount namespace: every mount below disappears when the command
    # ends. A private network namespace too: X servers and other local services
    # started by tests listen on abstract sockets, which live in the network
    # namespace, so two runs side by side would otherwise reach each other's.
    # Nothing inside needs the network; loopback is brought up for local servers.
    exec unshare --mount --net --propagation private -- /bin/bash -c '
        set -e
        root=$1 repo=$2 cwd=$3; shift 3
        ip link set lo up 2>/dev/null || true
        mount -t proc proc "$root/proc"
        mount --rbind /dev "$root/dev"
        mount --rbind /sys "$root/sys"
        mount -t tmpfs -o size=8g tmpfs "$root/tmp"
        mkdir -p "$root$repo"
        mount --bind "$repo" "$root$repo"
        cp -L /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
        exec chroot "$root" /usr/bin/env -i \
            HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
            LANG=C.UTF-8 TERM="${TERM:-dumb}" CI="${CI:-}" ORVANDEL_IN_ROOT=1 \
            /bin/bash -c "cd \"\$0\" && exec \"\$@\"" "$cwd" "$@"
    ' bash "$root" "$repo" "$cwd" "$@"
}

case "${1:-}" in
    ensure) ensure ;;
    run) shift; [ $# -gt 0 ] || die "usage: root.sh run CMD..."; run "$@" ;;
    path) echo "$root" ;;
    *) die "usage: root.sh ensure | run CMD... | path" ;;
esac
