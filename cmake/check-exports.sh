#!/bin/sh
# Checks the dynamic symbol table of libravelin.so: it must hold the whole API
# (the C++ class API and the C API of ravelin/ravelin_c.h)
# and nothing else, every symbol in the library's version node, and the
# SONAME must carry the major version.
#   check-exports.sh <path of libravelin.so> <major version>
set -eu
lib=$1
major=$2
status=0

soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
if [ "$soname" != "libravelin.so.$major" ]; then
  echo "SONAME is '$soname', expected 'libravelin.so.$major'"
  status=1
fi

# One demangled symbol a line, with its version: "name@@RAVELIN_0".  The
# version node itself is an absolute symbol (type A) and is skipped.
symbols=$(nm -D --defined-only "$lib" | awk '$2 != "A" { $1 = ""; $2 = ""; sub(/^  /, ""); print }' | c++filt)
if [ -z "$symbols" ]; then
  echo "no dynamic symbols found in $lib"
  exit 1
fi

# Every exported symbol must be part of the API.
unexpected=$(printf '%s\n' "$symbols" | while IFS= read -r sym; do
  name=${sym%@*}; name=${name%@}
  version=${sym##*@}
  case $version in RAVELIN_[0-9]*) ;; *) printf '%s (not in a RAVELIN version node)\n' "$sym"; continue ;; esac
  case $name in
    _DebugPrint|_DebugPrintEx|_DebugPrintOn|_DebugPrintOff|_DebugPrintToggle|_SetDebugOptions) ;;
    # The C API: plain C names, nothing mangled (a mangled name demangles
    # with "::" or "(").
    ravelin_*)
      case $name in *[!A-Za-z0-9_]*) printf '%s\n' "$sym" ;; esac ;;
    "vtable for CTraceObject"|"typeinfo for CTraceObject"|"typeinfo name for CTraceObject") ;;
    "CTraceObject::"*)
      # A member of the class itself, not of something nested in it.
      case ${name%%(*} in CTraceObject::*::*) printf '%s\n' "$sym" ;; esac ;;
    "ravelin::"*)
      # A function directly in namespace ravelin; the nested namespaces are
      # the library's internals.
      case ${name%%(*} in ravelin::*::*) printf '%s\n' "$sym" ;; esac ;;
    *) printf '%s\n' "$sym" ;;
  esac
done)
if [ -n "$unexpected" ]; then
  echo "symbols exported that are not part of the API:"
  printf '%s\n' "$unexpected" | sed 's/^/  /'
  status=1
fi

# The whole API must be there.
for want in \
    "_DebugPrint" "_DebugPrintEx" "_DebugPrintOn" "_DebugPrintOff" \
    "_DebugPrintToggle" "_SetDebugOptions" \
    "CTraceObject::CTraceObject(char const*, int, unsigned int, long (*)(char*, long))" \
    "CTraceObject::CTraceObject(CTraceObject const&)" \
    "CTraceObject::operator=(CTraceObject const&)" \
    "CTraceObject::~CTraceObject()" \
    "CTraceObject::Destroy()" \
    "CTraceObject::Size(long*)" \
    "CTraceObject::Write(void*, long, long*, int*)" \
    "CTraceObject::Read(unsigned char*, long, long*, int*)" \
    "CTraceObject::Clear()" \
    "CTraceObject::Notify(char*, long)" \
    "CTraceObject::Dump(_IO_FILE*, char const*)" \
    "vtable for CTraceObject" "typeinfo for CTraceObject" \
    "ravelin::ListChannels(void (*)(ravelin::ChannelInfo const&, void*), void*)" \
    "ravelin_version" "ravelin_open" "ravelin_write" "ravelin_read" "ravelin_clear" \
    "ravelin_close" "ravelin_listener_open" "ravelin_listener_close" \
    "ravelin_debug_print" "ravelin_debug_print_ex" "ravelin_debug_text" \
    "ravelin_debug_text_ex" "ravelin_debug_on" "ravelin_debug_off" "ravelin_debug_toggle" \
    "ravelin_set_debug_options" "ravelin_failure_text" "ravelin_delivery_follows_loss" \
    "ravelin_name_usable"; do
  if ! printf '%s\n' "$symbols" | grep -qxF "$want@@RAVELIN_0"; then
    echo "missing from the dynamic symbol table: $want"
    status=1
  fi
done

[ "$status" -eq 0 ] && echo "$(printf '%s\n' "$symbols" | wc -l) exported symbols, all of them API"
exit "$status"
