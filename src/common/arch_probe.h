// Processor feature probe of x86-64: the CPUID feature flags that choose the CRC-32C path
// (common/crc32c.h) and the erasure-code kernels.
//
// The flags are plain ints, 0 at load and set to 1 by the probe; they are only ever set, never
// cleared. A static initializer runs the probe before main, so every reader after that sees
// final values without synchronisation. Names are unmangled: callers outside this library's
// namespaces (and C code) read them.
#pragma once

extern "C" {

extern int vorn_arch_probed;
extern int vorn_arch_intel_pclmul;
extern int vorn_arch_intel_sse42;
extern int vorn_arch_intel_sse41;
extern int vorn_arch_intel_ssse3;
extern int vorn_arch_intel_sse3;
extern int vorn_arch_intel_sse2;
extern int vorn_arch_intel_aesni;

// Runs vorn_arch_intel_probe once (when vorn_arch_probed is 0) and marks the probe done.
// Always returns 1.
int vorn_arch_probe(void);

// Reads CPUID leaves 0 and 1 and sets the flags of the features present. Returns 1 when the
// processor reports no leaf beyond 0 (no flag is set then), else 0.
int vorn_arch_intel_probe(void);

}  // extern "C"
