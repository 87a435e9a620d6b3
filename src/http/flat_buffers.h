// The flat buffers that parsed messages and Headers keep their fields in,
// and how they are walked and handed on.
//
// Buffers a finished object hands to the next one made on the same thread,
// so that what every request builds and drops again (a parsed header, the
// fields a handler sees, those sent on) costs no allocation once a loop has
// served a few. Each thread keeps up to kCount (about as many as requests a
// loop serves at once under load); the caller decides which buffers
// are worth keeping (a rare large header's are not).
#pragma once

#include <cstddef>
#include <iterator>
#include <string>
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

// A flat text and the table of where its pieces lie: what a parsed message
// and a Headers keep their fields in.
template <class Slot>
struct FlatBuffers {
    std::string text;
    std::vector<Slot> slots;
};

// The thread's spare buffers when it has some, else fresh ones this large.
template <class Slot>
void takeSpare(std::string& text, std::vector<Slot>& slots, std::size_t textReserve, std::size_t slotsReserve) {
    FlatBuffers<Slot> spare;
    if (Spares<FlatBuffers<Slot>>::take(spare)) {
        text = std::move(spare.text);
        slots = std::move(spare.slots);
        return;
    }
    text.reserve(textReserve);
    slots.reserve(slotsReserve);
}

// Hands the buffers on, unless a rare large header grew them: those go
// back to the system rather than stay held by an idle thread.
template <class Slot>
void giveSpare(std::string& text, std::vector<Slot>& slots) {
    constexpr std::size_t kKeepText = 8 * 1024;
    constexpr std::size_t kKeepSlots = 64;
    if (text.capacity() > kKeepText || slots.capacity() > kKeepSlots) return;
    text.clear();
    slots.clear();
    Spares<FlatBuffers<Slot>>::give(FlatBuffers<Slot>{std::move(text), std::move(slots)});
}

// A text whose buffer comes from the thread's spares and goes back to them
// when it is dropped, unless it grew large: for the heads the proxy writes
// for every request, which would otherwise cost an allocation each.
class SpareText {
public:
    SpareText() { Spares<std::string>::take(text); }
    ~SpareText() {
        constexpr std::size_t kKeep = 8 * 1024;
        if (text.capacity() == 0 || text.capacity() > kKeep) return;
        text.clear();
        Spares<std::string>::give(std::move(text));
    }
    SpareText(const SpareText&) = delete;
    SpareText& operator=(const SpareText&) = delete;

    std::string text;
};

// Walks an owner's table of slots, giving each as the owner's view of it.
template <class Owner, class Slot, class Ref>
class SlotIterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Ref;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Ref;

    SlotIterator() = default;
    SlotIterator(const Owner* owner, typename std::vector<Slot>::const_iterator at) : owner_(owner), at_(at) {}
    Ref operator*() const { return owner_->viewOf(*at_); }
    SlotIterator& operator++() {
        ++at_;
        return *this;
    }
    SlotIterator operator++(int) {
        SlotIterator was = *this;
        ++at_;
        return was;
    }
    bool operator==(const SlotIterator& o) const { return at_ == o.at_; }

private:
    const Owner* owner_ = nullptr;
    typename std::vector<Slot>::const_iterator at_;
};

}  // namespace qel::http
