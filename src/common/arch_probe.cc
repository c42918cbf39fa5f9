// CPUID feature probe; see arch_probe.h.
#include "common/arch_probe.h"

#include <cpuid.h>

extern "C" {

int vorn_arch_probed = 0;
int vorn_arch_intel_pclmul = 0;
int vorn_arch_intel_sse42 = 0;
int vorn_arch_intel_sse41 = 0;
int vorn_arch_intel_ssse3 = 0;
int vorn_arch_intel_sse3 = 0;
int vorn_arch_intel_sse2 = 0;
int vorn_arch_intel_aesni = 0;

int vorn_arch_intel_probe(void) {
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    // Leaf 0 returns the highest supported leaf in eax; 0 means that leaf 1, which holds the
    // feature bits, cannot be read.
    __cpuid(0, eax, ebx, ecx, edx);
    if (eax == 0) {
        return 1;
    }
    __cpuid(1, eax, ebx, ecx, edx);
    // Only raises a flag, so probing again gives the same result. With bit 20 of ecx set, (ecx >>
    // 20) & 1 is 1 and the SSE4.2 flag becomes 1.
    const auto set_if = [](int& flag, unsigned int reg, int bit) {
        if ((reg >> bit) & 1u) {
            flag = 1;
        }
    };
    set_if(vorn_arch_intel_pclmul, ecx, 1);
    set_if(vorn_arch_intel_sse42, ecx, 20);
    set_if(vorn_arch_intel_sse41, ecx, 19);
    set_if(vorn_arch_intel_ssse3, ecx, 9);
    set_if(vorn_arch_intel_sse3, ecx, 0);
    set_if(vorn_arch_intel_sse2, edx, 26);
    set_if(vorn_arch_intel_aesni, ecx, 25);
    return 0;
}

int vorn_arch_probe(void) {
    if (vorn_arch_probed == 0) {
        vorn_arch_intel_probe();
        // Set after the flags, and even when the probe found no leaf 1, so that it is not tried
        // again.
        vorn_arch_probed = 1;
    }
    return 1;
}

}  // extern "C"

namespace {
// Probes before main, so that the flags are final before any thread reads them.
[[maybe_unused]] const int probed_at_load = (vorn_arch_probed = vorn_arch_probe());
}  // namespace
