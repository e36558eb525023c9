#include "pst/ltp/node_source.hpp"

namespace halvoren::ltp {
namespace {

class HeldBlocks final : public DataBlockList {
 public:
  explicit HeldBlocks(std::vector<Bytes> blocks) : blocks_(std::move(blocks)) {}
  std::size_t block_count() const override { return blocks_.size(); }
  Result<Bytes> read_block(std::size_t index) override {
    if (index >= blocks_.size()) return fail_eof();
    return blocks_[index];
  }

 private:
  std::vector<Bytes> blocks_;
};

}  // namespace

Result<std::unique_ptr<DataBlockList>> NodeSource::data_block_list() {
  auto blocks = data_blocks();
  if (!blocks) return std::unexpected(blocks.error());
  return std::unique_ptr<DataBlockList>(std::make_unique<HeldBlocks>(std::move(*blocks)));
}

}  // namespace halvoren::ltp
