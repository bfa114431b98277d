#pragma once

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

// The last parser event seen by MultiPartForm's callbacks.
enum multipart_parser_state_e
{
    MP_START = 0,
    MP_PART_DATA_BEGIN = 1,
    MP_HEADER_FIELD = 2,
    MP_HEADER_VALUE = 3,
    MP_HEADERS_COMPLETE = 4,
    MP_PART_DATA = 5,
    MP_PART_DATA_END = 6,
    MP_BODY_END = 7,
};

// What one parse collects; lives on the stack of MultiPartForm::parse_multipart.
// Names, values and data are appended piece by piece, so a piece boundary in
// the middle of a name or a value does not matter.
struct multipart_parser_userdata
{
    Form* mp = nullptr;
    multipart_parser_state_e state = MP_START;
    std::string header_field;
    std::string header_value;
    std::string part_data;
    std::string name;
    std::string filename;

    // Consumes a complete header (name and value both non-empty); takes the
    // part name and file name from "Content-Disposition".
    void handle_header();
    // Stores the finished part under its name (a part without a name is
    // dropped) and resets for the next part.
    void handle_data();
};

// The multipart form reader of one request: holds the request's boundary and
// turns a whole body into a Form.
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

    // Never fails: parts closed by a delimiter before the end of the body or
    // before malformed input are in the result, the rest is dropped.
    Form parse_multipart(const StringPiece& body) const;

private:
    static int header_field_cb(multipart_parser* parser, const char* buf, size_t len);
    static int header_value_cb(multipart_parser* parser, const char* buf, size_t len);
    static int part_data_cb(multipart_parser* parser, const char* buf, size_t len);
    static int part_data_begin_cb(multipart_parser* parser);
    static int headers_complete_cb(multipart_parser* parser);
    static int part_data_end_cb(multipart_parser* parser);
    static int body_end_cb(multipart_parser* parser);

    static multipart_parser_settings make_settings();

    std::string boundary_;
    // The seven callbacks above, the same for every form: filled once.
    static const multipart_parser_settings settings_;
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
