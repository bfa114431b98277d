#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/MultiPartParser.h"
#include "util/StringPiece.h"

namespace morvel
{

// ---- URL-encoded form ------------------------------------------------------

// Splitter of "application/x-www-form-urlencoded" bodies.
class Urlencode
{
public:
    // Body to keys and values by the rules of UriUtil::split_query: items
    // cut at '&', empty items and empty keys skipped, the value between the
    // first and the second '=', the first occurrence of a key wins. Keys and
    // values keep their escapes and plus signs (CodeUtil::url_decode them
    // where wanted).
    static std::map<std::string, std::string> parse_post_kv(const StringPiece& body);
};

// ---- Multipart form --------------------------------------------------------

// A parsed "multipart/form-data" body: part name -> (file name, content).
// The file name is empty for a plain field.
using Form = std::map<std::string, std::pair<std::string, std::string>>;

// One part of a "multipart/form-data" body (RFC 7578).
// Ownership: a file part kept in a temporary file owns its descriptor and
// closes it when destroyed; the file has no name, so it is gone then too.
// Parts move, they are not copied.
struct FormPart
{
    // The name and filename parameters of Content-Disposition; "filename*"
    // is taken as the file name as it is (not decoded).
    std::string name;
    std::string filename;
    // The part has a filename parameter (maybe empty): it is a file.
    bool is_file = false;
    // Every header of the part as sent, in order; names as written.
    std::vector<std::pair<std::string, std::string>> headers;
    // A text field's value, or a file's content when the reader keeps files
    // in memory.
    std::string text;
    // A file part's unnamed temporary file, its content from offset 0;
    // -1 when the content is in text.
    int fd = -1;
    // Bytes of content, in text or in the file.
    uint64_t size = 0;

    FormPart() = default;
    FormPart(FormPart&& other) noexcept;
    FormPart& operator=(FormPart&& other) noexcept;
    FormPart(const FormPart&) = delete;
    FormPart& operator=(const FormPart&) = delete;
    ~FormPart();

    // The first header of that name (any case), or null.
    const std::string* header(const StringPiece& header_name) const;
    // The whole content into out: text, or the file read back. 0, or -1
    // with errno set when the file cannot be read (out unchanged).
    int content(std::string* out) const;
};

// What a multipart reader accepts; past any of them the reader stops with
// the limit's error. The defaults suit a form with a few files.
struct MultiPartLimits
{
    // Parts in the body.
    size_t max_parts = 1000;
    // One part's header block as sent, from the end of its delimiter line
    // to its empty line included.
    size_t max_header_bytes = 16 * 1024;
    // Bytes kept in memory, all parts together: header names and values,
    // text fields, and files too when the reader has no directory.
    size_t max_memory_bytes = 1024 * 1024;
    // The body's bytes, everything fed.
    uint64_t max_body_bytes = UINT64_MAX;

    // No limit at all (MultiPartForm::parse_multipart's).
    static MultiPartLimits none();
};

// Reads a "multipart/form-data" body fed in pieces of any size, with
// bounded memory: text fields are kept in memory, file parts (those with a
// filename) go to unnamed temporary files in a directory as they arrive
// (or into memory too when the directory is empty). Every part is kept, in
// order, several under one name included; a part is in parts() once its
// closing delimiter has been read.
// Errors: a Result; the first failure sticks (later calls return it), and
// the part being read then is dropped, with its file.
// Threads: one at a time.
class MultiPartReader
{
public:
    enum Result
    {
        OK = 0,
        // Not a multipart body of this boundary.
        MALFORMED,
        // finish() before the closing delimiter.
        INCOMPLETE,
        TOO_MANY_PARTS,
        HEADERS_TOO_LARGE,
        // More kept in memory than max_memory_bytes.
        MEMORY_TOO_LARGE,
        // More body than max_body_bytes.
        BODY_TOO_LARGE,
        // A temporary file could not be opened or written: file_errno().
        FILE_ERROR,
    };

    // boundary: the Content-Type's parameter, without the leading "--".
    MultiPartReader(const std::string& boundary, const std::string& dir,
                    const MultiPartLimits& limits = MultiPartLimits());
    ~MultiPartReader();
    MultiPartReader(const MultiPartReader&) = delete;
    MultiPartReader& operator=(const MultiPartReader&) = delete;

    Result feed(const char* data, size_t size);
    // The body has ended: INCOMPLETE unless its closing delimiter was read.
    Result finish();

    Result result() const { return result_; }
    // The errno of a FILE_ERROR.
    int file_errno() const { return file_errno_; }
    // The parts complete so far; take them by moving out of the vector.
    const std::vector<FormPart>& parts() const { return parts_; }
    std::vector<FormPart>& parts() { return parts_; }
    // The parts as a Form: one entry per name (the last part of a name
    // wins; parts without a name are left out), files read back (an
    // unreadable one is empty).
    Form to_form() const;

    // The result's name, for messages: "malformed multipart body", ...
    static const char* describe(Result result);

private:
    struct Callbacks;

    Result fail(Result result);
    // size more bytes to be kept in memory: 0, or 1 with MEMORY_TOO_LARGE
    // set.
    int keep(size_t size);
    // The part's file bytes: 0, or 1 with FILE_ERROR set.
    int flush_file();
    int write_file(const char* data, size_t size);

    multipart_parser* parser_ = nullptr;
    std::string dir_;
    MultiPartLimits limits_;
    Result result_ = OK;
    int file_errno_ = 0;
    std::vector<FormPart> parts_;
    // The part being read, and its header being collected.
    FormPart current_;
    std::string field_;
    std::string value_;
    // File bytes not yet written: writes go out in blocks, however small
    // the pieces fed.
    std::string pending_;
    uint64_t fed_ = 0;
    size_t memory_ = 0;
    bool ended_ = false;
};

// The multipart form reader of one request: holds the request's boundary and
// turns a whole body into a Form (MultiPartReader, files in memory, no
// limits).
class MultiPartForm
{
public:
    // The multipart encoder's default boundary (without the leading "--").
    static const std::string k_default_boundary;

    MultiPartForm();
    MultiPartForm(MultiPartForm&& other) noexcept;
    MultiPartForm& operator=(MultiPartForm&& other) noexcept;
    ~MultiPartForm() = default;

    // The boundary of the Content-Type header, without the leading "--".
    void set_boundary(const std::string& boundary) { boundary_ = boundary; }
    void set_boundary(std::string&& boundary) { boundary_ = std::move(boundary); }
    const std::string& boundary() const { return boundary_; }

    // Never fails: parts closed by a delimiter before the end of the body or
    // before malformed input are in the result, the rest is dropped.
    Form parse_multipart(const StringPiece& body) const;

private:
    std::string boundary_;
};

// ---- Multipart encoder -----------------------------------------------------

// What a multipart reply is to contain: a boundary, text fields and files to
// attach, each list in the order added. Collects only; the response builds
// the body and reads the files (a path is not examined here).
class MultiPartEncoder
{
public:
    using ParamList = std::vector<std::pair<std::string, std::string>>;
    using FileList = std::vector<std::pair<std::string, std::string>>;

    MultiPartEncoder();
    ~MultiPartEncoder();

    MultiPartEncoder(const MultiPartEncoder&) = default;
    MultiPartEncoder(MultiPartEncoder&&) = default;
    MultiPartEncoder& operator=(const MultiPartEncoder&) = default;
    MultiPartEncoder& operator=(MultiPartEncoder&&) = default;

    void add_param(const std::string& name, const std::string& value);
    // `file_name` is the form-field name the file is sent under.
    void add_file(const std::string& file_name, const std::string& file_path);

    const ParamList& params() const { return params_; }
    const FileList& files() const { return files_; }
    const std::string& boundary() const { return boundary_; }

    void set_boundary(const std::string& boundary) { boundary_ = boundary; }
    void set_boundary(std::string&& boundary) { boundary_ = std::move(boundary); }

private:
    std::string boundary_;
    std::string content_;
    ParamList params_;
    FileList files_;
};

}  // namespace morvel
