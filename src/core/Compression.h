#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/Compress.h"
#include "util/StringPiece.h"

namespace morvel
{

namespace detail
{
class CodedCache;
}

// A compression policy: which replies the server sends in a content coding
// (br, zstd or gzip), chosen by the request's Accept-Encoding (RFC 9110
// 12.5.3).
//
// Set on a server (HttpServer::set_compression), it covers the server's
// routes and the replies to paths that no route takes; set on a blueprint
// (BluePrint::set_compression), it covers the routes mounted from that
// blueprint instead (the innermost blueprint with a policy wins).
//
// A reply is eligible when its body is at least min_size bytes, of a
// compressible type, and neither a 1xx, 204, 206 nor 304 reply, one that
// already has a Content-Encoding (set_compress), a push stream, a relayed
// upstream reply nor a file region. Every eligible reply says
// "Vary: Accept-Encoding", also when it goes out as identity; the others
// are left as they are. Static files (HttpServer::Static) also get
// precompressed siblings and files compressed on the fly (see
// docs/async-work.md).
//
// Negotiation: a coding is acceptable with the q of its own entry, else of
// "*", else not at all; q=0 refuses it. The acceptable coding with the
// highest q is taken, ties broken by the policy's order. identity wins
// instead only when the request names it (or "*") with a higher q than
// that coding's. A request without Accept-Encoding, or one accepting none
// of the codings, gets identity; so does one that refuses identity too
// ("identity;q=0" with nothing acceptable): RFC 9110 allows a 406 there,
// but the representation is more useful than an error. Entries that do not
// parse (no token, a q that is no qvalue) are ignored.
//
// A value: configure it, then hand it to the server or blueprint, which
// keeps a copy. The configuration calls return the policy. A value that is
// not what the call takes is left out, with a message on standard error.
class Compression
{
public:
    // br, zstd, gzip in that order; gzip at level 1 (as nginx's
    // gzip_comp_level), br at 4 and zstd at 3 (fast levels); 1 KiB minimum;
    // the default types (see types); static files up to 1 MiB compressed on
    // the fly, 16 MiB of them cached.
    Compression();

    // ---- configuration ---------------------------------------------------

    // The codings offered, the preferred first: "br", "zstd", "gzip" (any
    // case). An empty list offers none (every reply identity, with Vary).
    Compression& codings(const std::vector<std::string>& names);
    // The level of one coding: gzip 1 to 9, br 0 to 11, zstd 1 to 19.
    Compression& level(const std::string& coding, int level);
    // Bodies shorter than this go out as they are.
    Compression& min_size(size_t bytes);
    // The compressible media types, replacing the default list:
    // "type/subtype" for one type, "type/*" for a top-level type, "+suffix"
    // for a structured suffix (RFC 6838 4.2.8), all any case. Default:
    // text/*, application/json, +json, application/javascript,
    // application/xml, +xml (image/svg+xml among them), application/wasm.
    Compression& types(const std::vector<std::string>& types);
    // Static files without a precompressed sibling are compressed on the
    // fly up to this size; larger ones go out as they are. 0: never.
    Compression& static_max_size(size_t bytes);
    // Bytes of coded static files kept, least recently used dropped first.
    Compression& static_cache_size(size_t bytes);

    // ---- what the server does with it --------------------------------------

    // The type (a Content-Type value, parameters allowed) is compressible.
    bool compressible(const StringPiece& content_type) const;
    // A body of this type and size may be coded: it says Vary.
    bool eligible(const StringPiece& content_type, size_t size) const
    {
        return size >= min_size_ && compressible(content_type);
    }
    // The coding for a request's Accept-Encoding value (a null view when
    // it has none); false for identity.
    bool choose(const StringPiece& accept_encoding, Coding* coding) const;
    // Codes data with coding at its level (Compressor::encode).
    int encode(Coding coding, const char* data, size_t len, std::string* dest) const;

    const std::vector<Coding>& offered() const { return offered_; }
    size_t static_max_size() const { return static_max_size_; }
    size_t static_cache_size() const { return static_cache_size_; }
    // The coded static files, shared by the copies of this policy.
    detail::CodedCache& static_cache() const { return *cache_; }

    // The negotiation above over offered, in the server's order of
    // preference: the index of the chosen coding, -1 for identity.
    static int negotiate(const StringPiece& accept_encoding, const std::vector<Coding>& offered);

private:
    std::vector<Coding> offered_;
    int levels_[k_coding_count];
    size_t min_size_;
    // Lower case: "text/" for "text/*", "+json" for a suffix, else exact.
    std::vector<std::string> types_;
    size_t static_max_size_;
    size_t static_cache_size_;
    std::shared_ptr<detail::CodedCache> cache_;
};

}  // namespace morvel
