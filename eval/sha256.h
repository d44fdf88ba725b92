// SHA-256 of a file, for naming exactly which model an evaluation measured.
#pragma once

#include <string>

// The file's SHA-256 as 64 lower-case hex digits. Throws std::runtime_error
// "cannot read <path>" when the file cannot be read.
std::string sha256OfFile(const std::string& path);

// The SHA-256 of `bytes`, as 64 lower-case hex digits.
std::string sha256Of(const std::string& bytes);
