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
// for path, a regular file. start and end as send_file takes them (a
// negative start counts back from st.st_size, an end of -1 is the end).
// Sets Content-Type and Content-Range and queues the read, or returns
// StatusFileRangeInvalid (or StatusFileReadError when no read buffer could
// be had) with the response untouched. Lets a caller that
// has stat'ed the file already (the static routes) skip a second stat.
int send_file_range(const std::string& path, const struct stat& st, int64_t start, int64_t end,
                    HttpResp* resp);

}  // namespace detail
}  // namespace morvel
