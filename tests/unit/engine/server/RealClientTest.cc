#include "workflow/WFHttpServer.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "ServerTestUtil.h"
#include "TempDir.h"
#include "workflow/HttpUtil.h"

using morvel_test::TempDir;
using namespace server_test;

// curl and Python's http.client against a server on a free port.

namespace
{

// "/size" answers "got N" with the decoded body's size; anything else the
// decoded body, or the request-URI when there is none.
void handler(WFHttpTask *task)
{
    protocol::HttpRequest *req = task->get_req();
    std::string body = protocol::HttpUtil::decode_chunked_body(req);
    std::string uri = req->get_request_uri();
    if (uri == "/size")
        task->get_resp()->append_output_body("got " + std::to_string(body.size()));
    else
        task->get_resp()->append_output_body(body.empty() ? uri : body);
}

bool have(const char *program)
{
    return run_command(std::string("command -v ") + program + " >/dev/null 2>&1", nullptr) == 0;
}

class RealClientTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Port 0 lets the system pick a free port, which is known only once start has returned.
        ASSERT_EQ(server_.start(AF_INET, "127.0.0.1", 0), 0);
        base_ = "http://127.0.0.1:" + std::to_string(port_of(server_));
    }

    void TearDown() override { server_.stop(); }

    WFHttpServer server_{handler};
    std::string base_;
    // The files curl uploads and the scripts python runs.
    TempDir tmp_;
};

} // namespace

TEST_F(RealClientTest, CurlUploadWithExpectContinueDoesNotStall)
{
    if (!have("curl"))
        GTEST_SKIP() << "curl not installed";
    const std::string file = tmp_.write("upload", std::string(200 * 1024, 'u'));
    ASSERT_FALSE(file.empty());
    // curl waits a whole second for "100 Continue" if it never comes.
    std::string out;
    ASSERT_EQ(run_command("curl -s -m 5 -H 'Expect: 100-continue' --data-binary @" + file +
                              " -w ' %{time_total}' " + base_ + "/size",
                          &out),
              0);
    double seconds = 9;
    char got[32] = "";
    ASSERT_EQ(sscanf(out.c_str(), "got %31s %lf", got, &seconds), 2) << out;
    EXPECT_STREQ(got, "204800");
    EXPECT_LT(seconds, 0.8);
}

TEST_F(RealClientTest, CurlReusesKeepAliveConnection)
{
    if (!have("curl"))
        GTEST_SKIP() << "curl not installed";
    std::string out;
    // num_connects counts the connections a transfer had to open, so 1 then 0 shows reuse. --next
    // begins a new set of options, which keeps -I to "/c" alone and is why -w is given again.
    ASSERT_EQ(
        run_command("curl -s -m 5 -w '[%{num_connects}]' " + base_ + "/a " + base_ +
                        "/b "
                        "--next -s -m 5 -o /dev/null -I -w '[%{num_connects} %{http_code}]' " +
                        base_ + "/c",
                    &out),
        0);
    // Second and third transfers ride the first one's connection; the HEAD
    // reply ends after its header (curl would wait for announced bytes).
    EXPECT_EQ(out, "/a[1]/b[0][0 200]");
}

TEST_F(RealClientTest, CurlChunkedUpload)
{
    if (!have("curl"))
        GTEST_SKIP() << "curl not installed";
    const std::string file = tmp_.write("upload", "chunked body from curl");
    ASSERT_FALSE(file.empty());
    std::string out;
    ASSERT_EQ(run_command("curl -s -m 5 -H 'Transfer-Encoding: chunked' --data-binary @" + file +
                              " " + base_ + "/echo",
                          &out),
              0);
    EXPECT_EQ(out, "chunked body from curl");
}

TEST_F(RealClientTest, PythonHttpClientKeepAliveChunkedAndHead)
{
    if (!have("python3"))
        GTEST_SKIP() << "python3 not installed";
    const std::string script = tmp_.write(
        "client.py",
        "import http.client, sys\n"
        "c = http.client.HTTPConnection('127.0.0.1', int(sys.argv[1]), timeout=5)\n"
        "out = []\n"
        "for i in range(3):\n"
        "    c.request('GET', '/p%d' % i)\n"
        "    r = c.getresponse()\n"
        "    out.append('%d %s %s' % (r.status, r.getheader('Connection'), r.read().decode()))\n"
        "first = c.sock.getsockname()\n"
        "c.request('POST', '/echo', body=iter([b'ab', b'cd', b'ef']), encode_chunked=True)\n"
        "out.append(c.getresponse().read().decode())\n"
        "c.request('HEAD', '/head')\n"
        "r = c.getresponse()\n"
        "out.append('%s %r' % (r.getheader('Content-Length'), r.read()))\n"
        "out.append('same' if c.sock.getsockname() == first else 'reconnected')\n"
        "print('|'.join(out))\n");
    ASSERT_FALSE(script.empty());
    std::string out;
    ASSERT_EQ(run_command("python3 " + script + " " + base_.substr(base_.rfind(':') + 1), &out), 0);
    EXPECT_EQ(out, "200 Keep-Alive /p0|200 Keep-Alive /p1|200 Keep-Alive /p2|abcdef|5 b''|same\n");
}
