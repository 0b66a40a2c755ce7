// Linked into the sanitized programs that run the libgcrypt backend natively
// (its tests and the backend tool). libgcrypt is built without frame
// pointers, so AddressSanitizer's fast unwinder stops inside it and a leak
// report names no caller of ours. The slow unwinder records the whole stack,
// which the narrow suppression in scripts/lsan-suppressions matches on.
// Options given in ASAN_OPTIONS still come after these and win.
extern "C" const char* __asan_default_options() {  // NOLINT(readability-identifier-naming)
  return "fast_unwind_on_malloc=0";
}
