#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace morvel_test
{

// A new directory under /tmp, removed with everything in it at the end.
class TempDir
{
public:
    TempDir()
    {
        char tmpl[] = "/tmp/morvel-test-XXXXXX";
        if (mkdtemp(tmpl))
            path_ = tmpl;
    }
    ~TempDir()
    {
        if (!path_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    bool ok() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

} // namespace morvel_test
