#include "cli/text_output.hpp"

#include "io/file_io.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>

namespace strmfix {

TextOutput::TextOutput(int fd, std::size_t capacity)
    : fd_(fd), buffer_(std::make_unique_for_overwrite<char[]>(capacity)), capacity_(capacity) {}

void TextOutput::write(std::string_view text) {
    if (closed_) error_ = EBADF;
    if (error_ != 0) return;
    if (size_ + text.size() > capacity_) {
        if (flush() != 0) return;
        if (text.size() > capacity_) {
            error_ = write_all(fd_, reinterpret_cast<const std::byte*>(text.data()), text.size());
            return;
        }
    }
    std::memcpy(buffer_.get() + size_, text.data(), text.size());
    // A signal handler may write [0, size_): the bytes are in before it grows.
    std::atomic_signal_fence(std::memory_order_release);
    size_ += text.size();
}

int TextOutput::flush() {
    // Emptied first, so that a signal handler never writes these bytes twice.
    const std::size_t size = size_;
    size_ = 0;
    std::atomic_signal_fence(std::memory_order_release);
    if (error_ == 0 && size > 0) error_ = write_all(fd_, reinterpret_cast<const std::byte*>(buffer_.get()), size);
    return error_;
}

void TextOutput::flush_at_signal() const noexcept {
    if (error_ == 0 && !closed_ && size_ > 0)
        (void)write_all(fd_, reinterpret_cast<const std::byte*>(buffer_.get()), size_);
}

} // namespace strmfix
