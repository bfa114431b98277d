#pragma once

#include <cstddef>
#include <string>

namespace morvel
{
namespace detail
{

// zlib counts input and output windows in 32 bits, so bodies are handed to
// it in pieces of at most max_piece bytes (Compressor uses the largest value
// zlib takes). Tests pass small pieces to walk the refill paths cheaply.
// level: zlib's, -1 (Z_DEFAULT_COMPRESSION) to 9.
int gzip_in_pieces(const char* data, size_t len, std::string* dest, size_t max_piece,
                   int level = -1);
// limit: the largest output accepted, in bytes; SIZE_MAX is none.
int ungzip_in_pieces(const char* data, size_t len, std::string* dest, size_t max_piece,
                     size_t limit);

}  // namespace detail
}  // namespace morvel
