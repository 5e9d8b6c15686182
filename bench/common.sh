# Shared by bench/run and bench/throughput, which source it from the repository's root after
# defining log MESSAGE.

# The peers, the measuring and plotting tools, and the wallpapers the corpus comes from.
bench_packages=(
  libvips-tools imagemagick graphicsmagick python3-pil libjpeg-turbo-progs
  hyperfine time python3-numpy python3-matplotlib
  gnome-backgrounds mate-backgrounds plasma-workspace-wallpapers
)

# install_bench_packages [PACKAGE...]: what pixnib needs to build, the benchmark's packages and
# the ones given, each installed only when missing.
install_bench_packages() {
  log "installing the packages that are missing"
  scripts/setup "${bench_packages[@]}" "$@"
}

# build_bench_pixnib BUILD_DIR LOG: a Release build of the binary alone; when it fails, the binary
# already there (if any) is measured.
build_bench_pixnib() {
  local build=$1 build_log=$2
  log "building pixnib in $build"
  if ! { cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release &&
         cmake --build "$build" --target pixnib -j"$(nproc)"; } >"$build_log" 2>&1; then
    log "pixnib did not build (see $build_log); using the binary already there, if any"
  fi
}

# bench_commit: the commit measured, marked when src or CMakeLists.txt has uncommitted changes.
bench_commit() {
  local commit
  commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
  [ -n "$(git status --porcelain -- src CMakeLists.txt 2>/dev/null)" ] &&
    commit+=" with uncommitted changes in src"
  echo "$commit"
}

