#pragma once

// A real MariaDB server for tests: mariadb-install-db makes a data
// directory in a new temporary directory, mariadbd serves it on a free
// loopback port (its socket, pid file and logs in the same directory),
// and the mariadb client runs the setup statements as root over the
// socket. The server runs as the calling user (as root with --user=root)
// and dies with the test process (PR_SET_PDEATHSIG), so a crashed test
// leaves none behind; stop() and the destructor end it by its PID and
// remove the directory.
//
// Every wait is bounded. Failures are reported with the tail of the
// server's log, never thrown. Call from one thread (the test's), the one
// that started the server: the death signal is tied to it.

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "StopProcess.h"
#include "TempDir.h"

namespace morvel_test
{

class MariaDbServer
{
public:
    // The application's account and database, made by start().
    static constexpr const char *User = "app";
    static constexpr const char *Password = "p@ss w:rd"; // URL form: p%40ss+w%3Ard
    static constexpr const char *PasswordInUrl = "p%40ss+w%3Ard";
    static constexpr const char *Database = "morvel_test";

    MariaDbServer() = default;
    ~MariaDbServer() { stop(); }
    MariaDbServer(const MariaDbServer&) = delete;
    MariaDbServer& operator=(const MariaDbServer&) = delete;

    // The test program's one server, started on first use (call it from
    // the main thread) and stopped at exit. ok() tells whether it runs.
    static MariaDbServer& shared()
    {
        static MariaDbServer server;
        static bool started = (server.ok_ = server.start());
        (void)started;
        return server;
    }
    bool ok() const { return ok_; }

    // Installs, starts and sets up the server; false (with error() telling
    // why) when any step fails. extra_args go to mariadbd (e.g. its TLS
    // certificate and key).
    bool start(const std::vector<std::string>& extra_args = {})
    {
        extra_args_ = extra_args;
        tmp_ = std::make_unique<TempDir>();
        if (!tmp_->ok())
            return failed("mkdtemp: " + std::string(strerror(errno)));
        dir_ = tmp_->path();
        std::string install = find("mariadb-install-db");
        std::string server = find("mariadbd");
        client_ = find("mariadb");
        if (install.empty() || server.empty() || client_.empty())
            return failed("mariadb-install-db, mariadbd or mariadb not found (install "
                          "mariadb-server and mariadb-client: scripts/install-deps)");
        server_ = server;
        // A temporary directory of its own: servers of programs running side
        // by side would clash over their temporary tables' names in /tmp.
        if (mkdir((dir_ + "/tmp").c_str(), 0700) != 0)
            return failed("mkdir: " + std::string(strerror(errno)));
        std::vector<std::string> args = {install,
                                         "--no-defaults",
                                         "--datadir=" + dir_ + "/data",
                                         "--tmpdir=" + dir_ + "/tmp",
                                         "--auth-root-authentication-method=normal",
                                         "--skip-test-db"};
        if (geteuid() == 0)
            args.push_back("--user=root");
        if (run(args, dir_ + "/install.log", 120) != 0)
            return failed("mariadb-install-db failed:\n" + tail(dir_ + "/install.log"));
        port_ = free_port();
        if (port_ == 0)
            return failed("no free port");
        if (!launch())
            return false;
        std::string setup = std::string("CREATE DATABASE ") + Database +
                            ";"
                            "CREATE USER '" +
                            User + "'@'127.0.0.1' IDENTIFIED BY '" + Password +
                            "';"
                            "GRANT ALL ON " +
                            Database + ".* TO '" + User +
                            "'@'127.0.0.1';"
                            "GRANT PROCESS ON *.* TO '" +
                            User + "'@'127.0.0.1';";
        std::string out;
        if (!sql(setup, &out))
            return failed("setup failed: " + out);
        return true;
    }

    // Ends the server: SIGTERM, then SIGKILL after 30 s.
    void stop()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGCONT);
        kill(pid_, SIGTERM);
        if (!reap(30000)) {
            kill(pid_, SIGKILL);
            reap(10000);
        }
        pid_ = -1;
    }

    // Kills the server at once (SIGKILL), as a crash would.
    void kill_hard()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGKILL);
        reap(10000);
        pid_ = -1;
    }

    // Starts the server again on the same port and data.
    bool restart()
    {
        stop();
        return launch();
    }

    // SIGSTOP / SIGCONT: a server that stops answering and comes back.
    void pause() { stop_process(pid_); }
    void resume() { kill(pid_, SIGCONT); }

    int port() const { return port_; }
    const std::string& error() const { return error_; }
    std::string log_tail() const { return tail(dir_ + "/error.log"); }

    // mysql://app:password@127.0.0.1:port/morvel_test plus suffix (which
    // may start with '?').
    std::string url(const std::string& suffix = "") const
    {
        return "mysql://" + std::string(User) + ":" + PasswordInUrl +
               "@127.0.0.1:" + std::to_string(port_) + "/" + Database + suffix;
    }

    // Runs statements as root over the socket (batch mode, no column
    // names); *out gets what the client printed. False when it failed.
    bool sql(const std::string& statements, std::string *out = nullptr) const
    {
        std::string file = dir_ + "/client.out";
        std::vector<std::string> args = {
            client_, "--no-defaults", "-uroot", "-S", dir_ + "/sock", "-N", "-B", "-e", statements};
        int rc = run(args, file, 60);
        if (out)
            *out = slurp(file);
        return rc == 0;
    }

    // The application account's connections (SHOW PROCESSLIST).
    int app_connections() const
    {
        std::string out;
        if (!sql(std::string("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER='") +
                     User + "'",
                 &out))
            return -1;
        return atoi(out.c_str());
    }

private:
    bool failed(const std::string& why)
    {
        error_ = why;
        return false;
    }

    static std::string find(const std::string& name)
    {
        std::string path = getenv("PATH") ? getenv("PATH") : "";
        path += ":/usr/sbin:/usr/bin:/sbin:/bin";
        std::stringstream ss(path);
        std::string dir;
        while (std::getline(ss, dir, ':')) {
            std::string candidate = dir + "/" + name;
            if (!dir.empty() && access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        return "";
    }

    static int free_port()
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0)
            return 0;
        struct sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        int port = 0;
        if (bind(fd, (struct sockaddr *)&addr, sizeof addr) == 0 &&
            getsockname(fd, (struct sockaddr *)&addr, &len) == 0)
            port = ntohs(addr.sin_port);
        close(fd);
        return port;
    }

    // fork + exec with stdout and stderr to log; the child dies with this
    // thread.
    static pid_t spawn(const std::vector<std::string>& args, const std::string& log)
    {
        std::vector<char *> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        pid_t parent = getpid();
        pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent)
                _exit(127);
            int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int null = open("/dev/null", O_RDONLY);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            if (null >= 0)
                dup2(null, 0);
            execv(argv[0], argv.data());
            _exit(127);
        }
        return pid;
    }

    // Runs a program to its end within seconds; its exit status, or -1.
    static int run(const std::vector<std::string>& args, const std::string& log, int seconds)
    {
        pid_t pid = spawn(args, log);
        if (pid < 0)
            return -1;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            int status;
            pid_t r = waitpid(pid, &status, WNOHANG);
            if (r == pid)
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    bool launch()
    {
        std::vector<std::string> args = {server_,
                                         "--no-defaults",
                                         "--datadir=" + dir_ + "/data",
                                         "--tmpdir=" + dir_ + "/tmp",
                                         "--port=" + std::to_string(port_),
                                         "--bind-address=127.0.0.1",
                                         "--socket=" + dir_ + "/sock",
                                         "--pid-file=" + dir_ + "/mariadbd.pid",
                                         "--log-error=" + dir_ + "/error.log",
                                         "--skip-name-resolve",
                                         "--innodb-buffer-pool-size=16M",
                                         "--innodb-log-file-size=16M",
                                         "--innodb-use-native-aio=0",
                                         "--max-connections=500"};
        if (geteuid() == 0)
            args.push_back("--user=root");
        args.insert(args.end(), extra_args_.begin(), extra_args_.end());
        pid_ = spawn(args, dir_ + "/mariadbd.out");
        if (pid_ < 0)
            return failed("fork: " + std::string(strerror(errno)));
        // Ready once the client gets an answer; at most 60 s.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            int status;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return failed("mariadbd exited:\n" + log_tail());
            }
            if (sql("SELECT 1"))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        kill_hard();
        return failed("mariadbd not ready within 60 s:\n" + log_tail());
    }

    bool reap(int ms)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < deadline) {
            int status;
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_ || (r < 0 && errno == ECHILD))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    static std::string slurp(const std::string& file)
    {
        std::ifstream in(file);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    static std::string tail(const std::string& file)
    {
        std::string all = slurp(file);
        return all.size() > 4000 ? all.substr(all.size() - 4000) : all;
    }

    // Removed with everything in it after the server has stopped.
    std::unique_ptr<TempDir> tmp_;
    std::string dir_;
    std::string server_;
    std::string client_;
    int port_ = 0;
    pid_t pid_ = -1;
    std::string error_;
    std::vector<std::string> extra_args_;
    bool ok_ = false;
};

} // namespace morvel_test
