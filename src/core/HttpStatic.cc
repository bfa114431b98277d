// HttpFile::send_static: the static routes' answer for one file, with its
// validators (ETag, Last-Modified), conditional requests and byte ranges,
// and for a directory its index.html. The rules themselves are in
// detail/StaticRules.h; this unit picks the file, reads its status and the
// request's headers, and carries the decision out.

#include "core/HttpFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/ErrorCode.h"
#include "base/Timestamp.h"
#include "core/Compression.h"
#include "core/HttpMsg.h"
#include "core/HttpServerTask.h"
#include "core/detail/CodedCache.h"
#include "core/detail/FileCache.h"
#include "core/detail/FileSend.h"
#include "core/detail/StaticRules.h"
#include "core/detail/Vary.h"
#include "util/StrUtil.h"
#include "workflow/HttpUtil.h"

namespace morvel
{

namespace
{

// The last instant a four-digit year can show: 9999-12-31 23:59:59 UTC.
constexpr int64_t k_last_http_date = 253402300799;

// The request headers that decide the answer, and where each goes.
struct ConditionHeader
{
    StringPiece name;
    StringPiece detail::StaticConditions::*field;
};

constexpr size_t k_condition_count = 6;
const ConditionHeader k_condition_headers[k_condition_count] = {
    {StringPiece("If-Match"), &detail::StaticConditions::if_match},
    {StringPiece("If-None-Match"), &detail::StaticConditions::if_none_match},
    {StringPiece("If-Modified-Since"), &detail::StaticConditions::if_modified_since},
    {StringPiece("If-Unmodified-Since"), &detail::StaticConditions::if_unmodified_since},
    {StringPiece("Range"), &detail::StaticConditions::range},
    {StringPiece("If-Range"), &detail::StaticConditions::if_range},
};

// One pass over the request's header lines. A name that comes on several
// lines has its values joined with ", " in joined[i] (a list reads the
// same either way; a date, a range or an If-Range then no longer parses,
// and is treated as invalid).
void gather_conditions(const HttpReq* req, detail::StaticConditions* c,
                       std::string joined[k_condition_count])
{
    protocol::HttpHeaderCursor cursor(req);
    struct protocol::HttpMessageHeader line;
    while (cursor.next(&line))
    {
        // Every name of interest starts with I or R.
        if (line.name_len == 0)
            continue;
        unsigned char initial = detail::ascii_lower(*static_cast<const unsigned char*>(line.name));
        if (initial != 'i' && initial != 'r')
            continue;
        StringPiece name(line.name, line.name_len);
        for (size_t i = 0; i < k_condition_count; ++i)
        {
            if (!StrUtil::iequals(name, k_condition_headers[i].name))
                continue;
            StringPiece value(line.value_len ? static_cast<const char*>(line.value) : "",
                              line.value_len);
            StringPiece* field = &(c->*k_condition_headers[i].field);
            if (field->data() == nullptr)
            {
                *field = value;
                break;
            }
            if (field->data() != joined[i].data())
                joined[i].assign(field->data(), field->size());
            joined[i].append(", ", 2);
            joined[i].append(value.data(), value.size());
            *field = StringPiece(joined[i]);
            break;
        }
    }
}

// A strong entity tag that changes whenever the file is replaced (inode),
// resized or written (modification time to the nanosecond).
std::string entity_tag_of(const struct stat& st)
{
    uint64_t mtime_ns = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000u +
                        static_cast<uint64_t>(st.st_mtim.tv_nsec);
    char text[64];
    snprintf(text, sizeof text, "\"%" PRIx64 "-%" PRIx64 "-%" PRIx64 "\"",
             static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_size), mtime_ns);
    return text;
}

// The path and the query of the request-target as the client sent it (an
// absolute-form target without its scheme and authority).
void split_target(const HttpReq* req, StringPiece* path, StringPiece* query)
{
    const char* uri = req->get_request_uri();
    if (!uri)
        uri = "";
    const char* p = uri;
    if (*p != '/')
    {
        const char* scheme_end = strstr(p, "://");
        p = scheme_end ? scheme_end + 3 : p + strlen(p);
        while (*p && *p != '/' && *p != '?' && *p != '#')
            ++p;
    }
    const char* q = p;
    while (*q && *q != '?' && *q != '#')
        ++q;
    *path = StringPiece(p, static_cast<size_t>(q - p));
    if (*q == '?')
    {
        const char* e = q + 1;
        while (*e && *e != '#')
            ++e;
        *query = StringPiece(q, static_cast<size_t>(e - q));
    }
}

// What a static reply sends: the file, its status, and the type and
// validators that name it. Picked in one place, so that another
// representation of the same resource slots in there with its own.
struct StaticFile
{
    std::string path;
    struct stat st;
    std::string content_type;
    std::string etag;
    // A coded representation: its Content-Encoding, and for one coded on
    // the fly its bytes (else path is a precompressed sibling's).
    const char* coding = nullptr;
    std::shared_ptr<const std::string> coded;
};

enum class Pick
{
    kFile,
    kRedirect,  // *location set
    kNotFound,
};

// A regular file is itself. A directory stands for its index.html: when
// the request's path ends in '/' that file is sent; otherwise the client
// is sent (301) to the path with the slash, so that the page's relative
// links resolve below the directory, as other static servers do. The
// Location is a relative reference (RFC 9110 section 10.2.2).
Pick pick_static_file(const std::string& path, const HttpReq* req, StaticFile* file,
                      std::string* location)
{
    file->path = path;
    if (stat(path.c_str(), &file->st) != 0)
        return Pick::kNotFound;
    if (S_ISDIR(file->st.st_mode))
    {
        file->path.append("/index.html");
        if (stat(file->path.c_str(), &file->st) != 0 || !S_ISREG(file->st.st_mode))
            return Pick::kNotFound;
        StringPiece target_path, query;
        split_target(req, &target_path, &query);
        if (target_path.empty() || target_path.end()[-1] != '/')
        {
            // Relative to the request's own path: "./docs/" for ".../docs".
            // A path on this server whatever the request's bytes are, where
            // an absolute "/" + path could name another host ("//name").
            const char* segment = target_path.end();
            while (segment > target_path.begin() && segment[-1] != '/')
                --segment;
            location->assign("./");
            location->append(segment, static_cast<size_t>(target_path.end() - segment));
            if (segment != target_path.end())
                location->push_back('/');
            location->append(query.data(), query.size());
            return Pick::kRedirect;
        }
    }
    else if (!S_ISREG(file->st.st_mode))
        return Pick::kNotFound;
    file->content_type = detail::content_type_of(file->path);
    file->etag = entity_tag_of(file->st);
    return Pick::kFile;
}

// The entity tag of a coded representation: the identity one's with the
// coding inside the quotes, so that each coding validates on its own.
std::string coded_tag(const std::string& etag, Coding coding)
{
    std::string tag(etag, 0, etag.size() - 1);
    tag += '-';
    tag += coding_name(coding);
    tag += '"';
    return tag;
}

bool older(const struct stat& a, const struct stat& b)
{
    return a.st_mtim.tv_sec != b.st_mtim.tv_sec ? a.st_mtim.tv_sec < b.st_mtim.tv_sec
                                                : a.st_mtim.tv_nsec < b.st_mtim.tv_nsec;
}

bool read_whole(const std::string& path, size_t size, std::string* out)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    out->resize(size);
    size_t got = 0;
    while (got < size)
    {
        ssize_t n = read(fd, &(*out)[got], size - got);
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    return got == size;
}

// The representation policy picks for the request. A compressible file
// says Vary; then, for a coding the request accepts, a precompressed
// sibling (path.br, .zst, .gz) not older than the file, else a copy coded
// on the fly (files up to the policy's size; kept in its cache), else the
// file as it is. A request for a range gets ranges of the file as it is.
void pick_coding(const Compression& policy, const HttpReq* req, bool ranged, StaticFile* file,
                 HttpResp* resp)
{
    size_t size = static_cast<size_t>(file->st.st_size);
    if (!policy.eligible(file->content_type, size))
        return;
    detail::add_vary(resp, StringPiece("Accept-Encoding"));
    Coding coding;
    if (ranged || !policy.choose(req->header_view(StringPiece("Accept-Encoding")), &coding))
        return;
    // By Coding: gzip, br, zstd.
    static const char* const kSuffixes[k_coding_count] = {".gz", ".br", ".zst"};
    std::string sibling = file->path + kSuffixes[static_cast<int>(coding)];
    struct stat st;
    if (stat(sibling.c_str(), &st) == 0 && S_ISREG(st.st_mode) && !older(st, file->st))
    {
        file->path = std::move(sibling);
        file->st = st;
        file->etag = coded_tag(entity_tag_of(st), coding);
        file->coding = coding_name(coding);
        return;
    }
    if (size > policy.static_max_size())
        return;
    std::string key = file->path;
    key += '\0';
    key += file->etag;
    key += coding_name(coding);
    std::shared_ptr<const std::string> coded = policy.static_cache().find(key);
    if (!coded)
    {
        // Coded here, on the request's thread, once per file and coding
        // while the cache keeps it.
        std::string plain;
        auto out = std::make_shared<std::string>();
        if (!read_whole(file->path, size, &plain) ||
            policy.encode(coding, plain.data(), plain.size(), out.get()) != StatusOK)
            return;
        coded = out;
        policy.static_cache().insert(key, coded);
    }
    file->etag = coded_tag(file->etag, coding);
    file->coding = coding_name(coding);
    file->coded = std::move(coded);
}

}  // namespace

int HttpFile::send_static(const std::string& path, const HttpReq* req, HttpResp* resp)
{
    StaticFile file;
    std::string location;
    switch (pick_static_file(path, req, &file, &location))
    {
    case Pick::kNotFound:
        detail::FileCache::instance().forget(file.path);
        return StatusNotFound;
    case Pick::kRedirect:
        resp->set_status(301);
        resp->headers["Location"] = location;
        return StatusOK;
    case Pick::kFile:
        break;
    }
    detail::StaticConditions conditions;
    std::string joined[k_condition_count];
    gather_conditions(req, &conditions, joined);

    // The reply is negotiated here, not by the finalisation.
    HttpServerTask* task = task_of(resp);
    if (const Compression* policy = task->take_compression())
        pick_coding(*policy, req, conditions.range.data() != nullptr, &file, resp);
    const struct stat& st = file.st;
    const std::string& etag = file.etag;
    if (file.coding)
        resp->headers["Content-Encoding"] = file.coding;

    detail::StaticValidators validators;
    validators.etag = StringPiece(etag);
    validators.mtime = static_cast<int64_t>(st.st_mtim.tv_sec);
    // Only a time an HTTP date can show validates anything; the epoch itself
    // reads back as no time at all.
    validators.has_mtime = validators.mtime > 0 && validators.mtime <= k_last_http_date;
    validators.size = file.coded ? file.coded->size() : static_cast<uint64_t>(st.st_size);

    uint64_t first = 0;
    uint64_t last = 0;
    detail::StaticAnswer answer = detail::decide_static(conditions, validators, &first, &last);
    // What a 200 and the 304 that stands for it both carry.
    auto set_validators = [&etag, &validators](HttpResp* reply) {
        reply->headers["ETag"] = etag;
        if (validators.has_mtime)
            reply->headers["Last-Modified"] =
                Timestamp(static_cast<uint64_t>(validators.mtime) * 1000000).to_http_date_str();
    };
    switch (answer)
    {
    case detail::StaticAnswer::kPreconditionFailed:
        resp->set_status(412);
        return StatusOK;

    case detail::StaticAnswer::kUnsatisfiable:
        resp->set_status(416);
        resp->headers["Content-Range"] = "bytes */" + std::to_string(validators.size);
        return StatusOK;

    case detail::StaticAnswer::kNotModified:
        // No body, but the headers of the 200 it stands for: the length
        // too, which the engine would otherwise give as the empty body's.
        resp->set_status(304);
        set_validators(resp);
        resp->headers["Content-Type"] = file.content_type;
        resp->headers["Content-Length"] = std::to_string(validators.size);
        return StatusOK;

    case detail::StaticAnswer::kPartial:
    {
        int code = detail::send_file_range(file.path, st, static_cast<int64_t>(first),
                                           static_cast<int64_t>(last + 1), file.content_type, resp);
        if (code != StatusOK)
            return code;
        resp->set_status(206);
        break;
    }

    case detail::StaticAnswer::kWhole:
    {
        if (file.coded)
        {
            resp->headers["Content-Type"] = file.content_type;
            if (req->reply_without_body())
            {
                resp->headers["Content-Length"] = std::to_string(file.coded->size());
                break;
            }
            std::shared_ptr<const std::string> coded = file.coded;
            resp->append_output_body_nocopy(coded->data(), coded->size());
            task->add_callback([coded](HttpTask*) {});
            break;
        }
        int code = detail::send_file_range(file.path, st, 0, -1, file.content_type, resp);
        if (code != StatusOK)
            return code;
        break;
    }
    }

    resp->headers["Accept-Ranges"] = "bytes";
    set_validators(resp);
    return StatusOK;
}

}  // namespace morvel
