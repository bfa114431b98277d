#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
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

    // Writes content to the file name in the directory, replacing one that
    // is there; its path, or "" when it could not be written.
    std::string write(const std::string& name, const std::string& content) const
    {
        std::string file = *this / name;
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        out.close();
        return ok() && out.good() ? file : std::string();
    }

private:
    std::string path_;
};

} // namespace morvel_test
