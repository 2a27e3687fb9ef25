#pragma once

// ffprobe's JSON report of a test movie, flattened into dotted keys:
// "streams.0.codec_name" -> "h264", "streams.2.tags.language" -> "eng".
// Numbers and strings both come back as their text; the tests compare the
// player's stream list against these values instead of hand-kept figures.

#include <cctype>
#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "common/types.h"

namespace AvPlayerTest {

class ProbeReport {
public:
    explicit ProbeReport(const std::string& path) {
        std::ifstream in(path);
        m_text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        Value("");
    }

    bool Has(const std::string& key) const {
        return m_values.contains(key);
    }
    // The key's text, or "" when ffprobe did not report it.
    std::string Get(const std::string& key) const {
        const auto found = m_values.find(key);
        return found == m_values.end() ? std::string{} : found->second;
    }
    std::string Stream(int index, const std::string& key) const {
        return Get("streams." + std::to_string(index) + "." + key);
    }
    // The stream's duration in whole milliseconds, rounded to nearest.
    u64 DurationMillis(int index) const {
        return static_cast<u64>(std::llround(std::stod(Stream(index, "duration")) * 1000));
    }

private:
    char Peek() {
        while (m_at < m_text.size() && std::isspace(static_cast<unsigned char>(m_text[m_at]))) {
            ++m_at;
        }
        return m_at < m_text.size() ? m_text[m_at] : '\0';
    }
    std::string String() {
        std::string out;
        ++m_at; // the opening quote
        while (m_at < m_text.size() && m_text[m_at] != '"') {
            // ffprobe escapes only quotes, backslashes and control characters.
            if (m_text[m_at] == '\\' && m_at + 1 < m_text.size()) {
                ++m_at;
            }
            out += m_text[m_at++];
        }
        ++m_at;
        return out;
    }
    static std::string Join(const std::string& path, const std::string& key) {
        return path.empty() ? key : path + "." + key;
    }
    // Reads one value; a truncated report simply ends with fewer keys.
    void Value(const std::string& path) {
        const char first = Peek();
        if (first == '{' || first == '[') {
            const char close = first == '{' ? '}' : ']';
            ++m_at;
            for (int item = 0; Peek() != close && Peek() != '\0'; ++item) {
                std::string key = std::to_string(item);
                if (first == '{') {
                    key = String();
                    if (Peek() == ':') ++m_at;
                }
                Value(Join(path, key));
                if (Peek() == ',') ++m_at;
            }
            ++m_at;
        } else if (first == '"') {
            m_values[path] = String();
        } else {
            const size_t start = m_at;
            while (m_at < m_text.size() && m_text[m_at] != ',' && m_text[m_at] != '}' &&
                   m_text[m_at] != ']' && !std::isspace(static_cast<unsigned char>(m_text[m_at]))) {
                ++m_at;
            }
            m_values[path] = m_text.substr(start, m_at - start);
            if (m_at == start && m_at < m_text.size()) {
                ++m_at; // a stray bracket: step over it so reading always ends
            }
        }
    }

    std::string m_text;
    size_t m_at = 0;
    std::map<std::string, std::string> m_values;
};

} // namespace AvPlayerTest
