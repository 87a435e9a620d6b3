/*
 * Builds and cleans paths as text, without touching the file system. joinPathWith glues the
 * elements together and hands the result to cleanPath, which sets the volume prefix aside, reduces
 * the rest to a stack of elements and writes them back with one separator between them. dirName
 * only cuts the text and cleans nothing.
 */
#include "core/paths.h"

#include <vector>

namespace qel {
namespace {

bool isSep(char c, char sep) { return c == sep || (sep == '\\' && c == '/'); }

// Length of a Windows volume prefix: "C:" or "\\server\share".
std::size_t volumeLength(std::string_view p, char sep) {
    if (sep != '\\') return 0;
    if (p.size() >= 2 && p[1] == ':' &&
        ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z')))
        return 2;
    // The server name may not start with ".", so "\\.\x" has no volume. For "\\srv\data\x" the
    // server ends at 5 and the share at 10, giving 10.
    if (p.size() >= 5 && isSep(p[0], sep) && isSep(p[1], sep) && !isSep(p[2], sep) && p[2] != '.') {
        std::size_t i = 3;
        while (i < p.size() && !isSep(p[i], sep)) ++i;       // server
        // A server without a share is no volume; its doubled separators are then folded like
        // others.
        if (i >= p.size()) return 0;
        ++i;
        if (i >= p.size() || isSep(p[i], sep)) return 0;
        while (i < p.size() && !isSep(p[i], sep)) ++i;       // share
        return i;
    }
    return 0;
}

}  // namespace

std::string cleanPath(std::string_view path, char sep) {
    std::size_t vol = volumeLength(path, sep);
    std::string volume(path.substr(0, vol));
    if (sep == '\\')
        for (char& c : volume)
            if (c == '/') c = '\\';
    std::string_view rest = path.substr(vol);
    if (rest.empty()) {
        // "C:" stays "C:"; "" becomes ".".
        if (vol > 2) return volume + sep;
        return volume + ".";
    }
    // Judged after the volume, so "C:\a" is rooted and "C:a" is not.
    const bool rooted = isSep(rest[0], sep);
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && isSep(rest[i], sep)) ++i;
        std::size_t start = i;
        while (i < rest.size() && !isSep(rest[i], sep)) ++i;
        std::string_view elem = rest.substr(start, i - start);
        if (elem.empty() || elem == ".") continue;
        if (elem == "..") {
            // A kept ".." cannot be cancelled by the next one. "a/../../b" pushes a, pops it,
            // keeps the second ".." and ends as "../b"; the rooted "/../b" drops it and ends as
            // "/b".
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back(elem);
            }
            continue;
        }
        parts.push_back(elem);
    }
    std::string out = volume;
    if (rooted) out += sep;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k) out += sep;
        out += parts[k];
    }
    if (out.empty()) return ".";
    // Everything cancelled out after a bare drive, as in "C:a\..", which gives "C:.".
    if (out == volume && !rooted) out += ".";
    return out;
}

std::string joinPathWith(char sep, std::initializer_list<std::string_view> elems) {
    std::string joined;
    bool any = false;
    for (std::string_view e : elems) {
        if (e.empty()) continue;
        // Keyed to the first non-empty element, so {"", "a"} gives "a" and does not become rooted.
        if (any) joined += sep;
        joined += e;
        any = true;
    }
    if (!any) return "";
    return cleanPath(joined, sep);
}

std::string dirName(std::string_view path, char sep) {
    std::size_t pos = path.find_last_of(sep == '\\' ? "\\/" : "/");
    if (pos == std::string_view::npos) return ".";
    // The only separator found is the leading one, so the root itself is the answer: "/a" gives
    // "/".
    if (pos == 0) return std::string(1, sep);
    return std::string(path.substr(0, pos));
}

}  // namespace qel
