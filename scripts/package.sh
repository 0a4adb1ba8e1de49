#!/usr/bin/env bash
# Builds the Debian package fieldbus-daemon_<version>_<arch>.deb: a Release
# build of fieldbus_daemon, ravix_controller_sim and fieldbusctl in
# build-package/ (with dpkg-buildflags' hardening flags, see
# cmake/FieldbusHardening.cmake), the compressed manual pages and changelog,
# then CPack's DEB generator. The package lands in the repository's root
# folder; its name is printed last.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

build=build-package
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFIELDBUS_BUILD_TESTS=OFF \
  -DFIELDBUS_BUILD_BENCH=OFF -DFIELDBUS_HARDENING=ON >/dev/null
cmake --build "$build" --target fieldbus_daemon ravix_controller_sim fieldbusctl package_docs
(cd "$build" && cpack -G DEB -B "$PWD/package" >/dev/null)
deb=$(ls "$build"/package/fieldbus-daemon_*_*.deb)
cp "$deb" .
echo "$(basename "$deb")"
