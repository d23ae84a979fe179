// Where a session's output waits between the receive() that makes it and
// the send() that hands it to the connection.
#pragma once

#include <string>

namespace net {

// One buffer per thread serves every session of the thread: the connection
// sends right after it receives, so the buffer rarely holds more than one
// session's bytes. A session is known by its own spill string; when another
// session claims the buffer, what is left in it moves to its owner's spill,
// which goes out first.
class SharedOutput {
public:
    // The buffer for the session owning `spill` to append to.
    static std::string& claim(std::string& spill) {
        Area& area = get();
        if (area.owner != &spill) {
            if (area.owner && !area.bytes.empty()) {
                *area.owner += area.bytes;
                area.bytes.clear();
            }
            area.owner = &spill;
        }
        return area.bytes;
    }

    // Whether the session owning `spill` has output waiting.
    static bool holds(const std::string& spill) {
        const Area& area = get();
        return !spill.empty() || (area.owner == &spill && !area.bytes.empty());
    }

    // Where the latest bytes of the session owning `spill` are.
    static std::string& latest(std::string& spill) {
        Area& area = get();
        return area.owner == &spill && !area.bytes.empty() ? area.bytes : spill;
    }

    // Appends the session's output to `out`, in the order it was made, and
    // frees what the session held for it.
    static void moveTo(std::string& spill, std::string& out) {
        if (!spill.empty()) {
            out += spill;
            std::string().swap(spill);
        }
        Area& area = get();
        if (area.owner == &spill) {
            out += area.bytes;
            area.bytes.clear();
            if (area.bytes.capacity() > kKeptCapacity) std::string().swap(area.bytes);
            area.owner = nullptr;
        }
    }

    // A session that ends drops what it left in the buffer.
    static void release(const std::string& spill) {
        Area& area = get();
        if (area.owner == &spill) {
            area.bytes.clear();
            area.owner = nullptr;
        }
    }

private:
    static constexpr std::size_t kKeptCapacity = std::size_t{1} << 20;
    struct Area {
        std::string* owner = nullptr;
        std::string bytes;
    };
    static Area& get() {
        thread_local Area area;
        return area;
    }
};

}  // namespace net
