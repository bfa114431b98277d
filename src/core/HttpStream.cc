// Streamed replies (HttpResp::Stream) and server-sent events
// (HttpResp::EventStream) over the engine's reply streams (WFReplyStream).

#include "core/HttpStream.h"

#include <cerrno>
#include <cstdio>
#include <utility>

#include "core/HttpMsg.h"
#include "core/HttpServerTask.h"
#include "core/detail/Guarded.h"
#include "workflow/WFReplyStream.h"
#include "workflow/WFTaskFactory.h"

namespace morvel
{

namespace
{

// Room every piece's framing fits in (a chunk's size line and CRLF).
constexpr size_t kFramingRoom = 24;

// The application's stream callback, run on an engine thread with no
// request to fail: what escapes it is reported, and the stream, which can
// no longer be trusted to go on, is aborted.
void run_stream_callback(WFReplyStream* stream, const std::function<void()>& cb)
{
    detail::run_guarded(cb, [stream](const char* what) {
        fprintf(stderr, "[MORVEL] Exception in stream callback : %s\n", what);
        stream->abort();
    });
}

// Appends text to out as lines of one field: "name: line\n" for each line
// (split at CR, LF or CRLF; an empty text is one empty line).
void append_lines(const char* name, const std::string& text, std::string* out)
{
    size_t pos = 0;
    for (;;)
    {
        size_t eol = text.find_first_of("\r\n", pos);
        out->append(name);
        if (eol == std::string::npos)
        {
            out->append(text, pos, std::string::npos);
            out->push_back('\n');
            return;
        }
        out->append(text, pos, eol - pos);
        out->push_back('\n');
        // A break at the very end leaves an empty last line, so that the
        // client's data ends with the line feed too.
        pos = eol + (text[eol] == '\r' && eol + 1 < text.size() && text[eol + 1] == '\n' ? 2 : 1);
    }
}

// A field value that must be one line: cut at its first line break.
void append_field(const char* name, const std::string& value, std::string* out)
{
    out->append(name);
    out->append(value, 0, value.find_first_of("\r\n"));
    out->push_back('\n');
}

// Re-arms itself every interval while the stream goes on.
void start_heartbeat(const std::weak_ptr<SseWriter>& weak, int interval_ms)
{
    WFTimerTask* timer = WFTaskFactory::create_timer_task(
        static_cast<time_t>(interval_ms / 1000), static_cast<long>(interval_ms % 1000) * 1000000,
        [weak, interval_ms](WFTimerTask*) {
            SseStream sse = weak.lock();
            if (sse && sse->heartbeat())
                start_heartbeat(weak, interval_ms);
        });
    timer->start();
}

}  // namespace

HttpStreamWriter::HttpStreamWriter(WFReplyStream* stream) : stream_(stream)
{
}

HttpStreamWriter::~HttpStreamWriter()
{
    if (!stream_)
        return;
    // Harmless after the end (or once gone).
    stream_->abort();
    stream_->decref();
}

ssize_t HttpStreamWriter::write(const void* data, size_t size)
{
    if (!stream_)
    {
        errno = ENOENT;
        return -1;
    }
    return stream_->write(data, size);
}

bool HttpStreamWriter::end()
{
    return stream_ && stream_->end() == 0;
}

void HttpStreamWriter::abort()
{
    if (stream_)
        stream_->abort();
}

void HttpStreamWriter::on_drained(std::function<void()> cb)
{
    if (!stream_)
        return;
    WFReplyStream* stream = stream_;
    if (!cb)
        stream->set_drained_callback(nullptr);
    else
        stream->set_drained_callback(
            [stream, cb = std::move(cb)] { run_stream_callback(stream, cb); });
}

void HttpStreamWriter::on_gone(std::function<void()> cb)
{
    if (!cb)
    {
        if (stream_)
            stream_->set_gone_callback(nullptr);
        return;
    }
    if (!stream_)
    {
        detail::run_guarded(cb, [](const char* what) {
            fprintf(stderr, "[MORVEL] Exception in stream callback : %s\n", what);
        });
        return;
    }
    WFReplyStream* stream = stream_;
    stream->set_gone_callback(
        [stream, cb = std::move(cb)](int) { run_stream_callback(stream, cb); });
}

bool HttpStreamWriter::gone() const
{
    return !stream_ || stream_->gone();
}

bool HttpStreamWriter::ended() const
{
    return stream_ && stream_->ended();
}

size_t HttpStreamWriter::queued() const
{
    return stream_ ? stream_->queued() : 0;
}

size_t HttpStreamWriter::capacity() const
{
    return stream_ ? stream_->capacity() : 0;
}

SseWriter::SseWriter(HttpStream stream, const SseOptions& options) : stream_(std::move(stream))
{
    if (options.retry_ms >= 0)
    {
        std::string text = "retry: " + std::to_string(options.retry_ms) + "\n\n";
        send_whole(text);
    }
}

std::string SseWriter::format(const SseEvent& event)
{
    std::string out;
    out.reserve(event.data.size() + event.event.size() + event.id.size() + 32);
    if (!event.event.empty())
        append_field("event: ", event.event, &out);
    if (!event.id.empty())
        append_field("id: ", event.id, &out);
    if (event.retry_ms >= 0)
        append_field("retry: ", std::to_string(event.retry_ms), &out);
    append_lines("data: ", event.data, &out);
    out.push_back('\n');
    return out;
}

bool SseWriter::send(const SseEvent& event)
{
    return send_whole(format(event));
}

bool SseWriter::comment(const std::string& text)
{
    std::string out;
    append_lines(": ", text, &out);
    out.push_back('\n');
    return send_whole(out);
}

bool SseWriter::send_whole(const std::string& text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (stream_->gone() || stream_->ended())
        return false;
    // Only this writer adds to the queue, and it only shrinks meanwhile:
    // the room seen now is there for the write.
    size_t capacity = stream_->capacity();
    size_t queued = stream_->queued();
    if (queued + text.size() + kFramingRoom > capacity)
        return false;
    if (stream_->write(text) != static_cast<ssize_t>(text.size()))
        return false;
    sent_since_tick_ = true;
    return true;
}

bool SseWriter::heartbeat()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stream_->gone() || stream_->ended())
            return false;
        if (sent_since_tick_)
        {
            sent_since_tick_ = false;
            return true;
        }
    }
    comment("");
    std::lock_guard<std::mutex> lock(mutex_);
    sent_since_tick_ = false;
    return !stream_->gone() && !stream_->ended();
}

HttpStream HttpResp::Stream(size_t capacity)
{
    HttpServerTask* task = task_;
    return std::make_shared<HttpStreamWriter>(task ? task->open_stream(capacity) : nullptr);
}

HttpStream HttpResp::SizedStream(uint64_t length, size_t capacity)
{
    HttpServerTask* task = task_;
    return std::make_shared<HttpStreamWriter>(task ? task->open_stream(capacity, true, length)
                                                   : nullptr);
}

SseStream HttpResp::EventStream()
{
    return EventStream(SseOptions());
}

SseStream HttpResp::EventStream(const SseOptions& options)
{
    headers["Content-Type"] = "text/event-stream";
    headers["Cache-Control"] = "no-cache";
    auto sse = std::make_shared<SseWriter>(Stream(options.capacity), options);
    if (options.heartbeat_ms > 0 && !sse->gone())
        start_heartbeat(sse, options.heartbeat_ms);
    return sse;
}

}  // namespace morvel
