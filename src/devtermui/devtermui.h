// The browser terminal client (page, style sheet, script), built from web/devterm and compiled
// into the program as a read-only file tree rooted at the build's "dist" directory.
#pragma once

#include <span>
#include <string_view>

namespace velmor::devtermui {

struct File {
  std::string_view name;          // path inside the tree, e.g. "index.html", "assets/app-s1-….js"
  std::string_view bytes;         // the file's content
  std::string_view content_type;  // by extension; "application/octet-stream" when unknown
};

// Every file of the tree, sorted by name. Always holds "index.html".
std::span<const File> Files();

// The file at `path` (no leading slash, no "." or ".." elements), or nullptr.
const File* Find(std::string_view path);

// Content type of a file name by its extension (the text from its last ".").
std::string_view ContentTypeOf(std::string_view name);

}  // namespace velmor::devtermui
