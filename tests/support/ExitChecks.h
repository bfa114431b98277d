#pragma once

// Helpers for checks that run in an atexit handler, after the engine's own
// shutdown: gtest has finished by then, so a failure is reported on stderr
// and ends the process with status 1.
#include <dirent.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

// Threads of this process whose name starts with prefix.
inline int threads_named(const char *prefix)
{
    int n = 0;
    if (DIR *dir = opendir("/proc/self/task")) {
        while (dirent *entry = readdir(dir)) {
            if (entry->d_name[0] == '.')
                continue;
            std::string path = std::string("/proc/self/task/") + entry->d_name + "/comm";
            char name[32] = {};
            if (FILE *f = fopen(path.c_str(), "r")) {
                if (fgets(name, sizeof name, f) && strncmp(name, prefix, strlen(prefix)) == 0)
                    n++;
                fclose(f);
            }
        }
        closedir(dir);
    }
    return n;
}

[[noreturn]] inline void exit_check_failed(const char *what, int value)
{
    fprintf(stderr, "shutdown check failed: %s (%d)\n", what, value);
    _exit(1);
}
