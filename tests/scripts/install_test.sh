#!/usr/bin/env bash
# Installs the build into a scratch prefix and checks that outside programs
# can use it as a distribution would: every public header compiles alone as
# C11 and as C++20, a C program built only from the installed headers,
# pkg-config files and buildenv.o links and runs, and so do the programs of
# a CMake project that finds the tree with find_package(Korvel).
set -euo pipefail
build=$1; src=$(cd "$2" && pwd); extra=${3:-}   # e.g. the sanitizer flags of the build
prefix=$(mktemp -d /tmp/kvinstall.XXXXXX)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(find "$prefix" -name 'libkorvel_log.so' -printf '%h\n' | head -n1)
export PKG_CONFIG_PATH="$libdir/pkgconfig"

for h in "$prefix"/include/korvel/*.h; do
  name=korvel/$(basename "$h")
  echo "#include <$name>" > "$prefix/hdr.c"
  gcc -std=c11 -pedantic -Wall -Wextra -Werror -I"$prefix/include" -c "$prefix/hdr.c" -o /dev/null
  g++ -std=c++20 -Wall -Wextra -Werror -I"$prefix/include" -x c++ -c "$prefix/hdr.c" -o /dev/null
done

libs=$(cd "$libdir/pkgconfig" && ls *.pc | sed 's/\.pc$//' | tr '\n' ' ')
cflags=$(pkg-config --cflags $libs)
ldflags=$(pkg-config --libs $libs)
gcc -std=c11 -pedantic -Wall -Wextra -Werror $extra $cflags "$src/consumer/consumer.c" \
    "$libdir/korvel/buildenv.o" $ldflags -o "$prefix/consumer"
cd "$prefix" && LD_LIBRARY_PATH="$libdir" ./consumer

# The CMake package, found only through the prefix. The export must not drag
# the libraries' private dependencies in (they are not needed to link a
# consumer and their imported targets would not exist there).
cmakedir="$libdir/cmake/Korvel"
if grep -E 'PkgConfig::|LIBCONFIG|LIBARCHIVE|korvel_warnings' "$cmakedir"/KorvelTargets*.cmake; then
  echo "install: private link dependencies leak into the CMake export" >&2
  exit 1
fi
cmake -S "$src/consumer_cmake" -B "$prefix/consumer_cmake" -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_C_FLAGS="$extra" -DCMAKE_EXE_LINKER_FLAGS="$extra" >/dev/null
cmake --build "$prefix/consumer_cmake" >/dev/null
cd "$prefix/consumer_cmake" && ./modules && ./combined
echo "install: headers, pkg-config files, buildenv.o and find_package(Korvel) work from $prefix"
