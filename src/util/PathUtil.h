#pragma once

#include <string>

namespace morvel
{

// Tests and splits file-system paths. Tests follow symbolic links.
class PathUtil
{
public:
    // stat() succeeds and names a regular file.
    static bool is_file(const std::string& path);
    // stat() succeeds and names a directory.
    static bool is_dir(const std::string& path);

    // The last component, trailing slashes ignored: "a/b/c.txt" gives
    // "c.txt", "/a/b/" gives "b"; "/" for the empty path and for one made
    // of slashes only.
    static std::string base(const std::string& filepath);

    // What follows the last '.' of the last component, without the dot:
    // "dir/archive.tar.gz" gives "gz", ".profile" gives "profile"; empty
    // when the component has no '.' or ends in one.
    static std::string suffix(const std::string& filepath);

    // lhs and rhs joined with exactly one '/' at the seam, judged by the
    // last byte of lhs and the first of rhs only (an empty side counts as
    // having no slash there); nothing else is normalised.
    static std::string concat_path(const std::string& lhs, const std::string& rhs);
};

}  // namespace morvel
