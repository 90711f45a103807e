/* Loaded into the program only under valgrind, by tools/memcheck.sh.
 *
 * libavcodec links an image codec whose SIMD support library calibrates a timer in a static
 * initializer with the RDTSCP instruction. Valgrind's CPU model lacks RDTSCP wherever the processor
 * does not announce it (some virtual machines run it without announcing it), and the program then
 * dies of SIGILL before main. The program never uses that timer; this replaces the calibration with
 * a constant through valgrind's function replacement, for the lane's runs only. */
#include <stdint.h>
#include <valgrind/valgrind.h>

/* libhwy.so.1, hwy::platform::TimerResolution() */
uint64_t I_REPLACE_SONAME_FNNAME_ZU(libhwyZdsoZd1, _ZN3hwy8platform15TimerResolutionEv)(void);
uint64_t I_REPLACE_SONAME_FNNAME_ZU(libhwyZdsoZd1, _ZN3hwy8platform15TimerResolutionEv)(void) {
  return 1;
}
