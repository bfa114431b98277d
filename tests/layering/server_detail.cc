// A translation unit that reaches into the engine's server; built only by
// the layering tests (CMakeLists.txt beside it).
#include "server/detail/ServerCore.h"

size_t layering_probe_server()
{
    return sizeof(server_detail::ServerCore);
}
