#include "core/detail/FileTypes.h"

#include <cstring>
#include <fstream>
#include <sstream>

#include "util/StrUtil.h"

namespace morvel
{
namespace detail
{

namespace
{

const char* const k_system_table = "/etc/mime.types";

struct BuiltinType
{
    const char* suffix;
    const char* type;
};

// What browsers check (scripts and modules, WebAssembly streaming, SVG in
// <img>, fonts, media) and the common web files, so that a system without
// /etc/mime.types, or with other types for these, still serves them right.
const BuiltinType k_builtin[] = {
    // text
    {"html", "text/html"},
    {"htm", "text/html"},
    {"css", "text/css"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"txt", "text/plain"},
    {"csv", "text/csv"},
    {"md", "text/markdown"},
    {"xml", "application/xml"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"webmanifest", "application/manifest+json"},
    {"wasm", "application/wasm"},
    {"pdf", "application/pdf"},
    {"zip", "application/zip"},
    {"gz", "application/gzip"},
    {"bin", "application/octet-stream"},
    // images
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"svg", "image/svg+xml"},
    {"ico", "image/vnd.microsoft.icon"},
    {"bmp", "image/bmp"},
    // fonts
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    // audio and video
    {"mp3", "audio/mpeg"},
    {"ogg", "audio/ogg"},
    {"oga", "audio/ogg"},
    {"opus", "audio/ogg"},
    {"wav", "audio/wav"},
    {"flac", "audio/flac"},
    {"m4a", "audio/mp4"},
    {"aac", "audio/aac"},
    {"mp4", "video/mp4"},
    {"m4v", "video/mp4"},
    {"webm", "video/webm"},
    {"ogv", "video/ogg"},
    {"mov", "video/quicktime"},
};

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

// RFC 9110 token characters.
bool is_tchar(unsigned char c)
{
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
        return true;
    return c != 0 && strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// token "/" token, then nothing or ";" and visible bytes, blanks and tabs.
bool is_media_type(StringPiece type)
{
    const char* p = type.begin();
    const char* end = type.end();
    const char* start = p;
    while (p < end && is_tchar(static_cast<unsigned char>(*p)))
        ++p;
    if (p == start || p == end || *p != '/')
        return false;
    start = ++p;
    while (p < end && is_tchar(static_cast<unsigned char>(*p)))
        ++p;
    if (p == start)
        return false;
    if (p == end)
        return true;
    if (*p != ';' && *p != ' ' && *p != '\t')
        return false;
    for (; p < end; ++p)
    {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c != '\t' && (c < 0x20 || c == 0x7F))
            return false;
    }
    return true;
}

bool is_suffix(StringPiece suffix)
{
    if (suffix.empty())
        return false;
    for (const char* p = suffix.begin(); p < suffix.end(); ++p)
    {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x21 || c > 0x7E || c == '.' || c == '/')
            return false;
    }
    return true;
}

std::string lower(StringPiece text)
{
    std::string out(text.data(), text.size());
    for (char& c : out)
        c = static_cast<char>(ascii_lower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

FileTypeTable& FileTypeTable::global()
{
    // Never destroyed: engine threads may still send files while the
    // process exits.
    static FileTypeTable* table = [] {
        auto* t = new FileTypeTable;
        std::ifstream in(k_system_table, std::ios::binary);
        if (in)
        {
            std::ostringstream text;
            text << in.rdbuf();
            t->read_mime_types(text.str());
        }
        t->add_builtin();
        return t;
    }();
    return *table;
}

void FileTypeTable::read_mime_types(StringPiece text)
{
    const char* p = text.begin();
    const char* end = text.end();
    while (p < end)
    {
        const char* eol = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
        if (!eol)
            eol = end;
        const char* hash = static_cast<const char*>(memchr(p, '#', static_cast<size_t>(eol - p)));
        const char* stop = hash ? hash : eol;

        // The words of the line: the type first, then its suffixes.
        StringPiece type;
        const char* q = p;
        for (;;)
        {
            while (q < stop && is_blank(*q))
                ++q;
            if (q == stop)
                break;
            const char* word = q;
            while (q < stop && !is_blank(*q))
                ++q;
            StringPiece piece(word, static_cast<size_t>(q - word));
            if (type.data() == nullptr)
            {
                type = piece;
                if (!is_media_type(type))
                    break;
            }
            else
                set(piece, type);
        }
        p = eol + 1;
    }
}

void FileTypeTable::add_builtin()
{
    for (const BuiltinType& entry : k_builtin)
        types_[entry.suffix] = entry.type;
}

bool FileTypeTable::set(StringPiece suffix, StringPiece type)
{
    if (!is_suffix(suffix) || !is_media_type(type))
        return false;
    types_[lower(suffix)].assign(type.data(), type.size());
    return true;
}

const std::string* FileTypeTable::find(StringPiece suffix) const
{
    auto it = types_.find(lower(suffix));
    return it == types_.end() ? nullptr : &it->second;
}

}  // namespace detail
}  // namespace morvel
