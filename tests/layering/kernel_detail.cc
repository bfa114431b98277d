// A translation unit that reaches into the engine's kernel; built only by
// the layering tests (CMakeLists.txt beside it).
#include "kernel/detail/Runtime.h"

int layering_probe_kernel()
{
    return kernel_detail::Runtime::cpu_count();
}
