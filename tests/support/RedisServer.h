#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <hiredis/hiredis.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "StopProcess.h"
#include "TempDir.h"

namespace morvel_test
{

// A real redis-server for the tests of one binary: started on 127.0.0.1 at
// a free port, in a temporary directory of its own, persisting nothing
// (--save '', no AOF). The constructor returns once the server answers PING
// (at most 10 s); ok() tells whether it did. The destructor kills it by its
// PID (SIGKILL also ends a stopped one) and removes the directory; a test
// binary that dies takes the server with it (PR_SET_PDEATHSIG). Hold one
// for the whole binary, e.g. in a gtest Environment.
//
// Administration (FLUSHALL, CLIENT LIST, DEBUG ...) goes through hiredis's
// synchronous client on a connection of its own, named "morvel-admin" so
// that it can be told apart in CLIENT LIST.
class RedisServer
{
public:
    // extra: more redis-server options, e.g. {"--requirepass", "secret"}.
    explicit RedisServer(std::vector<std::string> extra = {}) : extra_(std::move(extra))
    {
        if (!dir_.ok())
            return;
        // A port found free may be taken before the server binds it: try a
        // few.
        for (int attempt = 0; attempt < 5 && pid_ <= 0; attempt++) {
            port_ = free_port();
            if (port_ > 0 && !start())
                stop();
        }
    }

    ~RedisServer()
    {
        disconnect();
        stop();
    }

    RedisServer(const RedisServer&) = delete;
    RedisServer& operator=(const RedisServer&) = delete;

    bool ok() const { return pid_ > 0; }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    const std::string& dir() const { return dir_.path(); }

    // redis://[userinfo@]127.0.0.1:port[/db]
    std::string url(const std::string& userinfo = "", int db = -1) const
    {
        std::string url = "redis://";
        if (!userinfo.empty())
            url += userinfo + "@";
        url += "127.0.0.1:" + std::to_string(port_);
        if (db >= 0)
            url += "/" + std::to_string(db);
        return url;
    }

    // Kills the server (SIGKILL: its clients see their connections reset)
    // and starts a new one on the same port, with the same options.
    bool restart()
    {
        disconnect();
        stop();
        return start();
    }

    // SIGSTOP and SIGCONT: a paused server accepts connections (the kernel
    // completes them) but never answers.
    void pause() { stop_process(pid_); }
    void resume() { kill(pid_, SIGCONT); }

    // Runs one command on the admin connection (opened on first use, after
    // AUTH with password when given) and returns the reply, or null. The
    // caller frees it with freeReplyObject.
    redisReply *command(const std::vector<std::string>& argv, const std::string& password = "")
    {
        if (!admin_ && !connect(password))
            return nullptr;
        std::vector<const char *> args;
        std::vector<size_t> lens;
        for (const std::string& a : argv) {
            args.push_back(a.data());
            lens.push_back(a.size());
        }
        void *reply = redisCommandArgv(admin_, int(args.size()), args.data(), lens.data());
        if (!reply)
            disconnect(); // the connection is unusable after an I/O error
        return static_cast<redisReply *>(reply);
    }

    // The reply's text ("" for none or non-text replies).
    std::string command_text(const std::vector<std::string>& argv, const std::string& password = "")
    {
        redisReply *r = command(argv, password);
        std::string text;
        if (r && (r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS ||
                  r->type == REDIS_REPLY_ERROR))
            text.assign(r->str, r->len);
        if (r)
            freeReplyObject(r);
        return text;
    }

    // Client connections other than the admin one (CLIENT LIST), or -1.
    int client_count(const std::string& password = "")
    {
        std::string list = command_text({"CLIENT", "LIST"}, password);
        if (list.empty())
            return -1;
        int n = 0;
        size_t pos = 0;
        while (pos < list.size()) {
            size_t end = list.find('\n', pos);
            if (end == std::string::npos)
                end = list.size();
            std::string line = list.substr(pos, end - pos);
            if (!line.empty() && line.find("name=morvel-admin ") == std::string::npos)
                n++;
            pos = end + 1;
        }
        return n;
    }

    void disconnect()
    {
        if (admin_) {
            redisFree(admin_);
            admin_ = nullptr;
        }
    }

    // A port on 127.0.0.1 that nothing listens on (right now).
    static int free_port()
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0)
            return -1;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        int port = -1;
        if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
            port = ntohs(addr.sin_port);
        close(fd);
        return port;
    }

private:
    bool start()
    {
        std::vector<std::string> argv = {
            "redis-server", "--port", std::to_string(port_), "--bind",    "127.0.0.1",
            "--save",       "",       "--appendonly",        "no",        "--daemonize",
            "no",           "--dir",  dir_.path(),           "--logfile", dir_ / "redis.log"};
        argv.insert(argv.end(), extra_.begin(), extra_.end());
        std::vector<char *> args;
        for (std::string& a : argv)
            args.push_back(&a[0]);
        args.push_back(nullptr);

        pid_t pid = fork();
        if (pid < 0)
            return false;
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            execvp("redis-server", args.data());
            _exit(127);
        }
        pid_ = pid;
        password_ = option("--requirepass");
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            int status;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1; // exited: the port was taken, or a bad option
                return false;
            }
            if (connect(password_)) {
                redisReply *r = static_cast<redisReply *>(redisCommand(admin_, "PING"));
                bool up = r && r->type == REDIS_REPLY_STATUS;
                if (r)
                    freeReplyObject(r);
                disconnect();
                if (up)
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    void stop()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGKILL);
        int status;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    std::string option(const std::string& name) const
    {
        for (size_t i = 0; i + 1 < extra_.size(); i++) {
            if (extra_[i] == name)
                return extra_[i + 1];
        }
        return "";
    }

    bool connect(const std::string& password)
    {
        struct timeval timeout = {2, 0};
        disconnect();
        admin_ = redisConnectWithTimeout("127.0.0.1", port_, timeout);
        if (!admin_ || admin_->err) {
            disconnect();
            return false;
        }
        redisSetTimeout(admin_, timeout);
        const std::string& pass = password.empty() ? password_ : password;
        if (!pass.empty()) {
            redisReply *r =
                static_cast<redisReply *>(redisCommand(admin_, "AUTH %s", pass.c_str()));
            if (r)
                freeReplyObject(r);
        }
        redisReply *r =
            static_cast<redisReply *>(redisCommand(admin_, "CLIENT SETNAME morvel-admin"));
        if (r)
            freeReplyObject(r);
        // A connection that failed on the way (a server still starting may
        // drop it) is freed here: the next attempt would overwrite it.
        if (admin_->err) {
            disconnect();
            return false;
        }
        return true;
    }

    std::vector<std::string> extra_;
    TempDir dir_;
    int port_ = -1;
    pid_t pid_ = -1;
    std::string password_;
    redisContext *admin_ = nullptr;
};

} // namespace morvel_test
