/*
 * Delivers a request's answer to its sink at most once, using an atomic count shared by all copies
 * of a Responder; a default-constructed one has no state and ignores answers.
 */
#include "platform/shell/shell.h"

namespace kv::shell {

Responder::Responder(Sink sink) : state_(std::make_shared<State>()) {
    state_->sink = std::move(sink);
}

void Responder::ok(std::string json_value) const {
    if (!state_) return;
    // fetch_add gives the old count, so of two racing answers only the one that saw 0 reaches the
    // sink.
    if (state_->count.fetch_add(1) == 0 && state_->sink) state_->sink(true, std::move(json_value));
}

void Responder::err(std::string text) const {
    if (!state_) return;
    if (state_->count.fetch_add(1) == 0 && state_->sink) state_->sink(false, std::move(text));
}

bool Responder::answered() const {
    // The count rises before the sink is called, so true does not mean the sink has finished.
    return state_ && state_->count.load() > 0;
}

int Responder::answer_count() const {
    return state_ ? state_->count.load() : 0;
}

}  // namespace kv::shell
