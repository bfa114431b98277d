#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace morvel
{

class HttpResp;

namespace detail
{

// The Content-Type of the file at path, by its suffix; a name without one
// and a suffix the content-type table does not know give
// application/octet-stream.
std::string content_type_of(const std::string& path);

// HttpFile::send_file once path's status is known: st is what stat() gave
// for path, a regular file, and content_type the type the reply names
// (the caller picks it: a file sent for another, such as a coded copy,
// keeps the type of what it stands for). start and end as send_file takes
// them. Sets Content-Type and Content-Range and queues the read (for HEAD:
// sets Content-Length instead and reads nothing), or returns
// StatusFileRangeInvalid, or StatusFileReadError for a start before the
// file or when no read buffer could be had, with the response untouched.
// Lets a caller that has stat'ed the file already (the static routes) skip
// a second stat.
int send_file_range(const std::string& path, const struct stat& st, int64_t start, int64_t end,
                    const std::string& content_type, HttpResp* resp);

}  // namespace detail
}  // namespace morvel
