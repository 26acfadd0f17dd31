// An image held in memory: a run's own copy of the system file, or the bytes of a test.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>

#include "LinkEngine.h"

namespace qz {

class MemoryImage : public ImageSource {
  public:
    // `imageLength` is the length without a parameter block; all of `bytes` when not given.
    explicit MemoryImage(Bytes bytes, std::int64_t imageLength = -1)
        : bytes_(std::move(bytes)),
          imageLength_(imageLength < 0 ? static_cast<std::int64_t>(bytes_.size()) : imageLength) {}

    std::int64_t Length() const override { return static_cast<std::int64_t>(bytes_.size()); }
    std::int64_t ImageLength() override { return imageLength_; }
    bool Seek(std::int64_t offset) override {
        if (offset < 0 || offset > Length()) return false;
        position_ = offset;
        return true;
    }
    Bytes Read(std::size_t count) override {
        const std::int64_t end =
            std::min<std::int64_t>(Length(), position_ + static_cast<std::int64_t>(count));
        Bytes out(bytes_.begin() + position_, bytes_.begin() + end);
        position_ = end;
        return out;
    }
    // Writes `data` at `offset` inside the copy; false when it does not fit.
    bool WriteAt(std::int64_t offset, const Bytes& data) {
        if (offset < 0 || offset + static_cast<std::int64_t>(data.size()) > Length()) return false;
        std::copy(data.begin(), data.end(), bytes_.begin() + offset);
        return true;
    }
    const Bytes& bytes() const { return bytes_; }

  private:
    Bytes bytes_;
    std::int64_t imageLength_;
    std::int64_t position_ = 0;
};

}  // namespace qz
