#!/bin/sh
# cpack -G DEB from the build: the package's name, version and dependencies, its files, a
# session of the vpc it holds and the daemon's --help, unpacked into a scratch directory (so also
# relocated).
# usage: debian_package.sh BUILD_DIR SCRATCH VERSION
set -eu
build=$1 scratch=$2 version=$3
rm -rf "$scratch"
mkdir -p "$scratch"
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log"; exit 1; }
deb=$(ls "$scratch"/hostbridge_"$version"_*.deb)
fail() { echo "$deb: $*"; exit 1; }

[ "$(dpkg-deb -f "$deb" Package)" = hostbridge ] || fail "wrong Package"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "wrong Version"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$(dpkg --print-architecture)" ] || fail "wrong Architecture"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
# What vpc and the native modules link: the emulator, the line editor, the C and C++ run-times.
echo "$depends" | tr ',' '\n' | awk '{print $1}' >"$scratch/depends"
for lib in libc6 libedit2 libgcc-s1 libstdc++6 libunicorn2; do
  grep -qxF "$lib" "$scratch/depends" || fail "Depends lacks $lib"
done

dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$scratch/files"
for f in /usr/bin/vpc /usr/bin/hostbridge-serve /usr/share/hostbridge/dos/BRIDGE.COM \
         /usr/share/hostbridge/dos/HOSTDISK.COM /usr/share/hostbridge/dos/ANNEX.COM /usr/share/hostbridge/hostbridge.img \
         /usr/share/man/man1/vpc.1.gz /usr/share/man/man1/hostbridge-serve.1.gz \
         /usr/include/hostbridge/host/hostfs.h \
         /usr/include/hostbridge/host/file_server.h /usr/lib/cmake/hostfs/hostfsConfig.cmake; do
  grep -qx "$f" "$scratch/files" || fail "no $f"
done
grep -Eq '^/usr/lib/(.*/)?libhostfs\.a$' "$scratch/files" || fail "no libhostfs.a"
grep -Eq '^/usr/lib/(.*/)?pkgconfig/hostfs\.pc$' "$scratch/files" || fail "no hostfs.pc"
grep -Eq '^/usr/lib/(.*/)?hostbridge/bridge\.so$' "$scratch/files" || fail "no bridge.so"
grep -Eq '^/usr/lib/(.*/)?hostbridge/hostdisk\.so$' "$scratch/files" || fail "no hostdisk.so"
if grep -q "$build" "$scratch/files"; then fail "a build path in the file list"; fi

# The unpacked vpc runs the packaged programs from where it lies, knowing nothing of the build.
dpkg-deb -x "$deb" "$scratch/root"
if grep -qF "$build" "$scratch/root/usr/bin/vpc"; then fail "the build directory is named in vpc"; fi
mkdir -p "$scratch/share"
echo "packaged" >"$scratch/share/NOTE.TXT"
for native in "" --native; do
  out=$(env -u VPC_DOS_DIR -u VPC_NATIVE_DIR "$scratch/root/usr/bin/vpc" $native --share "$scratch/share" \
        -c BRIDGE -c "HOSTDISK d:" TYPE 'D:\NOTE.TXT')
  echo "$out" | grep -qx packaged || fail "vpc $native: $out"
done
# The packaged daemon starts from there too.
"$scratch/root/usr/bin/hostbridge-serve" --help | grep -q '^usage: hostbridge-serve' ||
  fail "hostbridge-serve --help"
echo "ok"
