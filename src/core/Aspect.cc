/*
 * Default hooks just return true; destroying a GlobalAspect deletes every aspect in its list.
 */
#include "core/Aspect.h"

namespace morvel
{

bool Aspect::before(const HttpReq*, HttpResp*)
{
    return true;
}

bool Aspect::after(const HttpReq*, HttpResp*)
{
    return true;
}

GlobalAspect::~GlobalAspect()
{
    for (Aspect* aspect : aspect_list)
        delete aspect;
}

}  // namespace morvel
