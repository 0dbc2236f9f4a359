#!/usr/bin/env bash
# Compiles the Windows-only sources with the mingw-w64 cross compiler (syntax and
# types only: the Windows libraries are not linked here).
set -euo pipefail
root=$1
cxx=x86_64-w64-mingw32-g++-posix
inc=$(mktemp -d)
trap 'rm -rf "$inc"' EXIT
# The header-only HTTP library is shared with Linux; nothing else from /usr/include.
cp /usr/include/httplib.h "$inc/"
mkdir -p "$inc/nlohmann" && cp -r /usr/include/nlohmann/. "$inc/nlohmann/"
status=0
while read -r src; do
  if "$cxx" -std=c++20 -fsyntax-only -Wall -I"$root/src" -I"$inc" -D_WIN32_WINNT=0x0A00 \
       -DVELMORIAD_WINTUN_DLL_PATH=1 "$root/$src"; then
    echo "ok   $src"
  else
    echo "FAIL $src"; status=1
  fi
done < <(cd "$root" && find src -path '*/windows/*' -name '*.cpp' | sort; echo src/daemon/platform/netsh_commands.cpp)
exit $status
