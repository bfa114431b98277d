#pragma once

#include <cstddef>
#include <string>

namespace morvel
{

class FileUtil
{
public:
    // StatusOK with the file's size in bytes, or StatusNotFound with 0 when
    // stat() fails.
    static int size(const std::string& path, size_t* size);
    // PathUtil::is_file.
    static bool file_exists(const std::string& path);
};

}  // namespace morvel
