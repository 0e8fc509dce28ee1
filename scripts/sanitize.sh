# Sourced by scripts/build and scripts/test: what a sanitizer build (SANITIZE=address,undefined,
# SANITIZE=thread, ...) changes. Nothing here applies when SANITIZE is empty.

# The default build tree of the chosen sanitizers, so that the normal build stays untouched.
sanitize_build_dir() {
  case "${SANITIZE:-}" in
    "") echo build ;;
    address*) echo build-asan ;;
    thread) echo build-tsan ;;
    *) echo "build-san-${SANITIZE//,/-}" ;;
  esac
}

# CMake arguments (into the array sanitize_args) that compile and link every target with the
# sanitizers. The flags go into the flags of every build type, so an explicit BUILD_TYPE keeps them.
sanitize_cmake_args() {
  # The instrumentation makes gcc's flow analysis see uninitialised values where there are none
  # (in <regex> and <functional>, among others); the normal build keeps that warning.
  local flags="-fsanitize=$SANITIZE -O1 -g -fno-omit-frame-pointer -Wno-maybe-uninitialized"
  case ",$SANITIZE," in *,undefined,*) flags="$flags -fno-sanitize-recover=all" ;; esac
  sanitize_args=("-DCMAKE_C_FLAGS=$flags" "-DCMAKE_CXX_FLAGS=$flags")
  local kind
  for kind in EXE SHARED MODULE; do
    sanitize_args+=("-DCMAKE_${kind}_LINKER_FLAGS=-fsanitize=$SANITIZE")
  done
}

# The run-time options of every instrumented process the tests start, through the environment
# that ctest, the tests and their child processes inherit: the first report ends the process,
# and every report lands in a file of `dir`, so that none goes unseen in a child whose exit
# status or output a test does not look at.
sanitize_runtime_env() {
  local dir=$1 supp="$root/scripts/sanitizers"
  rm -rf "$dir" && mkdir -p "$dir"
  local common="halt_on_error=1:log_path=$dir/report:print_suppressions=0"
  # new_delete_type_mismatch=0: Debian's Fast-DDS 2.9 deletes its statistics readers and
  # writers through a base class of another size, inside the library, whenever an endpoint is
  # deleted; ASan cannot suppress one library's reports of this kind.
  export ASAN_OPTIONS="$common:detect_leaks=1:strict_string_checks=1:new_delete_type_mismatch=0"
  export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
  export UBSAN_OPTIONS="$common:print_stacktrace=1"
  # ignore_noninstrumented_modules=1: the memory accesses that uninstrumented libraries (Fast-DDS
  # above all) make through intercepted calls such as memcpy into their shared-memory segments are
  # not checked; the rest of their accesses, and the atomics that order them, are invisible
  # anyway. Their locks still order, and every access of our own code is checked.
  export TSAN_OPTIONS="$common:suppressions=$supp/tsan.supp:second_deadlock_stack=1"
  TSAN_OPTIONS+=":ignore_noninstrumented_modules=1"
  # Tests scale their waits for a result by this factor, and judge memory growth only where the
  # sanitizers leave it meaningful (see test/test_timing.hpp).
  export TERVANE_TEST_SANITIZE=$SANITIZE
  export TERVANE_TEST_TIME_SCALE=${TERVANE_TEST_TIME_SCALE:-$(sanitize_time_scale)}
}

# How much slower the instrumented code runs, roughly, than the normal build.
sanitize_time_scale() {
  case ",$SANITIZE," in
    *,thread,*) echo 10 ;;
    *) echo 4 ;;
  esac
}

# Prints every report of `dir` and fails when there is one.
sanitize_check_reports() {
  local dir=$1 reports
  reports=$(find "$dir" -type f -size +0 | sort)
  if [ -z "$reports" ]; then
    echo "sanitizers ($SANITIZE): no reports"
    return 0
  fi
  local f
  for f in $reports; do
    echo "==> sanitizer report $f"
    cat "$f"
  done
  echo "sanitizers ($SANITIZE): $(wc -l <<<"$reports") reports"
  return 1
}
