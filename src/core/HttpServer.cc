#include "core/HttpServer.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "base/ErrorCode.h"
#include "base/Timestamp.h"
#include "core/Compression.h"
#include "core/Cors.h"
#include "core/detail/BodySpool.h"
#include "core/detail/Guarded.h"
#include "core/detail/SocketPort.h"
#include "util/CodeUtil.h"
#include "util/PathUtil.h"
#include "util/StrUtil.h"
#include "util/UriUtil.h"
#include "workflow/URIParser.h"

namespace morvel
{

namespace
{

const std::string kRootPath = "/";

// The first value of a header whose place the message keeps (no search of
// the lines); empty when absent.
StringPiece first_value(const HttpReq* req, protocol::HttpMessage::KnownHeader which)
{
    protocol::HttpMessageHeader line;
    if (!req->get_first_header(which, &line))
        return StringPiece();
    return StringPiece(static_cast<const char*>(line.value), line.value_len);
}

// Byte classes of a Host value, uri-host [":" port] (RFC 3986 3.2.2): a
// reg-name is unreserved, sub-delims and pct-encoded bytes; an IP literal
// in brackets also takes ':'. Anything else ('/', '?', '#', '@', '\\',
// white space, control bytes, bytes >= 0x80, ...) would change where the
// absolute URL built from it puts the path, so such a request is refused
// (whatever its target's form).
enum : unsigned char
{
    kRegName = 1,
    kLiteral = 2,
};

struct HostBytes
{
    unsigned char kind[256] = {};

    constexpr HostBytes()
    {
        for (int c = '0'; c <= '9'; ++c)
            kind[c] = kRegName | kLiteral;
        for (int c = 'a'; c <= 'z'; ++c)
            kind[c] = kind[c - 'a' + 'A'] = kRegName | kLiteral;
        for (unsigned char c : "-._~!$&'()*+,;=")
            if (c)
                kind[c] = kRegName | kLiteral;
        kind[static_cast<unsigned char>('%')] = kRegName;
        kind[static_cast<unsigned char>(':')] = kLiteral;
    }
};

constexpr HostBytes kHostBytes;

// Letters, digits, '.', '-' and the port's ':' make up nearly every host:
// those are told apart without the table, whose cache line is cold by the
// time a request comes.
bool is_host_byte(unsigned char c, unsigned char kind)
{
    if (detail::is_ascii_alnum(c) || c == '.' || c == '-')
        return true;
    if (c == ':')
        return kind & kLiteral;
    return kHostBytes.kind[c] & kind;
}

bool is_uri_host_and_port(const StringPiece& host)
{
    const auto* p = reinterpret_cast<const unsigned char*>(host.data());
    const unsigned char* end = p + host.size();
    if (p < end && *p == '[')
    {
        const unsigned char* start = ++p;
        while (p < end && is_host_byte(*p, kLiteral))
            ++p;
        if (p == start || p == end || *p != ']')
            return false;
        ++p;
    }
    else
    {
        const unsigned char* start = p;
        while (p < end && is_host_byte(*p, kRegName))
            ++p;
        if (p == start)
            return false;
    }
    if (p == end)
        return true;
    if (*p != ':')
        return false;
    for (++p; p < end; ++p)
        if (*p < '0' || *p > '9')
            return false;
    return true;
}

// Path and query of a target that is not in origin form (an absolute URL,
// "*", a bare "?query"), as URIParser::parse splits the URI it names
// (UriUtil::parse_target); the parts stay in *parsed. Rare, so kept out of
// the request path's frame.
[[gnu::noinline, gnu::cold]] bool parse_other_target(const StringPiece& host, const char* uri,
                                                     std::optional<ParsedURI>* parsed,
                                                     StringPiece* path, StringPiece* query)
{
    ParsedURI& parts = parsed->emplace();
    if (UriUtil::parse_target(host, uri, parts) < 0)
        return false;
    *path = StringPiece(parts.path);
    *query = StringPiece(parts.query);
    return true;
}

// Path and query of the URI the target names (UriUtil::parse_target), as
// URIParser::parse splits it (an empty part counts as absent). An origin-
// form target (one starting with '/') names "http://" + host + target and
// is split in place: the authority is then exactly the host, already
// checked, and the parser takes every byte after it, the path reaching to
// the first '?' or '#' and the query from there to the first '#'. Any
// other form names its own authority or moves where it ends, and goes
// through the parser. False when the URI does not parse.
bool split_target(const StringPiece& host, const char* request_uri,
                  std::optional<ParsedURI>* parsed, StringPiece* path, StringPiece* query)
{
    const char* uri = request_uri ? request_uri : "";
    if (uri[0] != '/')
        return parse_other_target(host, uri, parsed, path, query);

    // Targets are short: a plain scan beats strcspn's set-up.
    const char* p = uri;
    while (*p && *p != '?' && *p != '#')
        ++p;
    *path = StringPiece(uri, static_cast<size_t>(p - uri));
    if (*p == '?')
    {
        const char* q = ++p;
        while (*p && *p != '#')
            ++p;
        *query = StringPiece(q, static_cast<size_t>(p - q));
    }
    return true;
}

// The spill directory unless set: $TMPDIR, else /tmp.
std::string default_spill_dir()
{
    const char* dir = getenv("TMPDIR");
    return dir && *dir ? dir : "/tmp";
}

// The declared Content-Length, 0 when there is none or it does not parse
// (the engine has checked the framing already).
uint64_t content_length(const HttpReq* req)
{
    StringPiece value = req->header_view(StringPiece("Content-Length"));
    uint64_t n = 0;
    for (size_t i = 0; i < value.size(); ++i)
    {
        if (value[i] < '0' || value[i] > '9' || n > UINT64_MAX / 10)
            return 0;
        n = n * 10 + static_cast<uint64_t>(value[i] - '0');
    }
    return n;
}

// The sink of a body nobody will read. Keeps nothing: one serves every
// request on every thread.
class DiscardSink : public protocol::HttpBodySink
{
public:
    int body_piece(const void*, size_t) override { return BODY_CONTINUE; }
    int body_end() override { return 0; }
};

// The stream handler of the route for verb, as the router picks the
// route's handler (ANY when it has none for verb); null when the body is
// not streamed.
const StreamHandler* stream_handler_of(const VerbHandler* record, Verb verb)
{
    if (!record || record->stream_handlers.empty())
        return nullptr;
    auto it = record->stream_handlers.find(verb);
    if (it == record->stream_handlers.end() && record->verb_handler_map.count(verb) == 0)
        it = record->stream_handlers.find(Verb::ANY);
    return it == record->stream_handlers.end() ? nullptr : it->second.get();
}

void default_track(HttpTask* task)
{
    auto* server_task = static_cast<HttpServerTask*>(task);
    const HttpReq* req = server_task->get_req();
    const HttpResp* resp = server_task->get_resp();
    const char* status = resp->get_status_code();
    const char* method = req->get_method();
    std::string path = req->current_path();
    fprintf(stderr, "[MORVEL] %s | %s | %s : %d | %s | \"%s\" | -- \n",
            Timestamp::now().to_format_str().c_str(), status ? status : "",
            server_task->peer_addr().c_str(), server_task->peer_port(), method ? method : "",
            path.c_str());
}

}  // namespace

HttpServer::HttpServer()
    : WFServer<HttpReq, HttpResp>([this](HttpTask* task) { this->handle_request(task); }),
      close_flag_(false),
      policies_in_use_(false),
      body_limit_(SIZE_MAX),
      body_memory_limit_(size_t(1) << 20),
      spill_dir_(default_spill_dir()),
      spill_budget_(std::make_unique<detail::SpillBudget>())
{
}

HttpServer::~HttpServer()
{
    // As stop(), but the process ends rather than destroy the routes under
    // a run that goes on (on an engine thread, where the stop cannot wait).
    close_flag_.store(true, std::memory_order_relaxed);
    stop_for_destruction();
}

CommSession* HttpServer::new_session(long long, CommConnection*)
{
    auto* task = new HttpServerTask(this, this->process);
    task->set_close_flag(&close_flag_);
    task->set_keep_alive(this->params.keep_alive_timeout);
    task->set_receive_timeout(this->params.receive_timeout);
    task->get_req()->set_size_limit(this->params.request_size_limit);
    task->get_req()->set_head_hook(&HttpServer::on_head, this);
    return task;
}

int HttpServer::on_head(protocol::HttpMessage* msg, void* ctx)
{
    if (!msg->body_expected())
        return 0;
    return static_cast<HttpServer*>(ctx)->prepare_body(static_cast<HttpReq*>(msg));
}

int HttpServer::prepare_body(HttpReq* req)
{
    HttpServerTask* server_task = task_of(req);
    // Routed now, once: the limit and the sink are the route's, and the
    // process step dispatches on this match.
    std::string canonical;
    const std::string* route;
    if (!fill_target(req, canonical, &route))
        return EBADMSG;
    HttpReq::StrMap params;
    std::string match_path;
    const VerbHandler* record = blue_print_.router().find(*route, &params, &match_path);
    if (record)
    {
        req->set_route_params(std::move(params));
        req->set_route_match_path(std::move(match_path));
    }
    server_task->set_head_route(record);
    // No route and no default route: the reply is a 404 whatever the body,
    // which is read and dropped rather than kept.
    if (!record && default_route_.empty())
    {
        static DiscardSink discard;
        req->set_body_limit(body_limit_);
        req->set_body_sink(&discard);
        return 0;
    }

    size_t limit = record && record->body_limit != SIZE_MAX ? record->body_limit : body_limit_;
    req->set_body_limit(limit);
    // A coded body may decode to no more than either limit allows.
    size_t decoded_cap = std::min(limit, req->get_size_limit());
    StringPiece codings = req->coding();

    const char* method = req->get_method();
    if (const StreamHandler* handler = stream_handler_of(record, str_to_verb(method ? method : "")))
    {
        req->set_full_path(record->path);
        req->stream_ = std::make_unique<BodyStream>(req);
        BodyStream* stream = req->stream_.get();
        if (!codings.empty())
            stream->count_decoded(codings, decoded_cap);
        req->set_body_sink(stream);
        HttpResp* resp = server_task->get_resp();
        detail::run_guarded([handler, req, resp, stream] { (*handler)(req, resp, stream); },
                            [server_task, stream](const char* what) {
                                server_task->head_failed("stream handler", what);
                                stream->on_piece(nullptr);
                                stream->on_end(nullptr);
                            });
        return 0;
    }
    req->spool_ = std::make_unique<detail::BodySpool>(body_memory_limit_, spill_dir_,
                                                      spill_budget_.get(), content_length(req));
    if (!codings.empty())
        req->spool_->count_decoded(codings, decoded_cap);
    req->set_body_sink(req->spool_.get());
    return 0;
}

bool HttpServer::fill_target(HttpReq* req, std::string& canonical, const std::string** route)
{
    req->fill_content_type(first_value(req, protocol::HttpMessage::KNOWN_CONTENT_TYPE));
    const StringPiece host = first_value(req, protocol::HttpMessage::KNOWN_HOST);

    // The Host value becomes the authority of the URL parsed below (unless
    // the target is an absolute URL naming its own): it must be exactly a
    // host and an optional port, or it could move the path.
    std::optional<ParsedURI> parsed;
    StringPiece uri_path;
    StringPiece uri_query;
    if (!is_uri_host_and_port(host) ||
        !split_target(host, req->get_request_uri(), &parsed, &uri_path, &uri_query))
        return false;

    if (!uri_query.empty())
        req->set_query_params(UriUtil::split_query(uri_query));
    req->set_current_path(uri_path);

    const std::string& path = uri_path.empty() ? kRootPath : req->path_;
    // Routing compares paths in one form, which route texts are stored in
    // too; the captures come out of it decoded once (Router::call).
    *route = &CodeUtil::canonical_path(path, canonical);
    return true;
}

void HttpServer::handle_request(HttpTask* task)
{
    auto* server_task = static_cast<HttpServerTask*>(task);
    if (server_task->routed_at_head())
    {
        handle_routed(server_task);
        return;
    }
    HttpReq* req = server_task->get_req();

    std::string canonical;
    const std::string* route;
    if (!fill_target(req, canonical, &route))
    {
        server_task->get_resp()->set_status(400);
        if (cors_)
            server_task->set_cors(cors_.get());
        return;
    }

    const char* method = req->get_method();
    if (!method)
        method = "";
    Verb verb = str_to_verb(method);
    int code = policies_in_use_ ? call_with_policies(verb, method, *route, server_task)
                                : blue_print_.router().call(verb, *route, server_task);
    if (code != StatusOK)
        not_routed(code, verb, method, req->path_.empty() ? kRootPath : req->path_, server_task);

    if (track_func_)
        server_task->add_callback(track_func_);
}

void HttpServer::handle_routed(HttpServerTask* server_task)
{
    HttpReq* req = server_task->get_req();
    const char* method = req->get_method();
    if (!method)
        method = "";
    Verb verb = str_to_verb(method);
    const VerbHandler* record = server_task->head_record();
    int code = call_matched(verb, method, record, HttpReq::StrMap(), std::string(), server_task);
    if (code != StatusOK)
        not_routed(code, verb, method, req->path_.empty() ? kRootPath : req->path_, server_task);

    if (track_func_)
        server_task->add_callback(track_func_);
}

int HttpServer::call_with_policies(Verb verb, const char* method, const std::string& route,
                                   HttpServerTask* server_task)
{
    HttpReq::StrMap params;
    std::string match_path;
    const VerbHandler* record = blue_print_.router().find(route, &params, &match_path);
    return call_matched(verb, method, record, std::move(params), std::move(match_path),
                        server_task);
}

int HttpServer::call_matched(Verb verb, const char* method, const VerbHandler* record,
                             HttpReq::StrMap&& params, std::string&& match_path,
                             HttpServerTask* server_task)
{
    const Router& router = blue_print_.router();
    if (!policies_in_use_)
        return record ? router.dispatch(verb, *record, std::move(params), std::move(match_path),
                                        server_task)
                      : StatusRouteNotFound;
    server_task->set_compression(record && record->compression ? record->compression.get()
                                                               : compression_.get());
    const Cors* cors = record && record->cors ? record->cors.get() : cors_.get();
    if (cors)
    {
        static const StringPiece kNames[] = {"Origin", "Access-Control-Request-Method",
                                             "Access-Control-Request-Headers"};
        StringPiece values[3];
        server_task->get_req()->header_views(kNames, values, 3);
        // A preflight (Fetch: an OPTIONS request with Origin and
        // Access-Control-Request-Method) for a path that has a route.
        if (record && !record->verb_handler_map.empty() && values[0].data() && values[1].data() &&
            strcmp(method, "OPTIONS") == 0)
        {
            cors->answer_preflight(values[0], values[1], values[2], server_task->get_resp());
            return StatusOK;
        }
        server_task->set_cors(cors);
    }
    if (!record)
        return StatusRouteNotFound;
    return router.dispatch(verb, *record, std::move(params), std::move(match_path), server_task);
}

void HttpServer::not_routed(int code, Verb verb, const char* method, const std::string& path,
                            HttpServerTask* server_task)
{
    const Router& router = blue_print_.router();
    std::string canonical;
    const std::string& route =
        CodeUtil::canonical_path(default_route_.empty() ? path : default_route_, canonical);
    if (!default_route_.empty())
        code = router.call(verb, route, server_task);
    if (code == StatusOK)
        return;

    HttpResp* resp = server_task->get_resp();
    // The route found without the method names the methods it takes (RFC
    // 9110 10.2.1), and that is what an OPTIONS request asks for. Looked up
    // again here, so that the request path carries nothing for this case.
    if (code == StatusRouteVerbNotImplment)
    {
        HttpReq::StrMap params;
        std::string match_path;
        if (const VerbHandler* record = router.find(route, &params, &match_path))
        {
            resp->headers["Allow"] = record->allow;
            if (StrUtil::iequals(StringPiece(method), StringPiece("OPTIONS")))
            {
                resp->set_status(204);
                return;
            }
        }
    }
    resp->Error(code, std::string(method) + " " + path);
}

void HttpServer::register_blueprint(const BluePrint& bp, const std::string& url_prefix)
{
    blue_print_.add_blueprint(bp, url_prefix);
    policies_in_use_ = cors_ != nullptr || compression_ != nullptr ||
                       blue_print_.has_cors_routes() || blue_print_.has_compression_routes();
}

void HttpServer::set_cors(const Cors& cors)
{
    cors_ = std::make_shared<const Cors>(cors);
    policies_in_use_ = true;
}

void HttpServer::set_compression(const Compression& compression)
{
    compression_ = std::make_shared<const Compression>(compression);
    policies_in_use_ = true;
}

void HttpServer::Static(const char* relative_path, const char* root)
{
    BluePrint bp;
    if (serve_static(root, bp) != 0)
    {
        fprintf(stderr, "[MORVEL] Error : %s dose not exists\n", root ? root : "(null)");
        return;
    }
    blue_print_.add_blueprint(bp, relative_path ? relative_path : "");
}

int HttpServer::serve_static(const char* path, BluePrint& bp)
{
    if (path == nullptr)
        return 1;
    std::string root(path);
    bool dir_mode;
    if (PathUtil::is_dir(root))
        dir_mode = true;
    else if (PathUtil::is_file(root))
        dir_mode = false;
    else
        return 1;

    // Inline: the handler only reads the file's status and queues the
    // read, which runs on the request's series.
    bp.GET(dir_mode ? "/*" : "", [root, dir_mode](const HttpReq* req, HttpResp* resp) {
        if (!dir_mode)
        {
            int code = HttpFile::send_static(root, req, resp);
            if (code != StatusOK)
                resp->Error(code);
            return;
        }
        // The remainder below the mount, decoded once: "%2e%2e" and "..%2F"
        // have become ".." segments here, while "%252e%252e" is the name
        // "%2e%2e". The target is rebuilt segment by segment below root;
        // one ".." segment, or a NUL byte (which would cut the name short),
        // refuses the request before anything is opened.
        const std::string& rest = req->match_path();
        if (rest.find('\0') != std::string::npos)
        {
            resp->Error(StatusNotFound);
            return;
        }
        std::string target;
        target.reserve(root.size() + rest.size() + 1);
        target = root;
        size_t pos = 0;
        for (;;)
        {
            size_t slash = rest.find('/', pos);
            size_t end = slash == std::string::npos ? rest.size() : slash;
            size_t len = end - pos;
            if (len == 2 && rest[pos] == '.' && rest[pos + 1] == '.')
            {
                resp->Error(StatusNotFound);
                return;
            }
            if (len > 0)
            {
                target += '/';
                target.append(rest, pos, len);
            }
            if (slash == std::string::npos)
                break;
            pos = slash + 1;
        }
        int code = HttpFile::send_static(target, req, resp);
        if (code != StatusOK)
            resp->Error(code);
    });
    return 0;
}

void HttpServer::list_routes()
{
    blue_print_.router().print_routes();
}

void HttpServer::print_node_arch()
{
    blue_print_.print_node_arch();
}

void HttpServer::stop()
{
    close_flag_.store(true, std::memory_order_relaxed);
    WFServer<HttpReq, HttpResp>::stop();
}

void HttpServer::on_start()
{
    close_flag_.store(false, std::memory_order_relaxed);
}

unsigned short HttpServer::listen_port() const
{
    struct sockaddr_storage addr;
    socklen_t len = sizeof addr;
    if (get_listen_addr(reinterpret_cast<struct sockaddr*>(&addr), &len) != 0)
        return 0;
    return detail::port_of(addr);
}

HttpServer& HttpServer::max_connections(size_t n)
{
    this->params.max_connections = n;
    return *this;
}

HttpServer& HttpServer::peer_response_timeout(int timeout)
{
    this->params.peer_response_timeout = timeout;
    return *this;
}

HttpServer& HttpServer::receive_timeout(int timeout)
{
    this->params.receive_timeout = timeout;
    return *this;
}

HttpServer& HttpServer::keep_alive_timeout(int timeout)
{
    this->params.keep_alive_timeout = timeout;
    return *this;
}

HttpServer& HttpServer::request_size_limit(size_t limit)
{
    this->params.request_size_limit = limit;
    return *this;
}

HttpServer& HttpServer::body_limit(size_t limit)
{
    body_limit_ = limit;
    return *this;
}

HttpServer& HttpServer::body_memory_limit(size_t limit)
{
    body_memory_limit_ = limit;
    return *this;
}

HttpServer& HttpServer::spill_dir(const std::string& dir)
{
    spill_dir_ = dir;
    return *this;
}

HttpServer& HttpServer::spill_limit(uint64_t limit)
{
    spill_budget_->set_limit(limit);
    return *this;
}

HttpServer& HttpServer::ssl_accept_timeout(int timeout)
{
    this->params.ssl_accept_timeout = timeout;
    return *this;
}

HttpServer& HttpServer::header_timeout(int timeout)
{
    this->params.header_timeout = timeout;
    return *this;
}

HttpServer& HttpServer::linger_bytes(size_t bytes)
{
    this->params.linger_bytes = bytes;
    return *this;
}

HttpServer& HttpServer::linger_timeout(int timeout)
{
    this->params.linger_timeout = timeout;
    return *this;
}

HttpServer& HttpServer::track()
{
    track_func_ = default_track;
    return *this;
}

HttpServer& HttpServer::track(const TrackFunc& track_func)
{
    track_func_ = track_func;
    return *this;
}

HttpServer& HttpServer::track(TrackFunc&& track_func)
{
    track_func_ = std::move(track_func);
    return *this;
}

}  // namespace morvel
