// Buffers a finished object hands to the next one made on the same thread,
// so that what every request builds and drops again (a parsed header, the
// fields a handler sees, those sent on) costs no allocation once a loop has
// served a few. Each thread keeps up to kCount (about as many as requests a
// loop serves at once under load); the caller decides which buffers
// are worth keeping (a rare large header's are not).
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace qel::http {

template <class Buffers>
class Spares {
public:
    static constexpr std::size_t kCount = 64;

    // Moves a spare into out; false when the thread has none.
    static bool take(Buffers& out) {
        if (gone()) return false;
        auto& kept = list().kept;
        if (kept.empty()) return false;
        out = std::move(kept.back());
        kept.pop_back();
        return true;
    }

    static void give(Buffers&& b) {
        if (gone()) return;
        auto& kept = list().kept;
        if (kept.size() >= kCount) return;
        if (kept.capacity() == 0) kept.reserve(kCount);
        kept.push_back(std::move(b));
    }

private:
    struct List {
        std::vector<Buffers> kept;
        ~List() { gone() = true; }
    };
    // Set once the thread's list is destroyed (the thread is ending) while
    // objects may still be destroyed on it; a plain bool outlives the list.
    static bool& gone() {
        thread_local bool value = false;
        return value;
    }
    static List& list() {
        thread_local List value;
        return value;
    }
};

}  // namespace qel::http
