/*
 * Keeps an event's bytes either inside the object or, past INLINE, in a heap array whose pointer
 * occupies the same storage. size_ alone tells which form is active, so storage_ and size_ must
 * change together. Copies go through assign; moves take over the raw storage and leave the source
 * empty.
 */
#include "midi/midi.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace kluva::convert {

std::uint8_t* EventBytes::heap() const
{
    std::uint8_t* pointer;
    // Copied bytewise because storage_ need not be aligned for a pointer; the result means
    // something only while on_heap() holds.
    std::memcpy(&pointer, storage_, sizeof pointer);
    return pointer;
}

void EventBytes::assign(std::uint8_t const* bytes, std::size_t size)
{
    // Event lengths are bounded far below this by the file format (a
    // four-byte length quantity); anything larger is a programming error.
    if (size > std::numeric_limits<std::uint32_t>::max())
        std::abort();
    // Must run while size_ still describes the old storage, or the old array would not be freed.
    release();
    if (size > INLINE) {
        auto* pointer = new std::uint8_t[size];
        if (bytes)
            std::memcpy(pointer, bytes, size);
        else
            std::memset(pointer, 0, size);
        std::memcpy(storage_, &pointer, sizeof pointer);
    } else {
        std::memset(storage_, 0, INLINE);
        if (bytes && size)
            std::memcpy(storage_, bytes, size);
    }
    size_ = static_cast<std::uint32_t>(size);
}

void EventBytes::release() noexcept
{
    if (on_heap())
        delete[] heap();
    size_ = 0;
}

EventBytes EventBytes::zeroed(std::size_t size)
{
    EventBytes bytes;
    bytes.assign(nullptr, size);
    return bytes;
}

EventBytes::EventBytes(EventBytes&& other) noexcept
    : size_(other.size_)
{
    std::memcpy(storage_, other.storage_, INLINE);
    // A zero size makes the source inline, so its destructor will not delete the array taken over
    // here.
    other.size_ = 0;
}

EventBytes& EventBytes::operator=(EventBytes const& other)
{
    if (this != &other)
        assign(other.data(), other.size());
    return *this;
}

EventBytes& EventBytes::operator=(EventBytes&& other) noexcept
{
    if (this != &other) {
        release();
        std::memcpy(storage_, other.storage_, INLINE);
        size_ = other.size_;
        other.size_ = 0;
    }
    return *this;
}

bool operator==(EventBytes const& a, EventBytes const& b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

bool operator==(EventBytes const& a, std::vector<std::uint8_t> const& b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}
