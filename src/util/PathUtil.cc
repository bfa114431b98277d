/*
 * Classifies paths with stat() and cuts or joins them as plain text. The text functions never
 * touch the file system, so "." and ".." get no special treatment and the path need not exist.
 */
#include "util/PathUtil.h"

#include <sys/stat.h>

namespace morvel
{

bool PathUtil::is_file(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool PathUtil::is_dir(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string PathUtil::base(const std::string& filepath)
{
    size_t last = filepath.find_last_not_of('/');
    if (last == std::string::npos)
        return "/";
    // Starting at last skips trailing slashes: "/a/b/" has last 3 and slash 2, leaving "b".
    size_t slash = filepath.rfind('/', last);
    size_t first = slash == std::string::npos ? 0 : slash + 1;
    return filepath.substr(first, last + 1 - first);
}

std::string PathUtil::suffix(const std::string& filepath)
{
    size_t slash = filepath.rfind('/');
    size_t name = slash == std::string::npos ? 0 : slash + 1;
    size_t dot = filepath.rfind('.');
    // A dot before name belongs to a directory: "a.d/file" has dot 1 and name 4.
    if (dot == std::string::npos || dot < name)
        return std::string();
    return filepath.substr(dot + 1);
}

std::string PathUtil::concat_path(const std::string& lhs, const std::string& rhs)
{
    bool lhs_slash = !lhs.empty() && lhs.back() == '/';
    bool rhs_slash = !rhs.empty() && rhs.front() == '/';
    if (lhs_slash && rhs_slash)
        return lhs.substr(0, lhs.size() - 1) + rhs;
    if (lhs_slash || rhs_slash)
        return lhs + rhs;
    return lhs + "/" + rhs;
}

}  // namespace morvel
