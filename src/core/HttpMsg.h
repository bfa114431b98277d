#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/Compress.h"
// Whole: HttpResp::Json has an overload for each JSON type, and with this
// one incomplete an nlohmann argument would try nlohmann's conversion
// templates on it instead of picking its own overload.
#include "base/Json.h"
#include "base/Noncopyable.h"
#include "core/BodyStream.h"
#include "core/HttpContent.h"
#include "core/HttpCookie.h"
#include "core/HttpDef.h"
#include "core/HttpFile.h"
#include "core/HttpStream.h"
#include "util/StrUtil.h"
#include "workflow/HttpMessage.h"
#include "workflow/URIParser.h"

template <class REQ, class RESP>
class WFNetworkTask;

namespace protocol
{
class MySQLResultCursor;
class RedisRequest;
class RedisResponse;
}  // namespace protocol

namespace morvel
{

class HttpServerTask;
struct HttpProxyOptions;

namespace detail
{
class BodySpool;
class ProxyRelay;
}  // namespace detail

// Case-insensitive order of header names (ASCII letters folded, compared up
// to the first NUL), shared by the request's and the response's header maps.
class MapStringCaseLess
{
public:
    // strcasecmp(lhs, rhs) < 0 in the C locale, inline: header maps compare
    // names several times per request.
    bool operator()(const std::string& lhs, const std::string& rhs) const
    {
        const unsigned char* a = reinterpret_cast<const unsigned char*>(lhs.c_str());
        const unsigned char* b = reinterpret_cast<const unsigned char*>(rhs.c_str());
        for (;; ++a, ++b)
        {
            int ca = detail::ascii_lower(*a);
            int cb = detail::ascii_lower(*b);
            if (ca != cb)
                return ca < cb;
            if (ca == 0)
                return false;
        }
    }
};

// Cached body views of one request (defined in HttpMsg.cc, so that the JSON
// types are only compiled where the views are computed).
struct ReqData;

// The request as handlers see it: the engine's request message plus the
// header map, the route data, the split query, cookies and lazily decoded
// body views. One lives inside each server task (task_of) and is touched by
// one thread at a time; the const accessors that compute a view store it in
// the request's caches, which rely on that exclusivity.
//
// The body views are computed on first use and cached while non-empty. The
// nlohmann view is declared over nlohmann's forward declarations: code that
// reads it includes <nlohmann/json.hpp>.
class HttpReq : public protocol::HttpRequest, public Noncopyable
{
public:
    // Header name -> every value of it in arrival order; names differing in
    // letter case are one entry, keyed as they first arrived.
    using HeaderMap = std::map<std::string, std::vector<std::string>, MapStringCaseLess>;
    using StrMap = std::map<std::string, std::string>;

    HttpReq();
    // Takes over the engine message only; the pipeline's fill steps have
    // not run on the result.
    HttpReq(protocol::HttpRequest&& base);
    HttpReq(HttpReq&& other);
    HttpReq& operator=(HttpReq&& other);
    virtual ~HttpReq();

    // Filled by the request pipeline. The header map is built from the
    // message's header lines once, on its first use (header(), has_header()
    // or this call); most requests never look at it. fill_content_type()
    // reads the message's header lines itself.
    void fill_header_map() const;
    void fill_content_type();
    // The same from the Content-Type value the caller has read.
    void fill_content_type(const StringPiece& value);
    void set_query_params(StrMap&& query_params) { query_params_ = std::move(query_params); }
    // The path split off the request-URI, the one part of it the request
    // serves (current_path()).
    void set_current_path(const StringPiece& path) { path_.assign(path.data(), path.size()); }

    // Filled by the router once a route has matched.
    void set_full_path(const StringPiece& path)
    {
        route_full_path_.assign(path.data(), path.size());
    }
    void set_route_params(StrMap&& params) { route_params_ = std::move(params); }
    void set_route_match_path(const std::string& path) { route_match_path_ = path; }
    void set_route_match_path(std::string&& path) { route_match_path_ = std::move(path); }

    http_content_type content_type() const { return content_type_; }

    // Header names are case-insensitive; every other key is matched byte for
    // byte. Lookups never insert; a miss yields string_not_found.
    const std::string& header(const std::string& key) const;
    bool has_header(const std::string& key) const;
    // The first value of the header named name (case-insensitive) read
    // straight from the message, without the map; empty when absent. Valid
    // while the message is unchanged. The second form finds the first value
    // of each of n names in one pass over the header lines.
    StringPiece header_view(const StringPiece& name) const;
    void header_views(const StringPiece names[], StringPiece values[], size_t n) const;

    const std::string& param(const std::string& key) const;
    bool has_param(const std::string& key) const;

    const std::string& query(const std::string& key) const;
    // A miss returns default_val itself: valid only while the caller's
    // object lives.
    const std::string& default_query(const std::string& key, const std::string& default_val) const;
    bool has_query(const std::string& key) const;
    const StrMap& query_list() const { return query_params_; }

    const std::string& match_path() const { return route_match_path_; }
    const std::string& full_path() const { return route_full_path_; }
    // The path component of the parsed request URI; empty when the URI has
    // none (a request-URI of a query alone).
    std::string current_path() const { return path_; }
    // The URI the request is for (UriUtil::parse_target of the request-URI
    // and the first Host value): an absolute-form target is that URI, its
    // host taking precedence over the Host header. Parsed on each call; the
    // pipeline keeps only its path (current_path) and split query. state
    // tells whether it parsed.
    ParsedURI target_uri() const;

    // Parsed from the first "Cookie" header on first use.
    const StrMap& cookies() const;
    const std::string& cookie(const std::string& key) const;

    // The body with chunked transfer coding removed and its
    // "Content-Encoding" (gzip, deflate, br, zstd, stacked ones in reverse
    // order) undone; a coding not known, or a body that does not decode,
    // is delivered as received. Memory: an identity body kept in memory
    // (up to the server's body_memory_limit) is returned itself; a spilled
    // or coded one is read or decoded into a string of its own, once, so
    // a handler that asks for the string of a huge body holds it whole.
    // body_file, read_body and HttpResp::Save(path, req) do not.
    std::string& body() const;

    // The body as received (chunked framing removed, any Content-Encoding
    // still applied): the descriptor of the temporary file it was spilled
    // to, or -1 for a body in memory; size counts the bytes either way.
    // The file is unnamed and closed with the request: read it (pread, to
    // leave the offset alone) or copy it before the reply; do not close it.
    struct BodyFile
    {
        int fd;
        uint64_t size;
    };
    BodyFile body_file() const;
    // The body as body() gives it, in pieces (valid during the call
    // only), without holding more than one piece: from memory, or read
    // from the file and decoded block by block. A non-zero return of
    // piece stops the read and is returned; -1 when the file cannot be
    // read or the coding does not decode.
    using BodyPieceFunc = std::function<int(const StringPiece& piece)>;
    int read_body(const BodyPieceFunc& piece) const;
    // The same for the body as received (any Content-Encoding still
    // applied), as a proxy forwards it.
    int read_sent_body(const BodyPieceFunc& piece) const;

    // The body carries a Content-Encoding that body() and read_body undo.
    bool body_coded() const { return !coding().empty(); }

    // The stream of a request whose route streams its body
    // (BluePrint::ROUTE_STREAM); null otherwise.
    BodyStream* body_stream() const { return stream_.get(); }

    // json<Json>() or json<nlohmann::json>(): the body of an
    // "application/json" request parsed into either JSON type; an empty
    // value for any other content type. A body that does not parse leaves
    // the nlohmann form null.
    template <class T>
    T& json() const;

    // The body of an "application/x-www-form-urlencoded" request as keys and
    // values (undecoded); empty for any other content type.
    StrMap& form_kv() const;
    // The body of a "multipart/form-data" request as one entry per part
    // name (the last part of a name wins), files in memory; empty for any
    // other content type. Read from the body in pieces, without limits.
    Form& form() const;
    // Every part of a "multipart/form-data" body, in order, several of one
    // name included, each with its headers: text fields in memory, files
    // in unnamed temporary files in the server's spill directory (closed
    // with the request), under MultiPartLimits' defaults (1000 parts, 16
    // KiB of headers per part, 1 MiB in memory). The parts complete before
    // a malformed end or a limit are kept; empty for any other type.
    const std::vector<FormPart>& form_parts() const;

private:
    friend class HttpServer;      // reads path_ without a copy, sets the body's sink
    friend class HttpServerTask;  // sets task_
    friend class HttpFile;        // names a spilled body's file (save_body)
    friend HttpServerTask* task_of(const HttpReq* req);

    // The body views' cache, made on the first call of a body view: most
    // requests never read their body, and this keeps them free of it.
    ReqData* data() const;
    // The body's Content-Encoding when it names codings to undo, else
    // empty.
    StringPiece coding() const;
    // Feeds the body to reader, then finishes it unless it stopped.
    void read_multipart(MultiPartReader* reader) const;

    http_content_type content_type_;
    // In content_type_'s padding.
    mutable bool headers_filled_;
    mutable ReqData* req_data_;
    std::string route_match_path_;
    std::string route_full_path_;
    StrMap route_params_;
    StrMap query_params_;
    mutable StrMap cookies_;
    MultiPartForm multi_part_;
    mutable HeaderMap headers_;
    // The server task the request lives in, set by the task; null for a
    // request made on its own. It tells where the object is, not what it
    // holds: moves leave it as it is.
    HttpServerTask* task_;
    std::string path_;
    // Where the body went as it arrived, set by the server's head hook for
    // a request with a body: the spool (memory, then a temporary file) or
    // the route's stream. Null for a body kept by the message.
    std::unique_ptr<detail::BodySpool> spool_;
    std::unique_ptr<BodyStream> stream_;
};

template <>
Json& HttpReq::json<Json>() const;
template <>
nlohmann::json& HttpReq::json<nlohmann::json>() const;

// The reply a handler fills: the engine's response message plus a
// case-insensitive header map and a list of cookies, which the server task
// turns into header lines when the request's series has ended. Every answer
// appends to the body; nothing clears what an earlier one appended.
//
// A response always lives inside its server task: the answers register
// completion callbacks on it (task_of) to release what the body refers to
// after the reply has been written, and get_state/get_error read it.
class HttpResp : public protocol::HttpResponse, public Noncopyable
{
public:
    HttpResp();
    // Takes over an engine response (status line, header lines, body); the
    // header map and the cookie list start empty.
    HttpResp(protocol::HttpResponse&& base);
    HttpResp(HttpResp&& other);
    HttpResp& operator=(HttpResp&& other);
    virtual ~HttpResp();

    // Status code with its standard reason phrase.
    void set_status(int status_code);

    // Appends str, gzip-compressed when "Content-Encoding" asks for gzip at
    // the moment of the call. The moved form takes a body over without
    // copying it (short ones, up to 256 bytes, are copied: cheaper than
    // keeping a heap string until the reply has been written) and leaves
    // the caller's string empty.
    void String(const std::string& str);
    void String(std::string&& str);

    // A "multipart/form-data" body of the encoder's parameters, then its
    // files, each list in order; Content-Type carries the boundary. The
    // parameters are written at once; each file is read by a task queued
    // on the request's series and its part added when the read is done.
    // A path that is no regular file, or whose read fails, is left out
    // (with a message on standard error); the body is closed and sent all
    // the same. The body and the encoder are freed after the reply has
    // been written; the series' context and callback stay the
    // application's. The pointer form takes over an encoder made with new;
    // the other two copy theirs and leave it unchanged.
    void String(MultiPartEncoder* encoder);
    void String(MultiPartEncoder&& encoder);
    void String(const MultiPartEncoder& encoder);

    // "Content-Type: application/json" and the compact text of the value.
    void Json(const ::morvel::Json& json);
    void Json(const nlohmann::json& json);
    // str after checking that it parses (sent byte for byte), else
    // Error(StatusJsonInvalid).
    void Json(const std::string& str);

    // The file at path (HttpFile::send_file): whole, from start on, or the
    // bytes [start, end); a negative start counts back from the end. When
    // nothing could be queued the reply is Error(code) at once.
    void File(const std::string& path);
    void File(const std::string& path, int64_t start);
    void File(const std::string& path, int64_t start, int64_t end);

    // content becomes the whole of the file at file_dst
    // (HttpFile::save_file); the reply is notify_msg once written.
    void Save(const std::string& file_dst, const std::string& content);
    void Save(const std::string& file_dst, std::string&& content);
    void Save(const std::string& file_dst, const std::string& content,
              const std::string& notify_msg);
    void Save(const std::string& file_dst, std::string&& content, const std::string& notify_msg);
    void Save(const std::string& file_dst, const std::string& content,
              const HttpFile::FileIOArgsFunc& func);
    void Save(const std::string& file_dst, std::string&& content,
              const HttpFile::FileIOArgsFunc& func);
    // The request's body, as body() gives it, becomes the whole of the
    // file at file_dst (HttpFile::save_body) without being brought into
    // memory: a spilled identity body is copied file to file in the
    // kernel, a coded one decoded block by block.
    void Save(const std::string& file_dst, const HttpReq* req);
    void Save(const std::string& file_dst, const HttpReq* req, const std::string& notify_msg);

    // Appends task to the request's series, which owns it from then on.
    // Tasks added here (and by File, Save, Timer) run one after another in
    // the order added, after the handler has returned; each may still
    // change the response, and the reply is sent once all have finished.
    void add_task(SubTask* task);

    // Calls func once the delay has passed (add_task of an engine timer),
    // never before the handler has returned, and before the reply is sent.
    // func is copied and must not be empty; it runs even when the timer
    // ends in an error. An exception escaping it fails the request
    // (HttpServerTask::application_failed).
    using TimerFunc = std::function<void()>;
    void Timer(unsigned int microseconds, const TimerFunc& func);
    void Timer(time_t seconds, long nanoseconds, const TimerFunc& func);

    // Reverse proxy: forwards the request to url and relays the upstream's
    // reply as it arrives. A url without "http://" or "https://" (any
    // case) is taken as http; one that does not parse is answered with
    // status 400 at once. The fetch starts once the handler has returned,
    // from the request's series; the tasks the handler adds after Http()
    // run once the upstream's reply head has come (or the fetch failed),
    // before the reply goes out: they may change its status and headers;
    // its body is the upstream's. The request object stays the handler's,
    // its request-URI rewritten to the one sent upstream: the target's
    // path ("/" when it has none) and the target's query when the url
    // names one ("?" alone names an empty one), else the client's query.
    //
    // Upstream gets the client's method, version, headers and body (see
    // Memory below), with "Host" the
    // target's, the credentials of a url of the form user:password@host
    // as Basic "Authorization" in place of the client's, none of the
    // hop-by-hop headers ("Connection" and the headers it names,
    // "Keep-Alive", "Proxy-Connection", "TE", "Trailer", "Upgrade"), and
    // this hop's: "X-Forwarded-For" (the client's address appended to the
    // list the client sent), "X-Forwarded-Proto" (options.forwarded_proto,
    // by default "https" when the client came over TLS, else "http", in
    // place of the client's) and "Via" ("1.1
    // morvel", the client's version, appended to the client's list). The
    // connection to upstream is kept for the next request of the event
    // loop, whatever the client asked for its own.
    //
    // The client gets the status line as HTTP/1.1 with the upstream's code
    // and reason, the upstream's headers (again without the hop-by-hop
    // ones) with "Via" appended to, and the body; headers and cookies set
    // on the response before the reply came are dropped. Each header goes
    // out once: finalisation adds "Date" only when upstream sent none and
    // never a "Content-Type". The head goes out as soon as it has come and
    // the body follows piece by piece through the server task's reply
    // stream: with upstream's Content-Length when it gave one (and no
    // Transfer-Encoding), to HTTP/1.1 and HTTP/1.0 clients alike, the
    // connection kept after the last byte as the client asked
    // (SizedStream); else chunked to an HTTP/1.1 client, to the
    // connection's close for an HTTP/1.0 one. A 1xx or 204 reply has no
    // body, a reply to HEAD and a 304 none but the framing lines upstream
    // sent. A client that asked to close gets "Connection: close".
    //
    // Memory: a proxied request holds the stream's queue (256 KiB) and at
    // most one read's worth (64 KiB) of the upstream's body beside it,
    // whatever the body's size: while the client's queue is full the
    // upstream's connection is not read (a slow client slows the
    // upstream), and a client that leaves ends the upstream's read and
    // connection. The request body goes upstream from where the server
    // put it as it arrived (HttpReq::body_file): in memory up to the
    // server's body_memory_limit, else from its temporary file in pieces
    // of 64 KiB, chunked when the client sent it chunked; such a fetch
    // follows no redirects (its body goes once).
    //
    // A streaming route (ROUTE_STREAM) proxies its body as it arrives when
    // its handler itself calls Http(), before the body:
    //     [](const HttpReq*, HttpResp* resp, BodyStream*) { resp->Http(url); }
    // Http() then sets the stream's piece, end and abort callbacks (set
    // none after it; ones set before are replaced) and starts the fetch at
    // once. Each piece of the body is held until the upstream's connection
    // has taken it, so a slow upstream holds the client back and memory is
    // a piece and 64 KiB; the body goes up with the client's Content-Length
    // when it sent one, else chunked. The reply goes out once the whole
    // body has arrived (the end handler, the proxy's, is the reply point),
    // relayed as above. A client that leaves mid-body closes the
    // upstream's connection with the body cut. A fetch that fails before
    // the whole body has gone up (the upstream closed, answered early and
    // closed, timed out) fails the request with 503 and Connection: close,
    // the rest of the body read and dropped within the server's
    // linger_bytes and linger_timeout: the client task reads the upstream's
    // reply only after the whole body. Called later (from a piece callback
    // or the end handler, when the body went to the application), the
    // fetch fails (ENOTSUP).
    //
    // Failures. A fetch that fails before the reply's head has come is
    // answered with a JSON error reply of StatusProxyError (503) whose
    // message starts with url, with any user:password@ left out, and ends
    // with the cause (connection refused, timed out, DNS failure, TLS
    // verification failed or another TLS error, reply too large, a head
    // cut short, malformed reply, bad URL, a redirect without "Location").
    // One that fails in the body (the upstream closed or reset before the
    // end of its Content-Length or its last chunk, a body until close
    // ended by a reset or, over TLS, without close_notify, a read that
    // timed out) ends the relayed reply without the body's end: short of
    // its Content-Length or without the last chunk, the client's
    // connection closed, so the client cannot take it for the whole. When
    // the relayed reply cannot be written, completion callbacks see that
    // error reply, with the body bytes relayed until then; nothing more is
    // sent. A request run in memory (TestClient) gets the whole reply once
    // it is complete, framed as over a socket (a Content-Length kept, else
    // one chunk to an HTTP/1.1 client), or the error reply.
    //
    // redirect_max: redirects that the engine follows itself (default 0:
    // a 3xx reaches the client as upstream sent it). size_limit: the most
    // body bytes relayed (after transfer decoding; default kProxySizeLimit,
    // no limit): a Content-Length beyond it is a failure before anything is
    // relayed ("reply too large"), a body without one that passes it is
    // cut there. options: the same with the editors of the upstream
    // request and the relayed reply (core/HttpProxy.h).
    static constexpr int kProxyRedirectMax = 0;
    static constexpr size_t kProxySizeLimit = SIZE_MAX;
    void Http(const std::string& url);
    void Http(const std::string& url, int redirect_max);
    void Http(const std::string& url, int redirect_max, size_t size_limit);
    void Http(const std::string& url, const HttpProxyOptions& options);

    // Chunked push stream: the reply becomes an open-ended chunked body
    // that the server writes itself, one chunk each time the engine
    // condition cond_name is signalled (WFTaskFactory::signal_by_name).
    // The header block (construct_push_header) goes out at once; the
    // engine's own reply is switched off (noreply). Each signal runs
    // push_cb once with an empty string: what it appends is written as one
    // chunk; a string left empty writes nothing (the terminating chunk
    // would end the body for the client) and the stream goes on.
    //
    // Signals: from the moment the stream starts, one cycle is registered
    // under cond_name at all times, also while a chunk is being written,
    // so no signal is lost; several signals before a cycle runs make one
    // chunk. A signal to a name with no stream is dropped.
    //
    // A chunk the connection does not take whole is finished, before
    // anything else of the stream runs, as the connection makes room for
    // it (no polling); a reader that takes no byte for the server's
    // peer_response_timeout loses its stream.
    //
    // The stream ends at the first cycle that finds the request not
    // keep-alive ("Connection: close", HTTP/1.0 without keep-alive) or the
    // server stopping ("Close the connection" on standard error), and when
    // a write fails or the peer leaves: then err_cb runs, once (by default
    // it writes "Connection has lost...\n" to standard error). A peer that
    // leaves while the stream waits for a signal, and stop(), end it
    // without one. push_cb and err_cb run on engine threads, one at a time
    // per stream, and must not block. An exception escaping push_cb, or
    // the handler after this call, fails the stream (err_cb runs) and ends
    // it, closing the connection; one escaping err_cb is reported, and
    // err_cb is not called again. A request that has failed already
    // (HttpServerTask::failed) starts no stream.
    using PushFunc = std::function<void(std::string&)>;
    using PushErrorFunc = std::function<void()>;
    void Push(const std::string& cond_name, const PushFunc& push_cb, const PushErrorFunc& err_cb);
    void Push(const std::string& cond_name, const PushFunc& push_cb);

    // Streamed reply (core/HttpStream.h): the body is written piece by piece
    // through the returned writer, from any thread and after the handler
    // has returned, with backpressure; the header block is this response
    // as it stands at the reply point, finalised as usual (its
    // Content-Length and Transfer-Encoding entries dropped, not
    // compressed). capacity bounds the unsent bytes the connection holds
    // for it. Call it before the reply point, from the handler or a task of
    // the request's series; later, on a request that has failed, or in an
    // exchange run in memory, the writer has gone from the start.
    HttpStream Stream(size_t capacity = 256 * 1024);
    // Stream with a body of exactly length bytes: the header block says
    // "Content-Length: length" instead of chunking, HTTP/1.0 and 1.1 alike,
    // and the connection serves the next request after the last byte when
    // the request allowed it. A write that would pass the length is
    // refused (-1, errno EMSGSIZE, nothing taken); end() with fewer bytes
    // written fails and closes the connection short, as abort() does.
    HttpStream SizedStream(uint64_t length, size_t capacity = 256 * 1024);
    // Server-sent events over Stream: Content-Type text/event-stream and
    // Cache-Control no-cache set on the response, a "retry:" field and a
    // heartbeat comment as options say (SseOptions, SseWriter).
    SseStream EventStream();
    SseStream EventStream(const SseOptions& options);

    // The header block of a push stream: "HTTP/1.1 200 OK", the header
    // map's entries in its order ("Transfer-Encoding" erased from the map
    // first, a "Date" of now added unless it has one, entries the engine
    // would refuse as header lines left out), "Connection: close" unless
    // the map has a "Connection", "Transfer-Encoding: chunked" and the
    // blank line. Cookies and the default Content-Type are not part of it.
    // The response's status becomes the block's 200.
    std::string construct_push_header();

    // MySQL bridge (core/HttpMysql.h). Runs sql (one text, possibly several
    // statements) against the MySQL server of url (the engine's mysql:// or
    // mysqls:// URL, passed on unread) through an engine MySQL task added to the
    // request's series, without retries. The first form appends the result
    // document (mysql_concat_json_res) as text with String; the second hands the
    // document to func, which writes what it wants; the third hands func a
    // cursor over the engine's response on success, and appends the engine's
    // error text with String on failure. The document and the cursor live until
    // func returns; func runs on an engine thread after the handler has
    // returned. The reply's status is left alone.
    using MySQLJsonFunc = std::function<void(::morvel::Json*)>;
    using MySQLFunc = std::function<void(protocol::MySQLResultCursor*)>;
    void MySQL(const std::string& url, const std::string& sql);
    void MySQL(const std::string& url, const std::string& sql, const MySQLJsonFunc& func);
    void MySQL(const std::string& url, const std::string& sql, const MySQLFunc& func);

    // Redis bridge (core/HttpRedis.h). Sends command with params to the Redis
    // server of url (the engine's
    // redis[s]://[[user]:password@]host[:port][/dbnum], passed on unread)
    // through an engine Redis task added to the request's series (add_task),
    // retried kRedisRetryMax times after a system error. The outcome is summed
    // up by redis_json_res; that document becomes the reply through Json (first
    // form), or is handed to func, which may keep nothing of it past its return
    // (second form; nothing is written to the reply); or func receives the
    // finished task itself as its callback (third form). Failures show only in
    // the document, never in the reply status. The connections are the engine's,
    // pooled per target under endpoint_params.max_connections (WFRedisTask.h).
    using RedisJsonFunc = std::function<void(::morvel::Json*)>;
    using RedisFunc =
        std::function<void(WFNetworkTask<protocol::RedisRequest, protocol::RedisResponse>*)>;
    static constexpr int kRedisRetryMax = 2;
    void Redis(const std::string& url, const std::string& command,
               const std::vector<std::string>& params);
    void Redis(const std::string& url, const std::string& command,
               const std::vector<std::string>& params, const RedisJsonFunc& func);
    void Redis(const std::string& url, const std::string& command,
               const std::vector<std::string>& params, const RedisFunc& func);

    // JSON error reply {"errmsg": message of error_code [" : " errmsg]}:
    // status 404 for the not-found and routing codes, 503 for every other.
    void Error(int error_code);
    void Error(int error_code, const std::string& errmsg);

    // Sets "Content-Encoding" and adds Accept-Encoding to Vary; bodies
    // appended by String afterwards are compressed with it. For gzip, the
    // body appended so far (in memory) is compressed now, as the first gzip
    // member of the body, unless it was gzip already.
    void set_compress(const Compress& compress);

    // Engine state and error of the server task that owns this response.
    int get_state() const;
    int get_error() const;

    // Replaces an earlier value of the same name (case-insensitive).
    void add_header(const std::string& key, const std::string& value);

    void add_cookie(HttpCookie&& cookie) { cookies_.emplace_back(std::move(cookie)); }
    void add_cookie(const HttpCookie& cookie) { cookies_.push_back(cookie); }
    const std::vector<HttpCookie>& cookies() const { return cookies_; }

public:
    std::map<std::string, std::string, MapStringCaseLess> headers;
    // The application's; the framework never reads it.
    void* user_data;

private:
    friend class HttpServerTask;  // sets task_, reads upstream_
    friend HttpServerTask* task_of(const HttpResp* resp);
    friend class detail::ProxyRelay;  // makes the relayed response

    // 0 with the compressed bytes in *compress_data, or the reason the body
    // goes out as it is.
    int compress(const std::string* data, std::string* compress_data);

    std::vector<HttpCookie> cookies_;
    // As HttpReq::task_. Last: read only by the answers that register a
    // callback and by get_state/get_error.
    HttpServerTask* task_;
    // Set on a response relayed from an upstream (Http): the reply it was
    // made from, whose bytes the body refers to; it goes with the response,
    // after every completion callback. Its message brings its own header
    // lines, so finalisation adds no default Content-Type, and a Date only
    // when they lack one. Moves carry it.
    std::unique_ptr<protocol::HttpResponse> upstream_;
};

// The server task a request or response lives in; null for one made on its
// own.
inline HttpServerTask* task_of(const HttpReq* req)
{
    return req->task_;
}
inline HttpServerTask* task_of(const HttpResp* resp)
{
    return resp->task_;
}

}  // namespace morvel
