/*
 * Answers size and existence queries from file metadata, without opening the file; size() does not
 * check the type, so a directory succeeds too.
 */
#include "util/FileUtil.h"

#include <sys/stat.h>

#include "base/ErrorCode.h"
#include "util/PathUtil.h"

namespace morvel
{

int FileUtil::size(const std::string& path, size_t* size)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
    {
        *size = 0;
        return StatusNotFound;
    }
    *size = static_cast<size_t>(st.st_size);
    return StatusOK;
}

bool FileUtil::file_exists(const std::string& path)
{
    return PathUtil::is_file(path);
}

}  // namespace morvel
