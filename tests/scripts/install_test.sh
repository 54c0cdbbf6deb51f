#!/usr/bin/env bash
# Installs the build into a scratch prefix and checks that outside programs
# can use it as a distribution would: every public header compiles alone as
# C11 and as C++20, and a C program built only from the installed headers,
# pkg-config files and buildenv.o links and runs.
set -euo pipefail
build=$1; src=$2; extra=${3:-}   # e.g. the sanitizer flags of the build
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
echo "install: headers, pkg-config files and buildenv.o work from $prefix"
