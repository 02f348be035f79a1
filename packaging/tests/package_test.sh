#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The orvalink developers

# The Debian source package of the checkout's HEAD, built, checked, installed and started:
#
#   package_test.sh SOURCE_DIR APP_ID VERSION WM_DELETE
#
# Clones HEAD into a scratch folder (so it tests committed work) and builds both binary
# packages there with dpkg-buildpackage, which also checks that the build dependencies
# are installed. The build uses the nocheck profile: the test programs are neither built
# nor run, since the same unit tests of the same sources ran in the tree this test runs
# from; a plain `dpkg-buildpackage -us -uc -b` runs them (dh_auto_test, label unit).
# Then: lintian finds no error and no warning; the versions agree with CMake's; the
# dependencies were computed from the shared libraries; each package carries exactly
# its files in their standard places; both unpack into a scratch root (dpkg -x), where
# the desktop file and the AppStream metadata validate; the program the desktop file
# launches starts under Xvfb until its first window shows, with the application ID as
# its class so that the desktop matches the window to its menu entry and icon, and
# ends when the window is closed.
src=$1
id=$2
version=$3
wm_delete=$4
LIB_NAME=pkgtest
LIB_LIMIT=880
source "$(dirname "$0")/../../tests/lib.sh"
need git dpkg-buildpackage dpkg-deb lintian desktop-file-validate appstreamcli

# ---- a clean clone of HEAD ----
head=$(git -C "$src" rev-parse HEAD) || fail "$src is not a git checkout"
git -C "$src" diff --quiet HEAD -- 2>/dev/null ||
  echo "note: the checkout has uncommitted changes; the package is built from HEAD ($head)"
clone=$tmp/build/orvalink
git clone --quiet --no-checkout "$src" "$clone" >"$tmp/clone.log" 2>&1 || fail "git clone failed"
git -C "$clone" checkout --quiet --detach "$head" >>"$tmp/clone.log" 2>&1 || fail "checkout of $head failed"

# ---- build ----
# Niced, so that the tests running beside it keep the processor they wait for.
(cd "$clone" &&
  DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)" DEB_BUILD_PROFILES=nocheck \
    nice -n 10 dpkg-buildpackage -us -uc -b) >"$tmp/dpkg-buildpackage.log" 2>&1 ||
  fail "dpkg-buildpackage failed"
arch=$(dpkg --print-architecture)
built=$tmp/build
station=$built/orvalink_${version}_$arch.deb
reflector=$built/orvalink-reflector_${version}_$arch.deb
changes=$built/orvalink_${version}_$arch.changes
for f in "$station" "$reflector" "$changes"; do
  [ -f "$f" ] || fail "no $(basename "$f") (made: $(cd "$built" && ls -d -- *.*))"
done

# ---- lintian ----
# Every tag is shown in the log; errors and warnings fail the test.
lintian --info --display-info --pedantic --fail-on error,warning "$changes" >"$tmp/lintian.log" 2>&1 ||
  fail "lintian: $(grep -E '^[EW]: ' "$tmp/lintian.log" || tail -n 5 "$tmp/lintian.log")"

# ---- versions and dependencies ----
field() { dpkg-deb -f "$1" "$2"; }
for deb in "$station" "$reflector"; do
  [ "$(field "$deb" Version)" = "$version" ] ||
    fail "$(basename "$deb") has version $(field "$deb" Version), CMake's is $version"
done
has_dep() {  # package, dependency
  field "$1" Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//' | grep -qx "$2"
}
for dep in libwebkit2gtk-4.1-0 libgtk-3-0 libopus0 libopusenc0 libopusfile0 libspeexdsp1 libpipewire-0.3-0 libssl3 libc6; do
  has_dep "$station" "$dep" || fail "orvalink does not depend on $dep: $(field "$station" Depends)"
done
for dep in libssl3 libc6; do
  has_dep "$reflector" "$dep" || fail "orvalink-reflector does not depend on $dep: $(field "$reflector" Depends)"
done
for dep in libwebkit2gtk-4.1-0 libgtk-3-0 libopus0 libspeexdsp1 libpipewire-0.3-0; do
  has_dep "$reflector" "$dep" && fail "orvalink-reflector depends on the station's $dep"
done

# ---- contents: each package exactly its files ----
files() { dpkg-deb -c "$1" | awk '$1 ~ /^-/ { print $6 }' | sort; }
doc() { printf '%s\n' "./usr/share/doc/$1/changelog.gz" "./usr/share/doc/$1/copyright"; }
want_station=$( (printf '%s\n' ./usr/bin/orvalink \
  "./usr/share/applications/$id.desktop" \
  "./usr/share/icons/hicolor/scalable/apps/$id.svg" \
  ./usr/share/lintian/overrides/orvalink \
  ./usr/share/man/man1/orvalink.1.gz \
  "./usr/share/metainfo/$id.metainfo.xml"; doc orvalink) | sort)
want_reflector=$( (printf '%s\n' ./usr/bin/orvalink-reflector ./usr/share/man/man1/orvalink-reflector.1.gz
  doc orvalink-reflector) | sort)
[ "$(files "$station")" = "$want_station" ] ||
  fail "orvalink holds:"$'\n'"$(files "$station")"$'\n'"want:"$'\n'"$want_station"
[ "$(files "$reflector")" = "$want_reflector" ] ||
  fail "orvalink-reflector holds:"$'\n'"$(files "$reflector")"$'\n'"want:"$'\n'"$want_reflector"

# ---- install into a scratch root ----
root=$tmp/root
dpkg -x "$station" "$root" && dpkg -x "$reflector" "$root" || fail "dpkg -x failed"
share=$root/usr/share
desktop=$share/applications/$id.desktop
metainfo=$share/metainfo/$id.metainfo.xml
cmp -s "$share/doc/orvalink/copyright" "$clone/debian/copyright" || fail "orvalink's copyright is not debian/copyright"

# ---- desktop file and metadata ----
# Hints count too: they flag real faults, such as an entry listed in two menus.
out=$(desktop-file-validate "$desktop" 2>&1) && [ -z "$out" ] || fail "desktop-file-validate: $out"
appstreamcli validate --no-net "$metainfo" >"$tmp/appstream.log" 2>&1 || fail "appstreamcli validate failed"
# The tree check also finds the desktop file the metadata launches.
appstreamcli validate-tree --no-net "$root" >"$tmp/appstream-tree.log" 2>&1 || fail "appstreamcli validate-tree failed"
key() { sed -n "s/^$1=//p" "$desktop"; }
[ "$(key Icon)" = "$id" ] || fail "the desktop file's icon is $(key Icon), not $id"
[ "$(key StartupWMClass)" = "$id" ] || fail "the desktop file's window class is $(key StartupWMClass), not $id"
newest=$(sed -n 's/.*<release version="\([^"]*\)".*/\1/p' "$metainfo" | head -n 1)
[ "$newest" = "$version" ] || fail "the metadata's newest release is $newest, the package is $version"
homepage=$(sed -n 's:.*<url type="homepage">\(.*\)</url>.*:\1:p' "$metainfo")
[ "$homepage" = "$(field "$station" Homepage)" ] ||
  fail "the metadata's homepage is $homepage, the package's $(field "$station" Homepage)"
for page in orvalink orvalink-reflector; do
  zcat "$share/man/man1/$page.1.gz" | grep -q "^\.TH \"$page\" \"1\"" || fail "$page.1.gz is not the man page of $page(1)"
done

# ---- start what the desktop file launches, to its first window ----
start_display
exec_line=$(key Exec | sed 's/ *%[fFuUdDnNickvm]//g')
program=$(PATH="$root/usr/bin" command -v "${exec_line%% *}") || fail "the desktop file runs $exec_line, which the package does not install"
mkdir -p "$tmp/home"
HOME="$tmp/home" env -u DBUS_SESSION_BUS_ADDRESS NO_AT_BRIDGE=1 "$program" ${exec_line#"${exec_line%% *}"} >"$tmp/orvalink.log" 2>&1 &
app=$!
pids+=($app)
win=$(window_of "$app") || fail "the installed program showed no window"
class=$(xprop -id "$win" WM_CLASS)
[ "$class" = "WM_CLASS(STRING) = \"$id\", \"$id\"" ] || fail "window class: $class, want $id"

"$wm_delete" "$win" || fail "could not close the window"
ended_within 10 "$app" || fail "the program did not end after its window was closed"
wait "$app"
status=$?
[ "$status" = 0 ] || fail "the installed program ended with status $status"
echo "ok: $(basename "$station") and $(basename "$reflector") built from $head, lintian-clean, installed and started"
