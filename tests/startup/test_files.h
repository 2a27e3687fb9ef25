// Files and streams for the start-up tests: a temporary folder, whole-file
// writes, and the text a function prints on a stream.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // Writes `bytes` to <path>/<name>, creating the folders on the way.
    std::string write(const std::string& name, const std::string& bytes) const;

private:
    std::string path_;
};

// What `print` writes on the stream it is given.
std::string printed_by(const std::function<void(FILE*)>& print);
