// The digest that names a unit's inline namespace: the runtime's check hash
// of the text. Not for security: it tells apart units that differ by
// accident, so it must be fast next to writing the text and the same on
// every machine.
#include "generator.hpp"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "../runtime/check_hash.hpp"

namespace quennate {

template <typename State>
void text_digest::load(State &state) const {
    std::copy(std::begin(lanes_), std::end(lanes_), std::begin(state.lanes));
    std::copy(std::begin(pending_), std::end(pending_), std::begin(state.pending));
    state.pending_size = pending_size_;
    state.total = total_;
}

template <typename State>
void text_digest::keep(const State &state) {
    std::copy(std::begin(state.lanes), std::end(state.lanes), std::begin(lanes_));
    std::copy(std::begin(state.pending), std::end(state.pending), std::begin(pending_));
    pending_size_ = state.pending_size;
    total_ = state.total;
}

text_digest::text_digest() { keep(quennate_runtime::check_hash_state{}); }

void text_digest::add(std::string_view text) {
    quennate_runtime::check_hash_state state;
    load(state);
    quennate_runtime::check_hash_continue(state, text.data(), text.size());
    keep(state);
}

std::string text_digest::hex() const {
    quennate_runtime::check_hash_state state;
    load(state);
    char text[17];
    std::snprintf(text, sizeof text, "%016llx",
                  static_cast<unsigned long long>(quennate_runtime::check_hash_finish(state)));
    return text;
}

}  // namespace quennate
