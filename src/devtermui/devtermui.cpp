/*
 * Serves files embedded in the program from a sorted index that is built on first use and then
 * kept. The entries are views into the embedded bytes, so no file content is copied, and lookup is
 * a binary search by exact name.
 */
#include "devtermui/devtermui.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "devtermui/devtermui_files.h"

namespace velmor::devtermui {

std::string_view ContentTypeOf(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kTypes{{
      {".css", "text/css; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  // The last dot decides: "app.js.map" gives ".map" and so application/json. The comparison is
  // case-sensitive, so ".PNG" falls back to the default type.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const auto ext = name.substr(dot);
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

namespace {

std::vector<File> BuildTree() {
  std::vector<File> files;
  for (const auto& f : detail::kEmbedded) {
    files.push_back(File{f.name, std::string_view(f.begin, static_cast<size_t>(f.end - f.begin)),
                         ContentTypeOf(f.name)});
  }
  // Find's binary search depends on this order.
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.name < b.name; });
  return files;
}

const std::vector<File>& Tree() {
  // Initialization of a function-local static is thread-safe, and the vector is not changed
  // afterwards, so pointers and spans into it stay valid.
  static const std::vector<File> tree = BuildTree();
  return tree;
}

}  // namespace

std::span<const File> Files() { return Tree(); }

const File* Find(std::string_view path) {
  const auto& tree = Tree();
  auto it = std::lower_bound(tree.begin(), tree.end(), path,
                             [](const File& f, std::string_view p) { return f.name < p; });
  if (it == tree.end() || it->name != path) return nullptr;
  return &*it;
}

}  // namespace velmor::devtermui
