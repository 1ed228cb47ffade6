// The choice of kernel: what this CPU can run, asked once, matched with the
// kernels built in. The kernels themselves know nothing of it.
#include "crc32.hpp"
#include "crc32_kernels.hpp"

#if CRC32_ARM64
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace {

// Each asks for exactly the instruction sets its kernel is compiled for.
#if CRC32_X86
bool pclmul_usable()
{
	__builtin_cpu_init(); // harmless if the start-up code has run it already
	return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}

bool vpclmul256_usable()
{
	return pclmul_usable() && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("vpclmulqdq");
}

bool vpclmul512_usable()
{
	return vpclmul256_usable() && __builtin_cpu_supports("avx512f");
}
#endif

#if CRC32_ARM64
// The kernel's record of the CPU's features, handed to every program.
bool hwcap(unsigned long bits)
{
	return (getauxval(AT_HWCAP) & bits) == bits;
}
#endif

} // namespace

std::span<const crc32_kernel> crc32_kernels()
{
	static const crc32_kernel kernels[] = {
#if CRC32_X86
		{"vpclmul512", crc32_vpclmul512, vpclmul512_usable()},
		{"vpclmul256", crc32_vpclmul256, vpclmul256_usable()},
		{"pclmul", crc32_pclmul, pclmul_usable()},
#endif
#if CRC32_ARM64
		{"pmull", crc32_pmull, hwcap(HWCAP_PMULL | HWCAP_CRC32)},
		{"armcrc", crc32_armcrc, hwcap(HWCAP_CRC32)},
#endif
		{"slice16", crc32_slice16, true},
		{"bytewise", crc32_bytewise, true},
	};
	return kernels;
}

static crc32_fn choose()
{
	for (const auto &k : crc32_kernels())
		if (k.usable)
			return k.update;
	return crc32_bytewise;
}

crc32_fn crc32_update()
{
	static const crc32_fn chosen = choose();
	return chosen;
}
