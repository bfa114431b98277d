#include "core/TestClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/Compress.h"
#include "base/Json.h"
#include "core/HttpServer.h"
#include "util/CodeUtil.h"
#include "util/StrUtil.h"

namespace morvel
{

namespace
{

const char kBoundary[] = "morvel-test-boundary-7MA4YWxkTrZu0gW";
// How long a client that gave up waits for the series to end after leaving
// (a stream ends at once; a handler still computing may not), in ms.
constexpr int kLeaveGraceMs = 1000;

bool iequals(const std::string& a, const char* b)
{
    return strcasecmp(a.c_str(), b) == 0;
}

std::string trim(const std::string& s)
{
    size_t begin = s.find_first_not_of(" \t");
    if (begin == std::string::npos)
        return std::string();
    size_t end = s.find_last_not_of(" \t");
    return s.substr(begin, end - begin + 1);
}

// The chunks of a chunked body from raw[pos] on, decoded into *body; false
// when they do not end (a stream cut short, a malformed size line).
bool decode_chunked(const std::string& raw, size_t pos, std::string* body)
{
    for (;;)
    {
        size_t eol = raw.find("\r\n", pos);
        if (eol == std::string::npos)
            return false;
        char* end = nullptr;
        unsigned long long size = strtoull(raw.c_str() + pos, &end, 16);
        if (end == raw.c_str() + pos)
            return false;
        pos = eol + 2;
        if (size == 0)
        {
            // Trailer lines up to the blank one.
            for (;;)
            {
                eol = raw.find("\r\n", pos);
                if (eol == std::string::npos)
                    return false;
                if (eol == pos)
                    return true;
                pos = eol + 2;
            }
        }
        if (raw.size() - pos < size + 2)
        {
            body->append(raw, pos, std::min<size_t>(size, raw.size() - pos));
            return false;
        }
        body->append(raw, pos, size);
        pos += size + 2;
    }
}

}  // namespace

// ---- TestRequest -------------------------------------------------------------

TestRequest::TestRequest(std::string method, std::string target)
    : method_(std::move(method)), target_(std::move(target))
{
}

TestRequest& TestRequest::header(const std::string& name, const std::string& value)
{
    if (iequals(name, "Host"))
        host_.clear();
    headers_.emplace_back(name, value);
    return *this;
}

TestRequest& TestRequest::host(const std::string& host)
{
    host_ = host;
    return *this;
}

TestRequest& TestRequest::cookie(const std::string& name, const std::string& value)
{
    cookies_.emplace_back(name, value);
    return *this;
}

TestRequest& TestRequest::version(const std::string& version)
{
    version_ = version;
    return *this;
}

TestRequest& TestRequest::body(std::string body)
{
    body_ = std::move(body);
    return *this;
}

TestRequest& TestRequest::body(std::string body, const std::string& content_type)
{
    body_ = std::move(body);
    content_type_ = content_type;
    return *this;
}

TestRequest& TestRequest::json(const Json& value)
{
    return body(value.dump(), "application/json");
}

TestRequest& TestRequest::json(const nlohmann::json& value)
{
    return body(value.dump(), "application/json");
}

TestRequest& TestRequest::form(const std::vector<std::pair<std::string, std::string>>& fields)
{
    std::string text;
    for (const auto& kv : fields)
    {
        if (!text.empty())
            text += '&';
        text += CodeUtil::url_encode(kv.first);
        text += '=';
        text += CodeUtil::url_encode(kv.second);
    }
    return body(std::move(text), "application/x-www-form-urlencoded");
}

TestRequest& TestRequest::multipart(const std::vector<TestFormPart>& parts)
{
    std::string text;
    for (const TestFormPart& part : parts)
    {
        text += "--";
        text += kBoundary;
        text += "\r\nContent-Disposition: form-data; name=\"" + part.name + "\"";
        if (!part.filename.empty())
            text += "; filename=\"" + part.filename + "\"";
        text += "\r\n";
        if (!part.content_type.empty())
            text += "Content-Type: " + part.content_type + "\r\n";
        text += "\r\n";
        text += part.value;
        text += "\r\n";
    }
    text += "--";
    text += kBoundary;
    text += "--\r\n";
    return body(std::move(text), std::string("multipart/form-data; boundary=") + kBoundary);
}

TestRequest& TestRequest::gzip()
{
    gzip_ = true;
    return *this;
}

TestRequest& TestRequest::chunked(size_t chunk_size)
{
    chunked_ = true;
    chunk_size_ = chunk_size;
    return *this;
}

bool TestRequest::has_header(const char* name) const
{
    for (const auto& kv : headers_)
        if (iequals(kv.first, name))
            return true;
    return false;
}

std::string TestRequest::wire() const
{
    std::string body = body_;
    if (gzip_)
    {
        std::string packed;
        if (Compressor::gzip(&body_, &packed) == 0)
            body.swap(packed);
    }

    std::string out = method_ + " " + target_ + " " + version_ + "\r\n";
    if (!host_.empty())
        out += "Host: " + host_ + "\r\n";
    for (const auto& kv : headers_)
        out += kv.first + ": " + kv.second + "\r\n";
    if (!cookies_.empty())
    {
        out += "Cookie: ";
        for (size_t i = 0; i < cookies_.size(); ++i)
            out += (i ? "; " : "") + cookies_[i].first + "=" + cookies_[i].second;
        out += "\r\n";
    }
    if (!content_type_.empty() && !has_header("Content-Type"))
        out += "Content-Type: " + content_type_ + "\r\n";
    if (gzip_ && !has_header("Content-Encoding"))
        out += "Content-Encoding: gzip\r\n";

    if (chunked_)
    {
        if (!has_header("Transfer-Encoding"))
            out += "Transfer-Encoding: chunked\r\n";
        out += "\r\n";
        size_t step = chunk_size_ ? chunk_size_ : body.size();
        char size_line[32];
        for (size_t pos = 0; pos < body.size(); pos += step)
        {
            size_t n = std::min(step, body.size() - pos);
            snprintf(size_line, sizeof size_line, "%zx\r\n", n);
            out += size_line;
            out.append(body, pos, n);
            out += "\r\n";
        }
        out += "0\r\n\r\n";
        return out;
    }

    // A body, or a method that usually has one, is counted.
    bool counted = !body.empty() || method_ == "POST" || method_ == "PUT" || method_ == "PATCH";
    if (counted && !has_header("Content-Length") && !has_header("Transfer-Encoding"))
        out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "\r\n";
    out += body;
    return out;
}

// ---- TestResponse ------------------------------------------------------------

const std::string& TestResponse::header(const std::string& name) const
{
    for (const auto& kv : header_lines)
        if (iequals(kv.first, name.c_str()))
            return kv.second;
    return string_not_found;
}

std::vector<std::string> TestResponse::headers(const std::string& name) const
{
    std::vector<std::string> values;
    for (const auto& kv : header_lines)
        if (iequals(kv.first, name.c_str()))
            values.push_back(kv.second);
    return values;
}

bool TestResponse::has_header(const std::string& name) const
{
    for (const auto& kv : header_lines)
        if (iequals(kv.first, name.c_str()))
            return true;
    return false;
}

std::string TestResponse::decoded_body() const
{
    if (strcasecmp(header("Content-Encoding").c_str(), "gzip") != 0)
        return body;
    std::string text;
    if (Compressor::ungzip(&body, &text) != 0)
        return body;
    return text;
}

template <>
Json TestResponse::json<Json>() const
{
    return Json::parse(decoded_body());
}

template <>
nlohmann::json TestResponse::json<nlohmann::json>() const
{
    return nlohmann::json::parse(decoded_body(), nullptr, false);
}

std::map<std::string, std::string> TestResponse::cookies() const
{
    std::map<std::string, std::string> result;
    for (const std::string& line : headers("Set-Cookie"))
    {
        std::string pair = line.substr(0, line.find(';'));
        size_t eq = pair.find('=');
        if (eq == std::string::npos)
            continue;
        result[trim(pair.substr(0, eq))] = trim(pair.substr(eq + 1));
    }
    return result;
}

TestResponse TestResponse::parse(const std::string& raw, bool head_request)
{
    TestResponse r;
    r.raw = raw;
    r.error = EPROTO;
    size_t pos = 0;
    for (;;)
    {
        size_t head_end = raw.find("\r\n\r\n", pos);
        if (head_end == std::string::npos)
            return r;

        r.header_lines.clear();
        size_t eol = raw.find("\r\n", pos);
        std::string status_line = raw.substr(pos, eol - pos);
        size_t sp1 = status_line.find(' ');
        if (sp1 == std::string::npos)
            return r;
        size_t sp2 = status_line.find(' ', sp1 + 1);
        r.version = status_line.substr(0, sp1);
        r.status = atoi(status_line.c_str() + sp1 + 1);
        r.reason = sp2 == std::string::npos ? std::string() : status_line.substr(sp2 + 1);
        while (eol < head_end)
        {
            size_t next = raw.find("\r\n", eol + 2);
            std::string line = raw.substr(eol + 2, next - eol - 2);
            size_t colon = line.find(':');
            if (colon != std::string::npos)
                r.header_lines.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
            eol = next;
        }
        pos = head_end + 4;

        // An interim reply ("100 Continue") comes before the real one.
        if (r.status >= 100 && r.status < 200 && r.status != 101)
            continue;
        break;
    }

    bool bodiless =
        head_request || (r.status >= 100 && r.status < 200) || r.status == 204 || r.status == 304;
    if (bodiless)
    {
        r.error = 0;
        return r;
    }
    if (r.header("Transfer-Encoding").find("chunked") != std::string::npos)
    {
        if (decode_chunked(raw, pos, &r.body))
            r.error = 0;
        return r;
    }
    if (r.has_header("Content-Length"))
    {
        size_t length = strtoull(r.header("Content-Length").c_str(), nullptr, 10);
        r.body = raw.substr(pos, length);
        if (r.body.size() == length)
            r.error = 0;
        return r;
    }
    // Delimited by the end of the connection.
    r.body = raw.substr(pos);
    r.error = 0;
    return r;
}

// ---- TestFuture --------------------------------------------------------------

TestFuture::TestFuture(WFMemoryExchange exchange, bool head_request,
                       std::chrono::steady_clock::time_point deadline)
    : exchange_(std::move(exchange)), head_request_(head_request), deadline_(deadline)
{
}

TestFuture::TestFuture(TestFuture&& other)
    : exchange_(std::move(other.exchange_)),
      head_request_(other.head_request_),
      deadline_(other.deadline_),
      done_(other.done_),
      response_(std::move(other.response_))
{
    other.exchange_ = WFMemoryExchange();
    other.done_ = true;
}

TestFuture& TestFuture::operator=(TestFuture&& other)
{
    if (this != &other)
    {
        if (!done_)
            exchange_.disconnect();
        exchange_ = std::move(other.exchange_);
        head_request_ = other.head_request_;
        deadline_ = other.deadline_;
        done_ = other.done_;
        response_ = std::move(other.response_);
        other.exchange_ = WFMemoryExchange();
        other.done_ = true;
    }
    return *this;
}

TestFuture::~TestFuture()
{
    if (!done_)
        exchange_.disconnect();
}

const TestResponse& TestFuture::get()
{
    if (done_)
        return response_;
    using namespace std::chrono;
    auto left = duration_cast<milliseconds>(deadline_ - steady_clock::now()).count();
    bool in_time = exchange_.wait(left > 0 ? static_cast<int>(left) : 0);
    if (!in_time)
    {
        // The client leaves; a stream ends now, and the reply is what came.
        exchange_.disconnect();
        exchange_.wait(kLeaveGraceMs);
    }
    response_ = TestResponse::parse(exchange_.output(), head_request_);
    if (!in_time)
        response_.error = ETIMEDOUT;
    else if (response_.error != 0 && exchange_.error() != 0)
        response_.error = exchange_.error();
    done_ = true;
    return response_;
}

// ---- TestClient --------------------------------------------------------------

TestClient::TestClient(HttpServer& server) : server_(server)
{
}

TestClient& TestClient::timeout(int milliseconds)
{
    timeout_ms_ = milliseconds;
    return *this;
}

bool TestClient::peer(const std::string& address, unsigned short port)
{
    struct sockaddr_in sin = {};
    struct sockaddr_in6 sin6 = {};
    if (inet_pton(AF_INET, address.c_str(), &sin.sin_addr) == 1)
    {
        sin.sin_family = AF_INET;
        sin.sin_port = htons(port);
        peer_.assign(reinterpret_cast<const char*>(&sin), sizeof sin);
        return true;
    }
    if (inet_pton(AF_INET6, address.c_str(), &sin6.sin6_addr) == 1)
    {
        sin6.sin6_family = AF_INET6;
        sin6.sin6_port = htons(port);
        peer_.assign(reinterpret_cast<const char*>(&sin6), sizeof sin6);
        return true;
    }
    return false;
}

TestFuture TestClient::start(const std::string& bytes, bool head_request) const
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms_);
    WFMemoryExchange exchange =
        peer_.empty()
            ? server_.exchange(bytes)
            : server_.exchange(bytes, reinterpret_cast<const struct sockaddr*>(peer_.data()),
                               static_cast<socklen_t>(peer_.size()));
    return TestFuture(std::move(exchange), head_request, deadline);
}

TestFuture TestClient::send_async(const TestRequest& request) const
{
    return start(request.wire(), request.method() == "HEAD");
}

TestResponse TestClient::send(const TestRequest& request) const
{
    return send_async(request).get();
}

TestResponse TestClient::get(const std::string& target) const
{
    return send(TestRequest("GET", target));
}

TestResponse TestClient::post(const std::string& target, const std::string& body,
                              const std::string& content_type) const
{
    return send(TestRequest("POST", target).body(body, content_type));
}

TestResponse TestClient::send_raw(const std::string& bytes) const
{
    return start(bytes, bytes.compare(0, 5, "HEAD ") == 0).get();
}

std::vector<TestResponse> TestClient::send_all(const std::vector<TestRequest>& requests) const
{
    std::vector<TestFuture> futures;
    futures.reserve(requests.size());
    for (const TestRequest& request : requests)
        futures.push_back(send_async(request));
    std::vector<TestResponse> responses;
    responses.reserve(futures.size());
    for (TestFuture& future : futures)
        responses.push_back(future.get());
    return responses;
}

}  // namespace morvel
