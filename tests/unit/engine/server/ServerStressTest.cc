/*
 * Puts a real WFHttpServer on a loopback port under load from blocking client sockets, and checks
 * that dropped connections are released, that replies reach the client that asked, and that
 * requests handled before a stop are answered. The tests share the echo handler, which counts into
 * two globals; clients steer it through the last digit of the paths they request. Port 0 lets the
 * system pick a free port, which port_of reads back, so start has to come first.
 */
#include "workflow/WFHttpServer.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ServerTestUtil.h"
#include "workflow/WFTaskFactory.h"

using namespace server_test;

namespace
{

// Raised on server threads and read on the test's thread, hence atomic. The tests of this process
// share both counters, so one that compares them has to zero them first.
std::atomic<long> processed{0};
std::atomic<long> succeeded{0};

// Echoes the request-URI; the URI's last digit picks how: at once (0-3),
// after a timer (4-6), from a compute thread (7-9).
void echo(WFHttpTask *task)
{
    processed++;
    // A copy, because the lambdas below run after echo has returned and need the URI by value.
    std::string uri = task->get_req()->get_request_uri();
    protocol::HttpResponse *resp = task->get_resp();
    // "/t0c0r7" gives 7 and is answered from a compute thread. A last character that is not a
    // digit lands outside both ranges below and is answered at once.
    int how = uri.empty() ? 0 : (uri.back() - '0');
    if (how >= 4 && how <= 6) {
        // Workflow sends the reply when the series has finished, so a task pushed here can still
        // fill the body and resp stays valid until then. The delay is 500000 ns, half a
        // millisecond.
        series_of(task)->push_back(WFTaskFactory::create_timer_task(
            0, 500000, [resp, uri](WFTimerTask *) { resp->append_output_body(uri); }));
    } else if (how >= 7 && how <= 9) {
        series_of(task)->push_back(WFTaskFactory::create_go_task(
            "stress", [resp, uri] { resp->append_output_body(uri); }));
    } else
        resp->append_output_body(uri);
    // Runs after the attempt to send the reply, so succeeded counts replies written, while
    // processed counts requests received.
    task->set_callback([](WFHttpTask *t) {
        if (t->get_state() == WFT_STATE_SUCCESS)
            succeeded++;
    });
}

std::string get(const std::string& uri)
{
    return "GET " + uri + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

} // namespace

TEST(ServerStress, TenThousandConnectionsOpenedAndDropped)
{
    WFHttpServer server(echo);
    ASSERT_EQ(server.start(AF_INET, "127.0.0.1", 0), 0);
    unsigned short port = port_of(server);

    int opened = 0;
    for (int batch = 0; batch < 50; batch++) {
        // A batch stays open until it is complete, so the server sees up to 200 connections at
        // once and the test holds no more descriptors than that.
        std::vector<int> fds;
        for (int i = 0; i < 200; i++) {
            int fd = connect_to(port);
            if (fd < 0)
                continue;
            opened++;
            switch (i % 4) {
            case 0: // close at once
                break;
            case 1: // a partial request, then close
                send_all(fd, "GET /partial HTTP/1.1\r\nHo");
                break;
            case 2: // a whole request, then reset without reading
            {
                send_all(fd, get("/reset1"));
                // Linger switched on with zero seconds makes the later close() send a reset
                // instead of an orderly shutdown.
                struct linger lg = {1, 0};
                setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
                break;
            }
            default: // garbage
                send_all(fd, "\x01\x02\x03 nonsense\r\n\r\n");
                break;
            }
            fds.push_back(fd);
        }
        for (int fd : fds)
            close(fd);
    }
    EXPECT_EQ(opened, 10000);

    // Still serving, and every dropped connection was released at once,
    // not when its read timeout (10 s) struck.
    int fd = connect_to(port);
    ASSERT_TRUE(send_all(fd, get("/alive0")));
    EXPECT_EQ(body_of(read_response(fd, nullptr)), "/alive0");
    close(fd);
    EXPECT_TRUE(wait_until([&] { return server.get_conn_count() == 0; }, 3000))
        << server.get_conn_count();
    server.stop();
}

// Eight threads with four connections of 100 requests each make 3200 replies. The URI names
// thread, connection and request, so a reply that strays to another client or arrives out of order
// counts as wrong.
TEST(ServerStress, ConcurrentClientsGetTheirOwnReplies)
{
    WFHttpServer server(echo);
    ASSERT_EQ(server.start(AF_INET, "127.0.0.1", 0), 0);
    unsigned short port = port_of(server);

    std::atomic<int> wrong{0}, done{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 8; t++) {
        clients.emplace_back([&, t] {
            for (int c = 0; c < 4; c++) {
                int fd = connect_to(port);
                // Holds bytes read past one reply, which begin the next. It must not outlive its
                // connection.
                std::string leftover;
                // 100 requests, five in flight at a time.
                for (int i = 0; i < 100; i += 5) {
                    // Requests 0 to 4 are four answered at once and a timer; 5 to 9 are two timers
                    // and three compute tasks. Whatever finishes first, the replies must come back
                    // in request order.
                    std::string batch;
                    for (int k = i; k < i + 5; k++)
                        batch += get("/t" + std::to_string(t) + "c" + std::to_string(c) + "r" +
                                     std::to_string(k));
                    if (!send_all(fd, batch)) {
                        wrong++;
                        break;
                    }
                    for (int k = i; k < i + 5; k++) {
                        std::string want = "/t" + std::to_string(t) + "c" + std::to_string(c) +
                                           "r" + std::to_string(k);
                        if (body_of(read_response(fd, &leftover)) != want)
                            wrong++;
                        else
                            done++;
                    }
                }
                close(fd);
            }
        });
    }
    for (std::thread& t : clients)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(done.load(), 8 * 4 * 100);
    server.stop();
}

TEST(ServerStress, StopUnderLoadLosesNoReply)
{
    WFHttpServer server(echo);
    ASSERT_EQ(server.start(AF_INET, "127.0.0.1", 0), 0);
    unsigned short port = port_of(server);
    // Zeroed before the first client starts, as the earlier tests have used the same counters.
    processed = 0;
    succeeded = 0;

    std::atomic<long> replies{0};
    std::atomic<int> truncated{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 6; t++) {
        clients.emplace_back([&, t] {
            int fd = connect_to(port);
            std::string leftover;
            // Only an upper bound: the loop is meant to end when the stopping server closes the
            // connection.
            for (int i = 0; i < 100000; i++) {
                std::string uri = "/s" + std::to_string(t) + "x" + std::to_string(i);
                if (!send_all(fd, get(uri)))
                    break;
                std::string resp = read_response(fd, &leftover, 3000);
                if (resp.empty()) {
                    // Only a clean close without a partial reply is fine.
                    bool closed;
                    std::string rest = leftover + read_until_close(fd, 3000, &closed);
                    if (!rest.empty() || !closed)
                        truncated++;
                    break;
                }
                if (body_of(resp) != uri)
                    truncated++;
                replies++;
            }
            close(fd);
        });
    }

    // Makes sure that stop() meets a busy server and not one whose clients are still connecting.
    ASSERT_TRUE(wait_until([] { return processed.load() > 500; }, 10000));
    server.stop();
    for (std::thread& t : clients)
        t.join();

    EXPECT_EQ(truncated.load(), 0);
    // Compared after the joins, since clients go on counting replies while stop() runs. A request
    // that never reached echo raises neither side.
    EXPECT_EQ(replies.load(), processed.load());
    EXPECT_EQ(succeeded.load(), processed.load());
    EXPECT_EQ(server.get_conn_count(), 0u);
}
