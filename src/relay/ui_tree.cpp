/*
 * Serves the browser client's embedded files by name, handing out the stored bytes themselves, and
 * answers an unknown name with an error.
 */
#include "relay/ui_tree.h"

#include <fmt/format.h>

#include "devtermui/devtermui.h"

namespace velmor::relay {

namespace {
class EmbeddedTree final : public FileTree {
 public:
  base::Result<std::string_view> ReadFile(std::string_view name) const override {
    if (const auto* f = devtermui::Find(name)) return f->bytes;
    return base::Error::New(fmt::format("open {}: file does not exist", name));
  }
};
}  // namespace

std::shared_ptr<const FileTree> DevtermUITree() { return std::make_shared<EmbeddedTree>(); }

}  // namespace velmor::relay
