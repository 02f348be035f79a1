#!/bin/bash
# The Debian packages of a release tree, built, checked, installed and started:
#
#   package_test.sh BUILD_DIR APP_ID VERSION WM_DELETE
#
# Builds both packages with cpack into a scratch folder; checks that their dependencies
# were computed from the shared libraries and that each carries exactly its files in
# their standard places; unpacks both into a scratch root (dpkg -x); validates the
# installed desktop file and AppStream metadata; starts the program the desktop file
# launches under Xvfb until its first window shows, with the application ID as its
# class so that the desktop matches the window to its menu entry and icon; closes it.
build=$1
id=$2
version=$3
wm_delete=$4
LIB_NAME=pkgtest
source "$(dirname "$0")/../../tests/lib.sh"
need cpack dpkg dpkg-deb desktop-file-validate appstreamcli

# ---- build ----
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$tmp/out" >"$tmp/cpack.log" 2>&1 || fail "cpack failed"
arch=$(dpkg --print-architecture)
station=$tmp/out/orvalink_${version}_$arch.deb
reflector=$tmp/out/orvalink-reflector_${version}_$arch.deb
for deb in "$station" "$reflector"; do
  [ -f "$deb" ] || fail "no package $(basename "$deb") (made: $(ls "$tmp/out"))"
done

# ---- dependencies from the shared libraries ----
has_dep() {  # package, dependency
  dpkg-deb -f "$1" Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//' | grep -qx "$2"
}
for dep in libwebkit2gtk-4.1-0 libgtk-3-0 libopus0 libopusenc0 libopusfile0 libpipewire-0.3-0 libssl3 libc6; do
  has_dep "$station" "$dep" || fail "orvalink does not depend on $dep: $(dpkg-deb -f "$station" Depends)"
done
for dep in libssl3 libc6; do
  has_dep "$reflector" "$dep" || fail "orvalink-reflector does not depend on $dep: $(dpkg-deb -f "$reflector" Depends)"
done
for dep in libwebkit2gtk-4.1-0 libgtk-3-0 libopus0 libpipewire-0.3-0; do
  has_dep "$reflector" "$dep" && fail "orvalink-reflector depends on the station's $dep"
done

# ---- contents: each package exactly its files ----
files() { dpkg-deb -c "$1" | awk '$1 ~ /^-/ { print $6 }' | sort; }
want_station=$(printf '%s\n' ./usr/bin/orvalink \
  "./usr/share/applications/$id.desktop" \
  "./usr/share/icons/hicolor/scalable/apps/$id.svg" \
  ./usr/share/man/man1/orvalink.1.gz \
  "./usr/share/metainfo/$id.metainfo.xml" | sort)
want_reflector=$(printf '%s\n' ./usr/bin/orvalink-reflector ./usr/share/man/man1/orvalink-reflector.1.gz | sort)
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
echo "ok: $(basename "$station") and $(basename "$reflector") built, validated, installed and started"
