#include "qtx_common/process_state.hpp"

namespace qtx_common::process_state {

namespace {

// Both lists only grow and are never freed; pushed without a lock, so a build (under its
// slot's lock) and reset_all never wait for each other.
std::atomic<detail::Slot*> g_slots{nullptr};

struct Retired {
    void* object;
    Retired* next;
};
std::atomic<Retired*> g_retired{nullptr};

template <class Node>
void push(std::atomic<Node*>& head, Node* node, Node*& link) {
    link = head.load();
    while (!head.compare_exchange_weak(link, node)) {
    }
}

}  // namespace

void detail::Slot::enlist() {
    push(g_slots, static_cast<Slot*>(this), next_);
}

void detail::retire(void* object) {
    auto* node = new Retired{object, nullptr};
    push(g_retired, node, node->next);
}

void testing::reset_all() {
    for (detail::Slot* slot = g_slots.load(); slot; slot = slot->next())
        if (slot->policy() == Reset::by_tests) slot->reset();
}

}  // namespace qtx_common::process_state
