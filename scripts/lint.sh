#!/bin/sh
# Checks the tree against its configuration: the format (.clang-format,
# through clang-format) and the bug-prone and performance checks
# (.clang-tidy, through clang-tidy, over a build's compile_commands.json).
#
#   sh scripts/lint.sh                   both, over the whole tree
#   sh scripts/lint.sh format [WHAT...]  the format alone
#   sh scripts/lint.sh tidy [FILE...]    clang-tidy alone: the given source files
#                                        (default every one the build compiles)
#   sh scripts/lint.sh staged            what the pre-commit hook runs: the format
#                                        of the staged lines, clang-tidy on the
#                                        staged sources (scripts/pre-commit)
#
# WHAT is files and folders (every C and C++ file git knows under them), or
# `--since REV` for the lines changed since REV alone (a branch's own
# changes); the default is the whole tree.  A file that needs formatting is
# named with the count of its lines that would change:
# `clang-format -i FILE` rewrites it, `clang-format FILE | diff -u FILE -`
# shows how.
#
# Environment:
#   RAVELIN_LINT_BUILD  the build folder whose compile_commands.json clang-tidy
#                       reads (default build, the dev preset's, configured here
#                       when it has none)
#   RAVELIN_JOBS        clang-tidy processes at once (default: the cores)
# Needs clang-format, git-clang-format and clang-tidy (Debian: clang-format,
# clang-tidy; sh scripts/setup.sh installs them).
set -eu
cd "$(dirname "$0")/.."
build=${RAVELIN_LINT_BUILD:-build}
jobs=${RAVELIN_JOBS:-$(nproc)}
work=$(mktemp -d "${TMPDIR:-/tmp}/ravelin-lint.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

need() {
  for tool in "$@"; do
    command -v "$tool" >/dev/null 2>&1 && continue
    echo "lint: $tool is missing (Debian: apt-get install clang-format clang-tidy, or sh scripts/setup.sh)" >&2
    exit 2
  done
}

# The C and C++ files of the tree under the given paths (all of it without).
sources() {
  git ls-files -- "$@" | grep -E '\.(c|cc|cpp|h|hpp)$' || true
}

# format_files <file...>: each file against its formatted text.
format_files() {
  need clang-format
  files=0 changed=0 lines=0
  for f in "$@"; do
    files=$((files + 1))
    clang-format --style=file "$f" >"$work/formatted"
    n=$(diff "$f" "$work/formatted" | grep -c '^<' || true)
    if [ "$n" -gt 0 ]; then
      changed=$((changed + 1)) lines=$((lines + n))
      if [ "$n" -eq 1 ]; then unit=line; else unit=lines; fi
      printf "  %s: %s %s\n" "$f" "$n" "$unit" >>"$work/report"
    fi
  done
  if [ "$changed" -eq 0 ]; then
    echo "lint: format: $files files as .clang-format has them"
    return 0
  fi
  echo "lint: format: $changed of $files files would change, $lines lines in all" \
       "(clang-format -i FILE rewrites one; clang-format FILE | diff -u FILE - shows how):"
  cat "$work/report"
  return 1
}

# format_since <rev> [paths...]: the lines changed since <rev> (staged and not).
format_since() {
  need git-clang-format
  rev=$1; shift
  git clang-format --diff --extensions c,cc,cpp,h,hpp "$rev" -- "$@" >"$work/diff" 2>&1 || true
  if grep -q '^diff ' "$work/diff"; then
    echo "lint: format: lines changed since $rev need formatting (git clang-format $rev applies it):"
    cat "$work/diff"
    return 1
  fi
  echo "lint: format: the lines changed since $rev are formatted"
}

format_check() {
  if [ "${1:-}" = "--since" ]; then
    [ $# -ge 2 ] || { echo "lint: --since needs a revision" >&2; exit 64; }
    shift
    format_since "$@"
    return
  fi
  # shellcheck disable=SC2046
  set -- $(sources "$@")
  [ $# -gt 0 ] || { echo "lint: format: no C or C++ file to check"; return 0; }
  format_files "$@"
}

# The build's compile_commands.json, made by configuring the dev preset when
# the default folder has none.
compile_db() {
  if [ ! -f "$build/compile_commands.json" ]; then
    if [ "$build" != build ]; then
      echo "lint: $build/compile_commands.json is missing (configure with -DCMAKE_EXPORT_COMPILE_COMMANDS=ON)" >&2
      exit 2
    fi
    cmake --preset dev >"$work/configure.log" 2>&1 || { cat "$work/configure.log" >&2; exit 2; }
  fi
}

# The source files the build compiles, each once, that are in the tree.
compiled_sources() {
  top=$(pwd)
  sed -n 's/^ *"file": "\(.*\)",\{0,1\}$/\1/p' "$build/compile_commands.json" | sort -u |
    while IFS= read -r f; do
      case $f in "$top/$build"/*) ;; "$top"/*) echo "$f" ;; esac
    done
}

# tidy_files <file...>: clang-tidy on each, in parallel.  The build's
# warnings are the compilers' business (-Werror included): here only the
# checks of .clang-tidy count.
tidy_files() {
  need clang-tidy
  [ $# -gt 0 ] || { echo "lint: tidy: no source file to check"; return 0; }
  tidy_rc=0
  printf '%s\n' "$@" | xargs -P "$jobs" -n 1 clang-tidy -p "$build" --quiet --extra-arg=-Wno-error \
    >"$work/tidy" 2>&1 || tidy_rc=$?
  grep -v -E '^[0-9]+ (warning|error)s? (and [0-9]+ (warning|error)s? )?generated\.$' "$work/tidy" || true
  if [ "$tidy_rc" -ne 0 ]; then
    echo "lint: tidy: findings in the $# source files checked (above)"
    return 1
  fi
  echo "lint: tidy: $# source files, no finding"
}

tidy_check() {
  compile_db
  if [ $# -eq 0 ]; then
    # shellcheck disable=SC2046
    set -- $(compiled_sources)
  fi
  tidy_files "$@"
}

# The staged change: its lines' format, and clang-tidy on the staged sources
# the build compiles (for a header, the source file beside it).
staged_check() {
  need git-clang-format
  staged_rc=0
  git clang-format --diff --staged --extensions c,cc,cpp,h,hpp >"$work/diff" 2>&1 || true
  if grep -q '^diff ' "$work/diff"; then
    echo "lint: format: staged lines need formatting (git clang-format --staged applies it to the index):"
    cat "$work/diff"
    staged_rc=1
  fi
  if [ ! -f "$build/compile_commands.json" ]; then
    echo "lint: tidy skipped: no $build/compile_commands.json (cmake --preset dev makes it)"
    return "$staged_rc"
  fi
  compiled_sources >"$work/compiled"
  git diff --cached --name-only --diff-filter=ACMR | grep -E '\.(c|cc|cpp|h|hpp)$' |
    while IFS= read -r f; do
      case $f in *.h | *.hpp) f=${f%.*}.cpp ;; esac
      grep -qxF "$(pwd)/$f" "$work/compiled" && echo "$(pwd)/$f"
    done | sort -u >"$work/staged" || true
  # shellcheck disable=SC2046
  set -- $(cat "$work/staged")
  [ $# -eq 0 ] || tidy_files "$@" || staged_rc=1
  return "$staged_rc"
}

what=${1:-all}
[ $# -gt 0 ] && shift
case $what in
  all)
    [ $# -eq 0 ] || { echo "usage: lint.sh [format [WHAT...] | tidy [FILE...] | staged]" >&2; exit 64; }
    all_rc=0
    format_check || all_rc=1
    tidy_check || all_rc=1
    exit "$all_rc" ;;
  format) format_check "$@" ;;
  tidy) tidy_check "$@" ;;
  staged) staged_check ;;
  *) echo "usage: lint.sh [format [WHAT...] | tidy [FILE...] | staged]" >&2; exit 64 ;;
esac
