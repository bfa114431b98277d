#pragma once

// The engine's settings of a whole test program: the engine reads them once,
// when its first task runs, so a program that needs other counts, caps or
// timeouts sets them before its first test. Declare one at namespace scope:
//
//   const EngineSettings settings([](WFGlobalSettings *s) { s->poller_threads = 1; });
//
// It registers a gtest environment that calls WORKFLOW_library_init with
// GLOBAL_SETTINGS_DEFAULT as changed by the function, before any test, and
// after the environments registered before it.

#include <functional>
#include <utility>

#include <gtest/gtest.h>

#include "workflow/WFGlobal.h"

namespace morvel_test
{

class EngineSettings
{
public:
    using Change = std::function<void(WFGlobalSettings *)>;

    explicit EngineSettings(Change change)
    {
        ::testing::AddGlobalTestEnvironment(new Environment(std::move(change)));
    }

private:
    class Environment : public ::testing::Environment
    {
    public:
        explicit Environment(Change change) : change_(std::move(change)) {}
        void SetUp() override
        {
            WFGlobalSettings settings = GLOBAL_SETTINGS_DEFAULT;
            change_(&settings);
            WORKFLOW_library_init(&settings);
        }

    private:
        Change change_;
    };
};

} // namespace morvel_test
