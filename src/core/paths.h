// Path joining and cleaning, the way every path of the launcher is built.
// Pure text: the separator is always given, so nothing here depends on the
// system it runs on (the platform layer supplies its own separator).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace qel {

// Lexical clean: doubled separators folded, "." dropped, ".." resolved
// against the element before it, never above a root. With '\\' as the
// separator, forward slashes count as separators too and a drive ("C:") or
// UNC prefix ("\\server\share") is kept as it is.
std::string cleanPath(std::string_view path, char sep);
// Joins the non-empty elements with the separator and cleans the result;
// "" when every element is empty.
std::string joinPathWith(char sep, std::initializer_list<std::string_view> elems);
// Everything before the last separator ("." when there is none). With '\\'
// as the separator, forward slashes count too.
std::string dirName(std::string_view path, char sep);

}  // namespace qel
