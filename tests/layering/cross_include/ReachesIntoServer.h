// What the include check must refuse: client code (as the check is told)
// reaching into the server's internals. Never compiled.
#pragma once

#include "client/detail/TargetPool.h"
#include "server/detail/ServerCore.h"
#include "workflow/WFTask.h"
