# Sourced by the fuzz hooks (scripts/test.d/1*-fuzz-*): one clang tree with
# ASan and UBSan holds every fuzz target, so the libraries they share are
# built once and the tree is configured once.
#   fuzz_tree <hook name> <build dir>     sets FUZZ to the tree's folder
fuzz_tree() {
  local hook=$1 build=$2
  FUZZ=${build%/}-fuzz
  # clang 16: the first Debian clang whose std::source_location works with
  # GCC 12's library.
  local v=${JORV_FUZZ_CLANG_VERSION:-16}
  if ! command -v "clang++-$v" >/dev/null; then
    echo "$hook: clang++-$v is required (scripts/deps installs it)" >&2
    exit 1
  fi
  local san="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
  # Only the modules the fuzz targets link: the same list for every hook, so
  # the second hook's configure finds nothing changed.
  CC=clang-$v CXX=clang++-$v cmake -S "$ROOT" -B "$FUZZ" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release -DJORV_FUZZ=ON -DJORV_BENCH=OFF \
    -DJORV_MODULES='^(common/(errors|logs|sync|util)|security/sec|api|api/pctx|api/cache|lz4)/$' \
    -DCMAKE_C_FLAGS="$san" -DCMAKE_CXX_FLAGS="$san" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
  mkdir -p "$FUZZ/fuzz-artifacts"
}
