#include "core/HttpDef.h"

#include <gtest/gtest.h>

#include <string>

#include "core/detail/FileTypes.h"

using namespace morvel;

namespace
{

struct Row
{
    http_content_type type;
    const char* mime;
    const char* suffix;
};

const Row k_table[] = {
    {TEXT_PLAIN, "text/plain", "txt"},
    {TEXT_HTML, "text/html", "html"},
    {TEXT_CSS, "text/css", "css"},
    {IMAGE_JPEG, "image/jpeg", "jpg"},
    {IMAGE_PNG, "image/png", "png"},
    {IMAGE_GIF, "image/gif", "gif"},
    {IMAGE_BMP, "image/bmp", "bmp"},
    {IMAGE_SVG, "image/svg", "svg"},
    {APPLICATION_OCTET_STREAM, "application/octet-stream", "bin"},
    {APPLICATION_JAVASCRIPT, "application/javascript", "js"},
    {APPLICATION_XML, "application/xml", "xml"},
    {APPLICATION_JSON, "application/json", "json"},
    {APPLICATION_GRPC, "application/grpc", "grpc"},
    {APPLICATION_URLENCODED, "application/x-www-form-urlencoded", "kv"},
    {MULTIPART_FORM_DATA, "multipart/form-data", "mp"},
};

}  // namespace

TEST(ContentType, TableRowsConvertBothWays)
{
    unsigned value = 1;
    for (const Row& row : k_table)
    {
        SCOPED_TRACE(row.mime);
        EXPECT_EQ(static_cast<unsigned>(row.type), value++);
        EXPECT_EQ(ContentType::to_str(row.type), row.mime);
        EXPECT_EQ(ContentType::to_enum(row.mime), row.type);
        EXPECT_EQ(ContentType::to_enum(std::string(row.mime) + "; charset=utf-8"), row.type);
        EXPECT_EQ(ContentType::to_str_by_suffix(row.suffix), row.mime);
        EXPECT_EQ(ContentType::to_enum_by_suffix(row.suffix), row.type);
    }
    EXPECT_EQ(static_cast<unsigned>(CONTENT_TYPE_UNDEFINED), 16u);
    EXPECT_EQ(sizeof(http_content_type), 4u);
}

TEST(ContentType, ToEnumMatchesPrefixCaseSensitively)
{
    struct Case
    {
        std::string text;
        http_content_type expected;
    };
    const Case cases[] = {
        {"application/json", APPLICATION_JSON},
        {"application/json; charset=utf-8", APPLICATION_JSON},
        {"text/pla", CONTENT_TYPE_UNDEFINED},
        {"", CONTENT_TYPE_NONE},
        {std::string("\0text/plain", 11), CONTENT_TYPE_UNDEFINED},
        {"multipart/form-data; boundary=xyz", MULTIPART_FORM_DATA},
        {"image/svg+xml", IMAGE_SVG},
        {"Application/JSON", CONTENT_TYPE_UNDEFINED},
        {" application/json", CONTENT_TYPE_UNDEFINED},
        {"text/plainish", TEXT_PLAIN},
        {"video/mp4", CONTENT_TYPE_UNDEFINED},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ContentType::to_enum(c.text), c.expected);
    }
}

TEST(ContentType, ToStrOfKindsOutsideTable)
{
    EXPECT_EQ(ContentType::to_str(CONTENT_TYPE_NONE), "<unknown>");
    EXPECT_EQ(ContentType::to_str(CONTENT_TYPE_UNDEFINED), "<unknown>");
    EXPECT_EQ(ContentType::to_str(static_cast<http_content_type>(99)), "<unknown>");
    EXPECT_EQ(ContentType::to_str(APPLICATION_URLENCODED), "application/x-www-form-urlencoded");
}

TEST(ContentType, SuffixLookupIsExact)
{
    struct Case
    {
        std::string suffix;
        const char* mime;
        http_content_type type;
    };
    const Case cases[] = {
        {"jpg", "image/jpeg", IMAGE_JPEG},
        {"jpeg", "", CONTENT_TYPE_UNDEFINED},
        {"htm", "", CONTENT_TYPE_UNDEFINED},
        {"JPG", "", CONTENT_TYPE_UNDEFINED},
        {".jpg", "", CONTENT_TYPE_UNDEFINED},
        {"", "", CONTENT_TYPE_NONE},
        {"mp", "multipart/form-data", MULTIPART_FORM_DATA},
        {"pdf", "", CONTENT_TYPE_UNDEFINED},
        {"kv", "application/x-www-form-urlencoded", APPLICATION_URLENCODED},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.suffix);
        EXPECT_EQ(ContentType::to_str_by_suffix(c.suffix), c.mime);
        EXPECT_EQ(ContentType::to_enum_by_suffix(c.suffix), c.type);
    }
}

TEST(Verb, TextRoundTrip)
{
    struct Case
    {
        Verb verb;
        const char* text;
    };
    // clang-format off
    const Case cases[] = {
        {ANY, "ANY"}, {GET, "GET"}, {POST, "POST"}, {PUT, "PUT"}, {DELETE, "DELETE"}, {HEAD, "HEAD"}, {PATCH, "PATCH"},
    };
    // clang-format on
    int value = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(static_cast<int>(c.verb), value++);
        EXPECT_STREQ(verb_to_str(c.verb), c.text);
        if (c.verb != ANY)
        {
            EXPECT_EQ(str_to_verb(c.text), c.verb);
        }
    }
    EXPECT_STREQ(verb_to_str(static_cast<Verb>(7)), "[UNKNOWN]");
    EXPECT_STREQ(verb_to_str(static_cast<Verb>(-1)), "[UNKNOWN]");
    EXPECT_EQ(sizeof(Verb), 4u);
}

TEST(Verb, FromTextIgnoresCase)
{
    struct Case
    {
        const char* text;
        Verb verb;
    };
    // clang-format off
    const Case cases[] = {
        {"get", GET}, {"Post", POST}, {"pUt", PUT}, {"delete", DELETE}, {"head", HEAD},
        {"patch", PATCH}, {"OPTIONS", ANY}, {"", ANY}, {"GETX", ANY}, {"ANY", ANY},
        {"GE", ANY}, {"PATC", ANY}, {"g", ANY},
    };
    // clang-format on
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(str_to_verb(c.text), c.verb);
    }
}

TEST(ContentType, FileTypesCoverWhatBrowsersRequire)
{
    struct Case
    {
        const char* suffix;
        const char* type;
    };
    const Case cases[] = {
        {"js", "text/javascript"},
        {"mjs", "text/javascript"},
        {"wasm", "application/wasm"},
        {"svg", "image/svg+xml"},
        {"html", "text/html"},
        {"css", "text/css"},
        {"json", "application/json"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"ttf", "font/ttf"},
        {"otf", "font/otf"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"avif", "image/avif"},
        {"ico", "image/vnd.microsoft.icon"},
        {"mp3", "audio/mpeg"},
        {"ogg", "audio/ogg"},
        {"wav", "audio/wav"},
        {"mp4", "video/mp4"},
        {"webm", "video/webm"},
        {"pdf", "application/pdf"},
        // Any letter case.
        {"SVG", "image/svg+xml"},
        {"Js", "text/javascript"},
        // No suffix, or one nobody knows.
        {"", ""},
        {"no-such-suffix", ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.suffix);
        EXPECT_EQ(ContentType::file_type(c.suffix), c.type);
    }
    // The kinds and their texts stay as they were.
    EXPECT_EQ(ContentType::to_str(IMAGE_SVG), "image/svg");
    EXPECT_EQ(ContentType::to_str_by_suffix("svg"), "image/svg");
}

TEST(ContentType, SetFileTypeAddsOrReplacesAndRefusesBadInput)
{
    struct Case
    {
        const char* suffix;
        const char* type;
        bool accepted;
    };
    const Case cases[] = {
        {"qqdoc", "application/x-qq-doc", true},
        {"QQTXT", "text/plain; charset=utf-8", true},
        {"", "text/plain", false},
        {".qq", "text/plain", false},
        {"a/b", "text/plain", false},
        {"a b", "text/plain", false},
        {"qqbad", "", false},
        {"qqbad", "textplain", false},
        {"qqbad", "text/", false},
        {"qqbad", "text/plain\r\nX-Injected: 1", false},
        {"qqbad", "text/plain;\n", false},
        {"qqbad", "te xt/plain", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.suffix) + " -> " + c.type);
        EXPECT_EQ(ContentType::set_file_type(c.suffix, c.type), c.accepted);
        if (c.accepted)
        {
            EXPECT_EQ(ContentType::file_type(c.suffix), c.type);
        }
    }
    EXPECT_EQ(ContentType::file_type("qqtxt"), "text/plain; charset=utf-8");
    EXPECT_EQ(ContentType::file_type("qqbad"), "");

    // A built-in entry can be replaced too.
    const std::string html = ContentType::file_type("html");
    EXPECT_TRUE(ContentType::set_file_type("html", "text/html; charset=utf-8"));
    EXPECT_EQ(ContentType::file_type("HTML"), "text/html; charset=utf-8");
    EXPECT_TRUE(ContentType::set_file_type("html", html));
}

// The system's table read as mime.types lines; the built-in entries
// replace what it says for them.
TEST(FileTypeTable, ReadsMimeTypesUnderTheBuiltInEntries)
{
    detail::FileTypeTable table;
    table.read_mime_types("# comment line\n"
                          "application/javascript\t\tjs mjs\n"
                          "image/svg\tsvg\n"
                          "text/x-qq  qq1 QQ2\t qq3 # trailing comment\n"
                          "application/x-lonely\n"
                          "not-a-type qq4\n"
                          "  \t\n"
                          "text/x-first qq5\n"
                          "text/x-second qq5\r\n"
                          "text/x-last qq6");
    struct Case
    {
        const char* suffix;
        const char* before;  // from the text alone; null: no entry
        const char* after;   // once the built-in entries are added
    };
    const Case cases[] = {
        {"js", "application/javascript", "text/javascript"},
        {"mjs", "application/javascript", "text/javascript"},
        {"svg", "image/svg", "image/svg+xml"},
        {"qq1", "text/x-qq", "text/x-qq"},
        {"qq2", "text/x-qq", "text/x-qq"},
        {"qq3", "text/x-qq", "text/x-qq"},
        {"qq4", nullptr, nullptr},
        {"lonely", nullptr, nullptr},
        {"qq5", "text/x-second", "text/x-second"},
        {"qq6", "text/x-last", "text/x-last"},
        {"comment", nullptr, nullptr},
        {"wasm", nullptr, "application/wasm"},
    };
    for (int pass = 0; pass < 2; ++pass)
    {
        if (pass == 1)
            table.add_builtin();
        for (const Case& c : cases)
        {
            SCOPED_TRACE(std::string(c.suffix) + (pass ? " with built-ins" : ""));
            const char* expected = pass ? c.after : c.before;
            const std::string* found = table.find(c.suffix);
            if (!expected)
            {
                EXPECT_EQ(found, nullptr);
            }
            else
            {
                ASSERT_NE(found, nullptr);
                EXPECT_EQ(*found, expected);
            }
        }
    }
}
