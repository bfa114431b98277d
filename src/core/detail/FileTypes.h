#pragma once

#include <string>
#include <unordered_map>

#include "util/StringPiece.h"

namespace morvel
{
namespace detail
{

// The Content-Type of files by the suffix of their names, the table behind
// ContentType::file_type. Suffixes are kept in lower case and looked up in
// any case ("PNG" is "png"). The process's table is built on first use:
// the system's /etc/mime.types when it can be read, then the built-in
// entries over it, so that the types browsers insist on (text/javascript
// for modules, application/wasm, image/svg+xml, ...) hold whatever the
// system file says; without the file the built-in entries serve alone.
//
// Threads: lookups from any thread; set() only before the servers start
// (it changes the table that requests read without a lock).
class FileTypeTable
{
public:
    // The process's table; /etc/mime.types is read once, at the first call.
    static FileTypeTable& global();

    // An empty table.
    FileTypeTable() = default;

    // The entries of a mime.types text: each line a type followed by its
    // suffixes, separated by blanks or tabs; '#' starts a comment; a line
    // of a type alone, or a type that is not type/subtype, adds nothing. A
    // later line replaces an earlier one's suffix.
    void read_mime_types(StringPiece text);
    // The built-in entries, replacing what the table had for them.
    void add_builtin();

    // Adds or replaces one entry. False, and the table unchanged, for an
    // empty suffix or one holding '.', '/' or a byte outside 0x21-0x7E,
    // and for a type that is not token/token with parameters of visible
    // bytes and blanks only (a CR or LF would split the header).
    bool set(StringPiece suffix, StringPiece type);

    // The type of a suffix (without its dot), or null when it has none.
    const std::string* find(StringPiece suffix) const;

    size_t size() const { return types_.size(); }

private:
    std::unordered_map<std::string, std::string> types_;
};

}  // namespace detail
}  // namespace morvel
