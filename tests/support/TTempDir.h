// A private directory under the system's temporary directory that lives as
// long as the object: fixtures keep their configuration, logs and documents
// in one, so parallel tests never share a file.
#pragma once

#include <string>
#include <string_view>

class TTempDir {
public:
    // prefix names the directory ("nginx" gives /tmp/tavelk-nginx-XXXXXX).
    explicit TTempDir(std::string_view prefix = "test");
    ~TTempDir();
    TTempDir(const TTempDir&) = delete;
    TTempDir& operator=(const TTempDir&) = delete;

    const std::string& Path() const { return FPath; }
    // Path() + "/" + name.
    std::string File(std::string_view name) const;

private:
    std::string FPath;
};
