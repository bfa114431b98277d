#pragma once

// SIGSTOP for a server under test, returning only once every thread of it
// has stopped. kill() merely queues the signal: a thread busy on another
// CPU may go on for a moment, long enough on a loaded machine to answer a
// request sent right after the call, which a test of a server that stops
// answering must not see.

#include <dirent.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace morvel_test
{

// The state letter of /proc/<pid>/task/<tid>/stat ('T' when stopped), or
// 0 when the thread is gone.
inline char thread_state(const std::string& stat_path)
{
    std::ifstream in(stat_path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // "tid (comm) S ...": comm may hold blanks and parentheses, so the
    // state follows the last ')'.
    size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size())
        return 0;
    return text[close + 2];
}

inline bool all_threads_stopped(pid_t pid)
{
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *tasks = opendir(dir.c_str());
    if (!tasks)
        return true; // gone: nothing left to answer
    bool stopped = true;
    while (struct dirent *entry = readdir(tasks)) {
        if (entry->d_name[0] == '.')
            continue;
        char state = thread_state(dir + "/" + entry->d_name + "/stat");
        if (state != 0 && state != 'T' && state != 't')
            stopped = false;
    }
    closedir(tasks);
    return stopped;
}

// Sends SIGSTOP and waits (at most 5 s) until every thread has stopped.
inline void stop_process(pid_t pid)
{
    kill(pid, SIGSTOP);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!all_threads_stopped(pid) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

} // namespace morvel_test
